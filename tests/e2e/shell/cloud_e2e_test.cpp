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

#include "program.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using e2e::Json;
using e2e::Program;
using namespace std::chrono_literals;

fs::path bin(const std::string& name) { return fs::path(KELVANE_BINARY_DIR) / "bin" / name; }

// Runs `args` to its end with its output in `out`; its exit status (-1: it could not run).
int run_tool(std::vector<std::string> args, const fs::path& out, const std::vector<std::string>& extra_env = {}) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  env.insert(env.end(), extra_env.begin(), extra_env.end());
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = 0;
  int status = -1;
  if (::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) == 0) ::waitpid(pid, &status, 0);
  posix_spawn_file_actions_destroy(&actions);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A child in its own process group, its output in a file; the group ends with the object.
class Child {
 public:
  Child(std::vector<std::string> args, const fs::path& out, int stdin_fd = -1) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (stdin_fd >= 0) {
      posix_spawn_file_actions_adddup2(&actions, stdin_fd, 0);
    } else {
      posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    }
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, (out.string() + ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    const int err = ::posix_spawn(&pid_, argv[0], &actions, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    if (err != 0) throw std::runtime_error("cannot start " + args[0]);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() { stop(SIGKILL); }

  // Sends `sig` to the group and waits for the child.
  void stop(int sig) {
    if (pid_ <= 0) return;
    ::kill(-pid_, sig);
    ::waitpid(pid_, nullptr, 0);
    ::kill(-pid_, SIGKILL);
    pid_ = -1;
  }
  bool running() const { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// The real kelvane-cloud with its test control, on a free port (or the one given).
class CloudProgram {
 public:
  CloudProgram(const fs::path& state, int port = 0) : state_(state) {
    fs::create_directories(state_);
    fs::remove(state_ / "service.json");
    child_.emplace(std::vector<std::string>{bin("kelvane-cloud").string(), "--state", state_.string(), "--port",
                                            std::to_string(port), "--test-control"},
                   state_ / "service.out");
    // The service writes service.json once it accepts requests.
    const auto until = e2e::Clock::now() + e2e::kStartDeadline;
    for (;;) {
      const Json facts = Json::parse(e2e::read_file(state_ / "service.json"), nullptr, false);
      if (facts.is_object() && facts.value("pid", 0L) == child_->pid()) {
        port_ = facts["port"];
        ca_ = facts["caCertificate"].get<std::string>();
        mail_log_ = facts["mailLog"].get<std::string>();
        return;
      }
      if (!child_->running()) throw std::runtime_error("kelvane-cloud ended: " + e2e::read_file(state_ / "service.out.err"));
      if (e2e::Clock::now() >= until) throw std::runtime_error("kelvane-cloud did not start");
      std::this_thread::sleep_for(20ms);
    }
  }
  void stop() { child_->stop(SIGTERM); }

  int port() const { return port_; }
  std::string base_url() const { return "https://127.0.0.1:" + std::to_string(port_) + "/api"; }
  const fs::path& ca() const { return ca_; }

  // One request over HTTPS, trusting only the service's CA; {status, body} (status 0: no reply).
  std::pair<int, Json> request(const std::string& method, const std::string& path, const Json& body = nullptr,
                               const std::string& token = "") const {
    httplib::SSLClient client("127.0.0.1", port_);
    client.set_ca_cert_path(ca_.c_str());
    client.enable_server_certificate_verification(true);
    client.set_read_timeout(30, 0);
    httplib::Headers headers;
    if (!token.empty()) headers.emplace("Authorization", "Bearer " + token);
    const std::string text = body.is_null() ? std::string() : body.dump();
    auto r = method == "GET"      ? client.Get(path.c_str(), headers)
             : method == "DELETE" ? client.Delete(path.c_str(), headers)
                                  : client.Post(path.c_str(), headers, text, "application/json");
    if (!r) return {0, nullptr};
    return {r->status, Json::parse(r->body, nullptr, false)};
  }
  // The test control; throws unless it answers 2xx.
  Json control(const std::string& method, const std::string& path, const Json& body = nullptr) const {
    auto [status, reply] = request(method, "/__test/" + path, body);
    if (status < 200 || status > 299) throw std::runtime_error("test control " + path + ": " + std::to_string(status));
    return reply;
  }
  // The requests the service saw on `path` (as its log keeps them: no token, no password).
  std::vector<Json> requests_to(const std::string& method, const std::string& path) const {
    std::vector<Json> seen;
    const Json log = control("GET", "requests");
    for (const auto& r : log["requests"])
      if (r["method"] == method && r["path"] == path) seen.push_back(r);
    return seen;
  }
  // The code of the newest mail of `kind` to `email`, read from mail.log as a user reads mail.
  std::optional<std::string> mailed_code(const std::string& email, const std::string& kind) const {
    std::optional<std::string> code;
    std::istringstream lines(e2e::read_file(mail_log_));
    for (std::string line; std::getline(lines, line);) {
      const Json mail = Json::parse(line, nullptr, false);
      if (mail.is_object() && mail["to"] == email && mail["kind"] == kind) code = mail["code"].get<std::string>();
    }
    return code;
  }

 private:
  fs::path state_;
  std::optional<Child> child_;
  int port_ = 0;
  fs::path ca_, mail_log_;
};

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

// Runs `invoke(cmd, args)` in the page and answers [resolved, value-or-error].
std::string settle(const std::string& cmd, const std::string& args = "{}") {
  return "try { return [true, await window.__KELVANE__.invoke('" + cmd + "', " + args +
         ")]; } catch (e) { return [false, e]; }";
}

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
  EXPECT_EQ(answer(*app, "device_list"), Json({false, "unauthorized"}));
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
