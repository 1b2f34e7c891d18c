// The device commands against an HTTPS server of the test's own: the registration record's exact
// bytes, which failures end the session, the list's limit, and which ids are sent and how.
#include "cloud/devices.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cloud/device.h"
#include "cloud/session.h"
#include "platform/fake/fake_keychain.h"
#include "platform/fake/fake_system_tool.h"
#include "src/fake_shell.h"
#include "src/https_test_server.h"
#include "store/db.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;
using platform::fake::FakeSystemTool;
using testsupport::HttpsTestServer;

// Drives the device commands from app handle to HTTP request and back, with the keychain, system
// tools, store and server all under the test's control. The commands reach the client, keychain
// and tools through process-wide configure calls and the store through the fake app, so SetUp must
// install all of them before a command runs. Each test usually signs in by storing a token,
// scripts a reply, runs commands, then checks the returned error, the stored token and the
// requests seen. Some replies clear the token, so the order of steps within a test matters.
const std::string kId = "mac-4c4c4544-0042-3510-8052-b4c04f4d3732";

class CloudDevices : public testing::Test {
 protected:
  void SetUp() override {
    auto made = cloud::Client::make({server.base_url(), testsupport::shared_certificates().ca_pem, 2000ms});
    ASSERT_TRUE(made.has_value());
    cloud::configure(*made);
    cloud::configure_keychain(&keychain);
    // The device id comes from this hardware UUID: lower-cased and prefixed with "mac-", it gives
    // kId. Changing one means changing the other.
    tools.on("/usr/sbin/ioreg", [](auto&) {
      return FakeSystemTool::exited(0, "\"IOPlatformUUID\" = \"4C4C4544-0042-3510-8052-B4C04F4D3732\"\n");
    });
    tools.on("/usr/sbin/scutil", [](auto&) { return FakeSystemTool::exited(0, "Studio \"Mac\"\n"); });
    // The lambda reads model on every run, so a test can change it between two registrations. An
    // empty model makes the tool exit with 1 and print nothing.
    tools.on("/usr/sbin/sysctl", [this](auto&) { return FakeSystemTool::exited(model ? 0 : 1, model.value_or("")); });
    tools.on("/usr/bin/sw_vers", [](auto&) { return FakeSystemTool::exited(0, "14.5\n"); });
    device::configure_tools(&tools);
    auto store = db::open_store(dir.path() / "data");
    ASSERT_TRUE(store.has_value());
    fake.app.manage<db::Db>(*store);
  }
  void TearDown() override {
    // The configured pointers refer to members of this fixture, so they are cleared before those
    // members are destroyed.
    cloud::configure(nullptr);
    cloud::configure_keychain(nullptr);
    device::configure_tools(nullptr);
  }
  void sign_in() { ASSERT_TRUE(cloud::store_token("tok").has_value()); }

  testsupport::TempDir dir;
  // Has to follow dir, whose path it uses: members are built in declaration order and destroyed in
  // reverse, so dir outlives this override.
  testsupport::ScopedEnv home{"HOME", dir.path().string()};
  HttpsTestServer server{testsupport::shared_certificates()};
  platform::fake::FakeKeychain keychain;
  FakeSystemTool tools;
  std::optional<std::string> model = "Mac14,3";
  testsupport::FakeApp fake;
};

TEST_F(CloudDevices, RegistrationSendsTheRecordExactly) {
  server.reply(201, R"({"ok":true})");
  sign_in();
  ASSERT_TRUE(cloud::register_device_cmd(fake.app).has_value());
  // With no model available, the second record must leave the key out altogether, not send null or
  // an empty string.
  model.reset();
  ASSERT_TRUE(cloud::register_device_cmd(fake.app).has_value());
  const auto seen = server.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].path, "/api/devices");
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer tok");
  EXPECT_EQ(seen[0].header("X-Kelvane-Device-Id"), "");
  // The comparison is byte for byte: keys sorted, quotes in the name escaped, and the newline
  // printed by each tool trimmed. The app version is a literal, so this text has to change
  // whenever the version being sent does.
  EXPECT_EQ(seen[0].body, R"({"appVersion":"0.2.16","deviceId":")" + kId +
                              R"(","kind":"desktop","model":"Mac14,3","name":"Studio \"Mac\"","osVersion":"14.5","platform":"macos"})");
  EXPECT_EQ(seen[1].body, R"({"appVersion":"0.2.16","deviceId":")" + kId +
                              R"(","kind":"desktop","name":"Studio \"Mac\"","osVersion":"14.5","platform":"macos"})");
}

TEST_F(CloudDevices, SignedOutSendsNothing) {
  // Registering while signed out counts as success and does nothing, whereas the other commands
  // report the missing session.
  EXPECT_TRUE(cloud::register_device_cmd(fake.app).has_value());
  EXPECT_EQ(cloud::device_list(fake.app).error(), "not_authenticated");
  EXPECT_EQ(cloud::unpair_device(fake.app).error(), "not_authenticated");
  // Both ids would be refused as invalid when signed in. Getting "not_authenticated" shows that
  // the session is checked before the id.
  EXPECT_EQ(cloud::device_remove(fake.app, "").error(), "not_authenticated");
  EXPECT_EQ(cloud::device_remove(fake.app, "a/b").error(), "not_authenticated");
  EXPECT_TRUE(server.seen().empty());
}

