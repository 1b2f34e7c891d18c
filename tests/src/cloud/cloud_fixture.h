// A signed-out Mac: a store, an in-memory keychain, scripted hardware tools (this Mac's id
// "mac-4c4c4544-…"), and helpers to read the session. `CloudFixture` talks to an HTTPS server of
// the test's own; a fixture that derives from `SignedOutMac` names its own service in `endpoint()`.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "cloud/client.h"
#include "cloud/device.h"
#include "cloud/session.h"
#include "platform/fake/fake_keychain.h"
#include "platform/fake/fake_system_tool.h"
#include "src/fake_shell.h"
#include "src/https_test_server.h"
#include "store/db.h"
#include "test_support.h"

namespace testsupport {

inline const std::string kThisMacId = "mac-4c4c4544-0042-3510-8052-b4c04f4d3732";

inline const TestCertificates& cloud_test_certs() {
  static TempDir dir;
  static const auto made = make_certificates(dir.path());
  return made;
}

class SignedOutMac : public testing::Test {
 protected:
  using Fake = platform::fake::FakeSystemTool;

  struct Endpoint {
    std::string base_url;
    std::filesystem::path ca_pem;
  };
  virtual Endpoint endpoint() = 0;

  void SetUp() override {
    using namespace std::chrono_literals;
    const Endpoint at = endpoint();
    auto made = cloud::Client::make({at.base_url, at.ca_pem, 5000ms});
    ASSERT_TRUE(made.has_value());
    cloud::configure(*made);
    cloud::configure_keychain(&keychain);
    tools.on("/usr/sbin/ioreg", [](auto&) {
      return Fake::exited(0, "\"IOPlatformUUID\" = \"4C4C4544-0042-3510-8052-B4C04F4D3732\"\n");
    });
    tools.on("/usr/sbin/scutil", [](auto&) { return Fake::exited(0, "Studio\n"); });
    tools.on("/usr/bin/sw_vers", [this](auto&) { return Fake::exited(os_version ? 0 : 1, os_version.value_or("")); });
    device::configure_tools(&tools);
    auto store = db::open_store(dir.path() / "data");
    ASSERT_TRUE(store.has_value());
    db = *store;
    fake.app.manage<db::Db>(db);
  }
  void TearDown() override {
    cloud::configure(nullptr);
    cloud::configure_keychain(nullptr);
    device::configure_tools(nullptr);
  }

  // A session as a previous sign-in left it.
  void signed_in_as(const std::string& user_id, const std::string& email, const std::string& token) {
    ASSERT_TRUE(cloud::store_token(token).has_value());
    auto conn = db->conn();
    ASSERT_TRUE(db::set_account(*conn, user_id, email).has_value());
  }
  std::optional<db::Account> row() {
    auto conn = db->conn();
    return db::get_account(*conn);
  }
  std::optional<std::string> stored_device_id() {
    auto conn = db->conn();
    return db::get_device_id(*conn);
  }
  // The page events of the account code; the empty room view that an account change also sends
  // is the study rooms' own (tested there).
  std::vector<std::pair<std::string, json::Value>> events() const {
    auto all = fake.backend->events;
    std::erase_if(all, [](const auto& e) { return e.first == "friend-focus-changed"; });
    return all;
  }

  TempDir dir;
  ScopedEnv home{"HOME", dir.path().string()};
  platform::fake::FakeKeychain keychain;
  platform::fake::FakeSystemTool tools;
  std::optional<std::string> os_version = "14.5\n";
  FakeApp fake;
  std::shared_ptr<db::Db> db;
};

class CloudFixture : public SignedOutMac {
 protected:
  Endpoint endpoint() override { return {server.base_url(), cloud_test_certs().ca_pem}; }
  HttpsTestServer server{cloud_test_certs()};
};

}  // namespace testsupport
