// The cloud client against the local cloud service run in process (real routes, real TLS, its own
// CA): replies that carry no value, stalls, trust, the rule that a late answer about an older
// token touches nothing, an account deleted elsewhere, devices, and two sign-ins raced while the
// service holds both replies.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "cloud/account.h"
#include "cloud/devices.h"
#include "cloud_fixture.h"
#include "cloud_service.h"

namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;
using testing::StartsWith;

const std::string kPassword = "password-123";

class LocalService : public testsupport::SignedOutMac {
 protected:
  Endpoint endpoint() override { return {service->base_url(), service->ca_certificate()}; }

  static std::unique_ptr<kelvane_cloud::Service> start(const std::filesystem::path& state) {
    kelvane_cloud::Options options;
    options.state_dir = state;
    options.test_control = true;
    options.fast_password_hashing = true;
    auto started = kelvane_cloud::Service::start(std::move(options));
    if (!started) throw std::runtime_error(started.error());
    return std::move(*started);
  }

  // A client of its own for `root`, as the process-wide one, with a whole-request bound.
  void trust(std::optional<std::filesystem::path> root, std::chrono::milliseconds bound = 5000ms) {
    auto made = cloud::Client::make({service->base_url(), std::move(root), bound});
    ASSERT_TRUE(made.has_value()) << made.error();
    cloud::configure(*made);
  }

  kelvane_cloud::SeededUser seed(const std::string& email) {
    auto user = service->seed_user(email, kPassword);
    EXPECT_TRUE(user.has_value()) << (user ? "" : user.error());
    return user.value_or(kelvane_cloud::SeededUser{});
  }
  static kelvane_cloud::RouteOverride scripted(std::string method, std::string path) {
    kelvane_cloud::RouteOverride o;
    o.method = std::move(method);
    o.path = std::move(path);
    return o;
  }
  // Who the service says a token belongs to (nothing when it refuses the token).
  std::optional<std::string> owner_of(const std::string& token) {
    auto me = cloud::get_auth("/me", token);
    if (!me || !me->is_object() || !me->contains("user")) return std::nullopt;
    return (*me)["user"].value("id", "");
  }
  std::size_t requests_to(const std::string& path) {
    std::size_t n = 0;
    for (const auto& r : service->requests()) n += r.path == path ? 1 : 0;
    return n;
  }

  void queue_event(const std::string& owner, const std::string& id) {
    auto conn = db->conn();
    auto stmt = db::Statement::prepare(
        *conn, "INSERT INTO focus_event_outbox_v2 (owner_user_id, client_event_id, payload) VALUES (?1, ?2, '{}')");
    ASSERT_TRUE(stmt.has_value());
    ASSERT_TRUE(stmt->bind_text(1, owner).has_value());
    ASSERT_TRUE(stmt->bind_text(2, id).has_value());
    ASSERT_TRUE(stmt->run().has_value());
  }
  std::vector<std::string> queued_owners() {
    auto conn = db->conn();
    auto stmt = db::Statement::prepare(*conn, "SELECT owner_user_id FROM focus_event_outbox_v2 ORDER BY client_event_id");
    std::vector<std::string> owners;
    while (stmt && stmt->step().value_or(false)) owners.push_back(stmt->column_text(0).value_or(""));
    return owners;
  }

  testsupport::TempDir state;
  std::unique_ptr<kelvane_cloud::Service> service = start(state.path());
};

