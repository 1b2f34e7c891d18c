// The real program against the real local cloud service (kelvane-cloud with its test control),
// each test with its own service state, simulated Mac and unlocked keyring on the test's session
// bus: a newcomer signs up and verifies with the code from the mail log, the token is the one
// `secret-tool` reads back, this Mac registers, lists and unpairs, the account outlives restarts
// of both programs, a revoked token signs the page out; the account commands and the other
// submissions; another HOME is another device; without a Secret Service the token goes to a
// 0600 file.
#include <gtest/gtest.h>

#include <httplib.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "cloud_program.h"
#include "program.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using e2e::Json;
using e2e::Program;
using e2e::bin;
using e2e::Child;
using e2e::CloudProgram;
using e2e::run_tool;
using namespace std::chrono_literals;

// An unlocked keyring of the test's own on the session bus (tools/trial-keyring.sh), held until
// the object ends: the script waits on a pipe this end closes.
class TrialKeyring {
 public:
  explicit TrialKeyring(const fs::path& dir) : dir_(dir) {
    fs::create_directories(dir_);
    if (::pipe2(pipe_, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    child_.emplace(std::vector<std::string>{(fs::path(KELVANE_SOURCE_DIR) / "tools" / "trial-keyring.sh").string(),
                                            dir_.string(), "--", "cat"},
                   dir_ / "script.out", pipe_[0]);
    ::close(pipe_[0]);
    const auto until = e2e::Clock::now() + e2e::kStartDeadline;
    while (e2e::read_file(dir_ / "script.out").find("keyring ready") == std::string::npos) {
      if (!child_->running() || e2e::Clock::now() >= until)
        throw std::runtime_error("no keyring: " + e2e::read_file(dir_ / "script.out.err"));
      std::this_thread::sleep_for(20ms);
    }
  }
  ~TrialKeyring() {
    ::close(pipe_[1]);
    for (int i = 0; i < 200 && child_->running(); ++i) std::this_thread::sleep_for(25ms);
  }
  // What `secret-tool lookup` finds for the program's session token; nothing when it finds none.
  std::optional<std::string> session_token() const {
    const fs::path out = dir_ / "lookup.out";
    if (run_tool({"secret-tool", "lookup", "service", "in.kelvane.desktop", "account", "cloud-jwt"}, out) != 0)
      return std::nullopt;
    return e2e::read_file(out);
  }

 private:
  fs::path dir_;
  int pipe_[2] = {-1, -1};
  std::optional<Child> child_;
};

using e2e::settle;

class CloudE2E : public testing::Test {
 protected:
  // A HOME whose program talks to `cloud`, on a simulated Mac of its own.
  fs::path prepare_home(const std::string& name, const CloudProgram& cloud) {
    const fs::path home = tmp.path() / name;
    const fs::path support = home / "Library" / "Application Support" / "in.kelvane.desktop";
    fs::create_directories(support);
    std::ofstream(support / "Settings.json")
        << Json{{"cloudBaseUrl", cloud.base_url()}, {"cloudRootCertificate", cloud.ca().string()}}.dump();
    EXPECT_EQ(run_tool({bin("macsimctl").string(), "--root", mac_root(name).string(), "install-tools"},
                       tmp.path() / "macsimctl.out"),
              0);
    return home;
  }
  fs::path mac_root(const std::string& name) const { return tmp.path() / (name + "-mac"); }

  std::unique_ptr<Program> start(const std::string& name, std::vector<std::string> env = {}) {
    env.push_back("KELVANE_MAC_ROOT=" + mac_root(name).string());
    auto app = std::make_unique<Program>(Program::Options{tmp.path() / name, true, out.path() / name, "kelvane"},
                                         Program::Launch{std::nullopt, std::move(env)});
    app->wait_ready();
    // The page's record of the sign-outs it was told about.
    app->eval("window.__signedOut = []; await window.__KELVANE__.event.listen('cloud-signed-out', "
              "(e) => { window.__signedOut.push(e.payload); })");
    return app;
  }
  static Json answer(Program& app, const std::string& cmd, const std::string& args = "{}") {
    return app.eval(settle(cmd, args));
  }
  // The command's value; a failure fails the test.
  static Json value(Program& app, const std::string& cmd, const std::string& args = "{}") {
    const Json a = answer(app, cmd, args);
    EXPECT_EQ(a[0], true) << cmd << ": " << a;
    return a[1];
  }
  static std::vector<std::string> device_ids(const Json& list) {
    std::vector<std::string> ids;
    for (const auto& d : list["devices"]) ids.push_back(d["deviceId"]);
    return ids;
  }

  testsupport::TempDir tmp;
  testsupport::TempDir out;
};

TEST_F(CloudE2E, ANewcomerSignsUpVerifiesRegistersThisMacAndIsSignedOutByARevokedToken) {
  auto cloud = std::make_unique<CloudProgram>(tmp.path() / "cloud");
  TrialKeyring keyring(tmp.path() / "keyring");
  prepare_home("home", *cloud);
  auto app = start("home");
  const std::string email = "newcomer@example.com";

  const Json user = value(*app, "auth_register", R"({email: ')" + email + R"(', password: 'correct horse 42'})");
  ASSERT_TRUE(user.is_object()) << user;
  EXPECT_EQ(user["email"], email);
  EXPECT_EQ(user["emailVerified"], false);
  const std::string user_id = user["id"];
  EXPECT_EQ(value(*app, "auth_status"), (Json{{"authenticated", true}, {"user_id", user_id}, {"email", email}}));

  // The keyring holds the session token under the generic schema, and the service knows it.
  const auto token = keyring.session_token();
  ASSERT_TRUE(token.has_value());
  auto [me_status, me] = cloud->request("GET", "/api/me", nullptr, *token);
  ASSERT_EQ(me_status, 200) << me;
  EXPECT_EQ(me["user"]["id"], user_id);
  EXPECT_FALSE(fs::exists(tmp.path() / "home" / "Library" / "Keychains" / "in.kelvane.desktop"));

  const auto code = cloud->mailed_code(email, "verify-email");
  ASSERT_TRUE(code.has_value());
  const Json verified = value(*app, "auth_verify_email", R"({code: ' )" + *code + R"( '})");
  EXPECT_EQ(verified["alreadyVerified"], false) << verified;
  EXPECT_EQ(verified["email"], email);
  EXPECT_EQ(cloud->request("GET", "/api/me", nullptr, *token).second["user"]["emailVerified"], true);

  // The sign-up claimed this Mac.
  const std::string this_mac = value(*app, "device_info")["deviceId"];
  ASSERT_TRUE(this_mac.starts_with("mac-")) << this_mac;
  Json listed = value(*app, "device_list");
  ASSERT_EQ(device_ids(listed), std::vector<std::string>{this_mac}) << listed;
  EXPECT_EQ(listed["devices"][0]["isCurrent"], true);
  EXPECT_EQ(listed["this_device_id"], this_mac);

  EXPECT_EQ(answer(*app, "unpair_device"), Json({true, nullptr}));
  EXPECT_TRUE(device_ids(value(*app, "device_list")).empty());
  EXPECT_EQ(answer(*app, "register_device_cmd"), Json({true, nullptr}));
  EXPECT_EQ(device_ids(value(*app, "device_list")), std::vector<std::string>{this_mac});

  // Both programs restart: still signed in, the same Mac, still listed.
  app.reset();
  const int port = cloud->port();
  cloud->stop();
  cloud = std::make_unique<CloudProgram>(tmp.path() / "cloud", port);
  app = start("home");
  EXPECT_EQ(value(*app, "auth_status"), (Json{{"authenticated", true}, {"user_id", user_id}, {"email", email}}));
  EXPECT_EQ(value(*app, "device_info")["deviceId"], this_mac);
  EXPECT_EQ(device_ids(value(*app, "device_list")), std::vector<std::string>{this_mac});

  // The service revokes the token: the next call ends the session.
  EXPECT_EQ(cloud->control("POST", "revoke", {{"email", email}})["revoked"], 1);
  // The program's background loops may meet the revoked token first and end the session; the call
  // then gets the service's own text, since its answer spoke for a session already gone.
  const Json ended = answer(*app, "device_list");
  EXPECT_EQ(ended[0], false) << ended;
  EXPECT_TRUE(ended[1] == "unauthorized" || ended[1] == "Your session has ended. Sign in again.") << ended;
  EXPECT_FALSE(keyring.session_token().has_value());
  EXPECT_EQ(value(*app, "auth_status")["authenticated"], false);
  const Json signed_out = app->eval("return window.__signedOut");
  ASSERT_EQ(signed_out.size(), 1u) << signed_out;
  EXPECT_TRUE(signed_out[0].is_string());
}

TEST_F(CloudE2E, AccountCommandsAndSubmissionsReachTheService) {
  CloudProgram cloud(tmp.path() / "cloud");
  TrialKeyring keyring(tmp.path() / "keyring");
  prepare_home("home", cloud);
  auto app = start("home");
  const std::string email = "member@example.com";
  const std::string password = "member password 7";

  // Signed out, the funnel still reaches the service, without a token.
  EXPECT_EQ(answer(*app, "funnel_track", "{body: {runId: 'run-1', seq: 1, step: 'welcome'}}"), Json({true, true}));
  const auto funnel = cloud.requests_to("POST", "/api/funnel/track");
  ASSERT_EQ(funnel.size(), 1u);
  EXPECT_FALSE(funnel[0]["headers"].contains("authorization"));

  cloud.control("POST", "seed", {{"users", Json::array({Json{{"email", email}, {"password", password}}})}});
  const Json user = value(*app, "auth_login", R"({email: ')" + email + R"(', password: ')" + password + R"('})");
  const std::string user_id = user["id"];
  EXPECT_EQ(user["emailVerified"], true);
  const auto token = keyring.session_token();
  ASSERT_TRUE(token.has_value());

  // A wrong password: the service's sentence; the session, the keyring and the page unchanged.
  const Json wrong = answer(*app, "auth_login", R"({email: ')" + email + R"(', password: 'not it'})");
  ASSERT_EQ(wrong[0], false);
  const auto [login_status, login_reply] = cloud.request("POST", "/api/auth/login", {{"email", email}, {"password", "x"}});
  EXPECT_EQ(login_status, 401);
  EXPECT_EQ(wrong[1], login_reply["error"]);
  EXPECT_EQ(value(*app, "auth_status"), (Json{{"authenticated", true}, {"user_id", user_id}, {"email", email}}));
  EXPECT_EQ(keyring.session_token(), token);

  // A reset request puts a code in the mail, whatever the case and spaces of the address.
  EXPECT_EQ(answer(*app, "auth_password_reset_request", "{email: '  Member@Example.COM '}"), Json({true, nullptr}));
  EXPECT_TRUE(cloud.mailed_code(email, "password-reset").has_value());

  // The feedback board.
  EXPECT_EQ(answer(*app, "feedback_submit", "{title: 'Dark menu bar icon', body: 'Please.'}"), Json({true, nullptr}));
  const Json ideas = value(*app, "feedback_list", "{sort: 'new'}");
  ASSERT_EQ(ideas["requests"].size(), 1u) << ideas;
  EXPECT_EQ(ideas["requests"][0]["title"], "Dark menu bar icon");
  EXPECT_EQ(ideas["requests"][0]["isMine"], true);
  const std::string idea = ideas["requests"][0]["id"];
  EXPECT_EQ(value(*app, "feedback_vote", "{id: '" + idea + "'}"), (Json{{"voteCount", 1}, {"hasVoted", true}}));
  EXPECT_EQ(answer(*app, "feedback_unvote", "{id: '" + idea + "'}"), Json({true, nullptr}));
  EXPECT_EQ(value(*app, "feedback_list", "{sort: 'top'}")["requests"][0]["voteCount"], 0);
  EXPECT_EQ(answer(*app, "feedback_report", "{id: '" + idea + "', reason: '  duplicate  '}"), Json({true, nullptr}));
  const auto reports = cloud.requests_to("POST", "/api/feedback/" + idea + "/report");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(Json::parse(reports[0]["body"].get<std::string>())["reason"], "duplicate");

  // Onboarding: accepted, and the age gate.
  const Json ok = value(*app, "onboarding_submit", "{body: {age: 30, goal: 'study'}}");
  EXPECT_EQ(ok["kind"], "ok") << ok;
  EXPECT_EQ(ok["record"]["goal"], "study");
  EXPECT_EQ(value(*app, "onboarding_submit", "{body: {age: 12}}"), (Json{{"kind", "ageBelowMinimum"}, {"minAge", 16}}));

  // A session end through two refusals of an overloaded service.
  cloud.control("POST", "routes", {{"path", "/api/sessions/end"}, {"status", 503}, {"body", "{}"}, {"times", 2}});
  EXPECT_EQ(answer(*app, "focus_session_end", "{sessionId: 'session-1'}"), Json({true, nullptr}));
  const auto ends = cloud.requests_to("POST", "/api/sessions/end");
  ASSERT_EQ(ends.size(), 3u);
  EXPECT_EQ(Json::parse(ends[2]["body"].get<std::string>())["sessionId"], "session-1");

  // Deleting the account signs out and keeps the last account's names until sign-out.
  EXPECT_EQ(app->eval("return window.__signedOut"), Json::array());
  EXPECT_EQ(answer(*app, "account_delete"), Json({true, nullptr}));
  EXPECT_EQ(app->eval("return window.__signedOut"), Json({"account deleted by user"}));
  EXPECT_EQ(value(*app, "auth_status"), (Json{{"authenticated", false}, {"user_id", user_id}, {"email", email}}));
  EXPECT_FALSE(keyring.session_token().has_value());
  EXPECT_EQ(cloud.request("GET", "/api/me", nullptr, *token).first, 404);
  EXPECT_EQ(answer(*app, "auth_logout"), Json({true, nullptr}));
  EXPECT_EQ(value(*app, "auth_status"), (Json{{"authenticated", false}, {"user_id", nullptr}, {"email", nullptr}}));
}

TEST_F(CloudE2E, AnotherHomeIsAnotherDeviceAndWithoutASecretServiceTheTokenIsA0600File) {
  CloudProgram cloud(tmp.path() / "cloud");
  TrialKeyring keyring(tmp.path() / "keyring");
  const std::string email = "two@example.com";
  const std::string password = "two macs password";
  cloud.control("POST", "seed", {{"users", Json::array({Json{{"email", email}, {"password", password}}})}});
  const std::string credentials = R"({email: ')" + email + R"(', password: ')" + password + R"('})";

  prepare_home("first", cloud);
  auto first = start("first");
  ASSERT_EQ(answer(*first, "auth_login", credentials)[0], true);
  const std::string first_mac = value(*first, "device_info")["deviceId"];
  first.reset();

  // The second HOME sees no session bus at all.
  const fs::path home = prepare_home("second", cloud);
  auto second = start("second", {"DBUS_SESSION_BUS_ADDRESS=unix:path=" + (tmp.path() / "no-bus").string()});
  ASSERT_EQ(answer(*second, "auth_login", credentials)[0], true);
  const std::string second_mac = value(*second, "device_info")["deviceId"];
  EXPECT_NE(second_mac, first_mac);
  Json listed = value(*second, "device_list");
  auto ids = device_ids(listed);
  std::sort(ids.begin(), ids.end());
  auto expected = std::vector<std::string>{first_mac, second_mac};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(ids, expected) << listed;

  const fs::path folder = home / "Library" / "Keychains" / "in.kelvane.desktop";
  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  const std::vector<fs::path> items{fs::directory_iterator(folder), fs::directory_iterator()};
  ASSERT_EQ(items.size(), 1u);
  ASSERT_EQ(::lstat(items[0].c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto [status, me] = cloud.request("GET", "/api/me", nullptr, e2e::read_file(items[0]));
  EXPECT_EQ(status, 200);
  EXPECT_EQ(me["user"]["email"], email);
}

}  // namespace