TEST_F(CloudDevices, FailuresOfRegistrationNeverEndTheSession) {
  sign_in();
  server.reply(409, R"({"error":"No free device slot"})");
  // A 409 is swallowed and reported as success. The 401 below does come back as an error, with the
  // server's own message, yet leaves the token in place.
  EXPECT_TRUE(cloud::register_device_cmd(fake.app).has_value());
  cloud::claim_device_or_reject(fake.app);  // logs, never fails
  server.reply(401, R"({"error":"Invalid token"})");
  EXPECT_EQ(cloud::register_device_cmd(fake.app).error(), "Invalid token");
  EXPECT_EQ(cloud::load_token(), "tok");
  EXPECT_TRUE(fake.backend->events.empty());
  // The same answer to the list ends the session.
  EXPECT_EQ(cloud::device_list(fake.app).error(), "unauthorized");
  EXPECT_FALSE(cloud::load_token().has_value());
  ASSERT_EQ(fake.backend->events.size(), 1u);
  EXPECT_EQ(fake.backend->events[0].first, "cloud-signed-out");
}

TEST_F(CloudDevices, ListPassesEntriesOnAndReadsTheLimitStrictly) {
  sign_in();
  server.reply(200, R"({"devices":[{"name":"A","id":"1","extra":{"z":1,"a":2}},{"id":"2"}],"max":3})");
  auto list = cloud::device_list(fake.app);
  ASSERT_TRUE(list.has_value()) << list.error();
  // Unknown fields such as extra survive, and keys come out sorted inside each entry, while the
  // entries keep the server's order.
  EXPECT_EQ(list->dump(),
            R"({"devices":[{"extra":{"a":2,"z":1},"id":"1","name":"A"},{"id":"2"}],"max":3,"this_device_id":")" + kId +
                R"("})");

  struct Case {
    std::string reply;
    std::string devices, max;
  };
  // A max is kept only if it is written as an integer that fits in signed 64 bits. So -1 and
  // 9223372036854775807 pass, one more than that becomes null, and so does 1e1, although it equals
  // ten. A devices value that is not an array becomes an empty list.
  const Case cases[] = {
      {R"({"max":2.5})", "[]", "null"},
      {R"({"devices":{"id":"1"},"max":"3"})", "[]", "null"},
      {R"({"devices":[]})", "[]", "null"},
      {R"({"devices":[],"max":-1})", "[]", "-1"},
      {R"({"max":1e1})", "[]", "null"},
      {R"({"max":9223372036854775807})", "[]", "9223372036854775807"},
      {R"({"max":9223372036854775808})", "[]", "null"},
      {R"([1,2])", "[]", "null"},
  };
  for (const auto& c : cases) {
    const auto dto = cloud::device_list_dto(json::parse_strict(c.reply).value(), kId);
    EXPECT_EQ(dto["devices"].dump(), c.devices) << c.reply;
    EXPECT_EQ(dto["max"].dump(), c.max) << c.reply;
  }
}

TEST_F(CloudDevices, RemoveChecksTheIdAndSendsItAsOneSegment) {
  sign_in();
  server.reply(204, "");
  // The length limit is 200, so 201 is the first length refused. An id that already holds an
  // escape, "a%2F", is refused for its percent sign and not decoded.
  for (const std::string& bad : {std::string(), std::string(201, 'a'), std::string("a/b"), std::string("caf\xC3\xA9"),
                                 std::string("a b"), std::string("a%2F")}) {
    EXPECT_EQ(cloud::device_remove(fake.app, bad).error(), "invalid device id") << bad;
  }
  // Checked before the good ids are sent, so it covers the refused ones alone.
  EXPECT_TRUE(server.seen().empty());
  for (const std::string& good : {std::string(200, 'a'), std::string(".."), std::string("."), std::string("mac-A_1.2")})
    EXPECT_TRUE(cloud::device_remove(fake.app, good).has_value()) << good;
  const auto seen = server.seen();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].path, "/api/devices/" + std::string(200, 'a'));
  EXPECT_EQ(seen[1].path, "/api/devices/%2E%2E");
  EXPECT_EQ(seen[2].path, "/api/devices/%2E");
  // Dots are escaped inside a longer id too, not just when they form the whole segment.
  EXPECT_EQ(seen[3].path, "/api/devices/mac-A_1%2E2");
  for (const auto& s : seen) EXPECT_EQ(s.method, "DELETE");
}

TEST_F(CloudDevices, UnpairRemovesThisMacAndTheNextRegistrationSendsTheSameId) {
  sign_in();
  server.reply(200, "{}");
  ASSERT_TRUE(cloud::unpair_device(fake.app).has_value());
  ASSERT_TRUE(cloud::register_device_cmd(fake.app).has_value());
  const auto seen = server.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].path, "/api/devices/" + kId);
  EXPECT_NE(seen[1].body.find(R"("deviceId":")" + kId + "\""), std::string::npos);
  // Unpairing removes the device but keeps the session, which is why the registration above could
  // still be sent.
  EXPECT_EQ(cloud::load_token(), "tok");

  // An account that no longer exists ends the session just as a 401 does for the list: the caller
  // sees "unauthorized" and the token is gone.
  server.reply(404, R"({"error":"Account not found","code":"ACCOUNT_NOT_FOUND"})");
  EXPECT_EQ(cloud::unpair_device(fake.app).error(), "unauthorized");
  EXPECT_FALSE(cloud::load_token().has_value());
}

}  // namespace