TEST_F(LocalService, RepliesWithoutAValueAndStallsFailAsNetworkErrorsWhereAValueIsExpected) {
  struct Case {
    const char* what;
    kelvane_cloud::RouteOverride fault;
    bool value_read;  // get_auth and post_auth_json succeed
    bool status_only;  // post_auth and delete_auth, which never read a 2xx body, succeed
  };
  auto fault = [](std::optional<int> status, std::string body, bool hang, std::optional<std::size_t> stall_after) {
    auto o = scripted("*", "/api/feedback*");
    o.status = status;
    o.body = std::move(body);
    o.hang = hang;
    o.stall_after_bytes = stall_after;
    return o;
  };
  const Case cases[] = {
      {"empty 200", fault(200, "", false, std::nullopt), false, true},
      {"empty 201", fault(201, "", false, std::nullopt), false, true},
      {"not JSON", fault(200, "<html>ok</html>", false, std::nullopt), false, true},
      {"stalled headers", fault(std::nullopt, "", true, std::nullopt), false, false},
      {"stalled body", fault(200, R"({"requests":[{"id":"1"}]})", false, 5), false, true},
  };
  const std::string token = seed("a@example.com").token;
  // Long enough for a handshake on a loaded machine; a stall is held far longer.
  trust(service->ca_certificate(), 1500ms);
  for (const auto& c : cases) {
    service->clear_overrides();
    service->add_override(c.fault);
    const json::Value body = {{"title", "t"}};
    auto got = cloud::get_auth("/feedback", token);
    auto posted = cloud::post_auth_json("/feedback", token, body);
    ASSERT_FALSE(got.has_value()) << c.what;
    EXPECT_EQ(got.error().status, 0) << c.what;
    EXPECT_THAT(got.error().message, StartsWith("network error: ")) << c.what;
    ASSERT_FALSE(posted.has_value()) << c.what;
    EXPECT_EQ(posted.error().status, 0) << c.what;
    EXPECT_EQ(cloud::post_auth("/feedback", token, body).has_value(), c.status_only) << c.what;
    EXPECT_EQ(cloud::delete_auth("/feedback/1/vote", token).has_value(), c.status_only) << c.what;
  }
  service->clear_overrides();
  // `null` is a value: it decodes, and the route's real replies still come through.
  auto null_reply = scripted("GET", "/api/feedback");
  null_reply.status = 200;
  null_reply.body = "null";
  null_reply.times = 1;
  service->add_override(null_reply);
  auto got = cloud::get_auth("/feedback", token);
  ASSERT_TRUE(got.has_value()) << got.error().message;
  EXPECT_TRUE(got->is_null());
  got = cloud::get_auth("/feedback?sort=new", token);
  ASSERT_TRUE(got.has_value()) << got.error().message;
  EXPECT_TRUE((*got)["requests"].is_array());
}

TEST_F(LocalService, TrustsTheServiceOnlyThroughItsCaAsTheExtraRoot) {
  const auto a = seed("a@example.com");
  const std::string token = a.token;
  trust(std::nullopt);
  auto refused = cloud::get_auth("/me", token);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().status, 0);
  EXPECT_THAT(refused.error().message, HasSubstr("certificate"));

  trust(testsupport::shared_certificates().ca_pem);  // a CA that never signed the service
  EXPECT_FALSE(cloud::get_auth("/me", token).has_value());
  EXPECT_EQ(requests_to("/api/me"), 0u);

  trust(service->ca_certificate());
  EXPECT_EQ(owner_of(token), a.id);
}

TEST_F(LocalService, ARefusalOfAnOlderTokenLeavesTheNewerSessionAndOneOfTheStoredTokenEndsIt) {
  const auto a = seed("a@example.com");
  const auto b = seed("b@example.com");
  signed_in_as(b.id, b.email, b.token);
  ASSERT_TRUE(service->revoke_token(a.token));

  // A's token is refused while B's is the stored one: the service's sentence, nothing else.
  auto late = cloud::get_auth("/devices", a.token);
  ASSERT_FALSE(late.has_value());
  ASSERT_EQ(late.error().status, 401);
  const std::string sentence = late.error().message;
  EXPECT_EQ(cloud::map_api_err(fake.app, late.error()), sentence);
  EXPECT_EQ(cloud::load_token(), b.token);
  EXPECT_TRUE(events().empty());

  ASSERT_TRUE(service->revoke_token(b.token));
  auto listed = cloud::device_list(fake.app);
  ASSERT_FALSE(listed.has_value());
  EXPECT_EQ(listed.error(), "unauthorized");
  EXPECT_FALSE(cloud::load_token().has_value());
  ASSERT_EQ(events().size(), 1u);
  EXPECT_EQ(events()[0], (std::pair<std::string, json::Value>{"cloud-signed-out", sentence}));
  // The row stays for the page to name the last account.
  EXPECT_EQ(row(), (db::Account{b.id, b.email}));
}

TEST_F(LocalService, AnAccountDeletedElsewhereEndsTheSessionAndDropsOnlyItsQueuedEvents) {
  const auto a = seed("a@example.com");
  auto user = cloud::auth_login(fake.app, a.email, kPassword);
  ASSERT_TRUE(user.has_value()) << user.error();
  queue_event(a.id, "e1");
  queue_event("user-other", "e2");
  queue_event(a.id, "e3");
  // Another device of the account deletes it with its own token.
  ASSERT_TRUE(cloud::delete_auth("/me", a.token).has_value());

  auto listed = cloud::device_list(fake.app);
  ASSERT_FALSE(listed.has_value());
  EXPECT_EQ(listed.error(), "unauthorized");
  EXPECT_FALSE(cloud::load_token().has_value());
  EXPECT_EQ(queued_owners(), std::vector<std::string>{"user-other"});
  ASSERT_EQ(events().size(), 1u);
  EXPECT_EQ(events()[0], (std::pair<std::string, json::Value>{"cloud-signed-out", "account deleted"}));
}

TEST_F(LocalService, SignInClaimsThisMacWhichListsUnpairsAndRegistersAgain) {
  const auto a = seed("a@example.com");
  ASSERT_TRUE(cloud::auth_login(fake.app, a.email, kPassword).has_value());
  auto listed = cloud::device_list(fake.app);
  ASSERT_TRUE(listed.has_value()) << listed.error();
  ASSERT_EQ((*listed)["devices"].size(), 1u) << listed->dump();
  const auto& mine = (*listed)["devices"][0];
  EXPECT_EQ(mine["deviceId"], testsupport::kThisMacId);
  EXPECT_EQ(mine["name"], "Studio");
  EXPECT_EQ(mine["platform"], "macos");
  EXPECT_EQ(mine["osVersion"], "14.5");
  EXPECT_EQ(mine["isCurrent"], true);
  EXPECT_EQ((*listed)["max"], 3);
  EXPECT_EQ((*listed)["this_device_id"], testsupport::kThisMacId);

  // ".." travels as one segment and names no device; nothing else is removed.
  EXPECT_EQ(cloud::device_remove(fake.app, "..").error(), "No such device.");
  ASSERT_TRUE(cloud::unpair_device(fake.app).has_value());
  EXPECT_TRUE(cloud::device_list(fake.app).value()["devices"].empty());
  EXPECT_EQ(cloud::unpair_device(fake.app).error(), "No such device.");

  ASSERT_TRUE(cloud::register_device_cmd(fake.app).has_value());
  listed = cloud::device_list(fake.app);
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ((*listed)["devices"].size(), 1u);
  EXPECT_EQ((*listed)["devices"][0]["deviceId"], testsupport::kThisMacId);
  EXPECT_TRUE(cloud::load_token().has_value());
  EXPECT_TRUE(events().empty());
}

TEST_F(LocalService, TwoSignInsHeldByTheServiceEndWithTokenAndRowOfOneUser) {
  const auto a = seed("a@example.com");
  const auto b = seed("b@example.com");
  for (int round = 0; round < 3; ++round) {
    service->clear_requests();
    // Held until released, then answered by the route.
    auto held = scripted("POST", "/api/auth/login");
    held.delay_ms = 60'000;
    service->add_override(held);
    std::thread in_a([&] { (void)cloud::auth_login(fake.app, a.email, kPassword); });
    std::thread in_b([&] { (void)cloud::auth_login(fake.app, b.email, kPassword); });
    // Both requests are inside the service before either is answered.
    for (int i = 0; i < 1000 && requests_to("/api/auth/login") < 2; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(requests_to("/api/auth/login"), 2u);
    service->clear_overrides();
    in_a.join();
    in_b.join();
    const auto token = cloud::load_token();
    ASSERT_TRUE(token.has_value());
    ASSERT_TRUE(row().has_value());
    EXPECT_EQ(owner_of(*token), row()->user_id) << "round " << round;
  }
}

}  // namespace
