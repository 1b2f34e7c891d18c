// The service's frame: TLS made once and reused, scripted faults, the request log, the error
// body of unknown paths, and the program kelvane-cloud itself.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "cloud_fixture.h"

namespace cloudtest {
namespace {

namespace fs = std::filesystem;

// Runs the service both inside the test process and as a separate program, and checks what
// surrounds the account routes. In-process tests talk to it over HTTPS through the fixture and
// reach into the same running instance to script replies or read its request log. Restart tests
// drop the service and start it again on the same state folder, so whatever persists must come
// from disk. The program tests see only its files, output, replies and exit status.
std::string read_all(const fs::path& p) {
  std::ifstream in(p);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

class ControlTest : public CloudTest {};

TEST_F(ControlTest, TlsFilesAreMadeOnceWithPrivateKeysAndTrustedOnlyThroughTheCa) {
  fs::path tls = state_dir() / "tls";
  for (const char* key : {"ca-key.pem", "server-key.pem"}) {
    // The struct keyword is required here, since stat is also the name of the function.
    struct stat st {};
    ASSERT_EQ(::stat((tls / key).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << key;
  }
  struct stat dir {};
  ASSERT_EQ(::stat(tls.c_str(), &dir), 0);
  EXPECT_EQ(dir.st_mode & 0777, 0700u);

  // A client with only the system roots refuses the service.
  httplib::SSLClient untrusting("127.0.0.1", svc->port());
  untrusting.enable_server_certificate_verification(true);
  auto refused = untrusting.Get("/api/me");
  // An empty result means no HTTP reply came back at all, unlike the 401 below, which proves a
  // completed TLS exchange.
  EXPECT_FALSE(refused);
  EXPECT_EQ(api("GET", "/me").status, 401);  // the CA-trusting client reaches it

  std::string ca = read_all(tls / "ca.pem"), cert = read_all(tls / "server.pem");
  // Dropped first because start() replaces svc only once the new service is up; otherwise two
  // would run on one state folder.
  svc.reset();
  start();
  EXPECT_EQ(read_all(tls / "ca.pem"), ca);
  EXPECT_EQ(read_all(tls / "server.pem"), cert);

  // A damaged server certificate is made anew under the same CA; loose key modes are tightened.
  svc.reset();
  // The temporary stream closes at the end of this statement, so the garbage is on disk before the
  // service starts.
  std::ofstream(tls / "server.pem") << "garbage";
  ::chmod((tls / "ca-key.pem").c_str(), 0644);
  start();
  EXPECT_EQ(read_all(tls / "ca.pem"), ca);
  EXPECT_NE(read_all(tls / "server.pem"), cert);
  EXPECT_EQ(api("GET", "/me").status, 401);
  struct stat st {};
  ::stat((tls / "ca-key.pem").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(ControlTest, UnknownPathsAndMethodsAnswerTheJsonErrorBody) {
  Res nowhere = call("GET", "/elsewhere");
  EXPECT_EQ(nowhere.status, 404);
  EXPECT_EQ(nowhere.body, (Json{{"error", "Not found."}, {"code", "NOT_FOUND"}}));
  EXPECT_EQ(api("GET", "/no/such/route").body["code"], "NOT_FOUND");
  // The path exists for GET, so a wrong method on it is told apart from an unknown path: 405, not
  // 404.
  EXPECT_EQ(api("PUT", "/devices", Json::object()).status, 405);
}

TEST_F(ControlTest, ScriptedStatusBodyAndTimes) {
  auto user = seed("s@example.com");
  auto broken = scripted("/api/devices");
  broken.method = "GET";
  broken.status = 500;
  broken.body = "<html>oops</html>";
  broken.content_type = "text/html";
  broken.times = 1;
  svc->add_override(broken);
  auto empty_ok = scripted("/api/feedback*");
  // No body is set, so the reply is a 200 with nothing in it; a client has to cope with that.
  empty_ok.status = 200;
  svc->add_override(empty_ok);
  Res scripted = api("GET", "/devices", std::nullopt, user.token);
  EXPECT_EQ(scripted.status, 500);
  EXPECT_EQ(scripted.raw, "<html>oops</html>");
  EXPECT_EQ(api("GET", "/devices", std::nullopt, user.token).status, 200);  // used up
  Res empty = api("GET", "/feedback?sort=new", std::nullopt, user.token);
  EXPECT_EQ(empty.status, 200);
  EXPECT_TRUE(empty.raw.empty());
  svc->clear_overrides();
  // Any text at all shows that the route answers again instead of the script.
  EXPECT_NE(api("GET", "/feedback?sort=new", std::nullopt, user.token).raw, "");
}

TEST_F(ControlTest, HangAndStalledBodyHoldUntilReleased) {
  auto hang = scripted("/api/me");
  hang.hang = true;
  svc->add_override(hang);
  auto stall = scripted("/api/devices");
  stall.status = 200;
  stall.body = R"({"devices":[],"max":3})";
  stall.stall_after_bytes = 5;
  svc->add_override(stall);
  auto user = seed("h@example.com");
  // -1 means the call has not returned, while 0 means it returned without a reply.
  std::atomic<int> hung_status{-1};
  std::thread hung([&] {
    auto c = client();
    // Longer than the fixture's 10 seconds, so that the release ends the wait and not the client's
    // own timeout.
    c->set_read_timeout(30, 0);
    auto r = c->Get("/api/me", {{"Authorization", "Bearer " + user.token}});
    hung_status = r ? r->status : 0;
  });
  // The stalled body: headers and five bytes arrive, the rest never does.
  auto c = client();
  // 300 ms without data ends the stalled read and makes the call fail.
  c->set_read_timeout(0, 300'000);
  std::string received;
  // The receiver collects bytes as they arrive, because a failed call leaves no response to read
  // them from.
  auto stalled = c->Get("/api/devices", {{"Authorization", "Bearer " + user.token}},
                       [&](const char* data, std::size_t n) {
                         received.append(data, n);
                         return true;
                       });
  // These are EXPECTs, as an ASSERT would return before the join, and destroying a joinable thread
  // ends the whole test program.
  EXPECT_FALSE(stalled);
  EXPECT_EQ(received, R"({"dev)");
  EXPECT_EQ(hung_status.load(), -1);
  // Must come before the join, which would otherwise wait for the hung client to time out.
  svc->clear_overrides();
  hung.join();
  EXPECT_NE(hung_status.load(), 200);  // released without a reply
}

TEST_F(ControlTest, DelayHoldsTheReplyThenRunsTheRoute) {
  auto user = seed("delay@example.com");
  auto slow = scripted("/api/me");
  // With only a delay set, the real route still answers, hence the 200 for a valid token.
  slow.delay_ms = 200;
  svc->add_override(slow);
  // Real elapsed time is needed here; the fixture's now_ms stands still.
  auto started = std::chrono::steady_clock::now();
  Res r = api("GET", "/me", std::nullopt, user.token);
  EXPECT_EQ(r.status, 200);
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(200));
}

TEST_F(ControlTest, RequestLogKeepsHeadersAndBodiesWithoutSecrets) {
  auto user = seed("log@example.com");
  api("POST", "/auth/login", Json{{"email", "log@example.com"}, {"password", "password-123"}}, "",
      {{"X-Kelvane-Device-Id", "mac-7"}});
  api("GET", "/devices?x=1", std::nullopt, user.token);
  auto log = svc->requests();
  // Seeding calls the service directly, so just the login and the device request are logged. The
  // ASSERT guards the indexing below.
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].method, "POST");
  EXPECT_EQ(log[0].path, "/api/auth/login");
  // Sent in mixed case but looked up in lower case.
  EXPECT_EQ(log[0].headers.at("x-kelvane-device-id"), "mac-7");
  EXPECT_EQ(Json::parse(log[0].body), (Json{{"email", "log@example.com"}, {"password", "<redacted>"}}));
  EXPECT_EQ(log[1].path, "/api/devices");
  // The query is split off without its question mark: /api/devices?x=1 becomes the path
  // /api/devices and the query x=1.
  EXPECT_EQ(log[1].query, "x=1");
  EXPECT_EQ(log[1].headers.at("authorization"), "Bearer <redacted>");
  // Exact equality works because the service takes its time from the fixture's clock, which this
  // test never moves.
  EXPECT_EQ(log[1].at_ms, now_ms);

  // The same log over HTTPS, and never a token in it.
  Res remote = call("GET", "/__test/requests");
  ASSERT_EQ(remote.status, 200);
  // Still two: the request that fetches the log is not listed in it.
  EXPECT_EQ(remote.body["requests"].size(), 2u);
  EXPECT_EQ(remote.raw.find(user.token), std::string::npos);
  svc->clear_requests();
  EXPECT_TRUE(svc->requests().empty());
}

TEST_F(ControlTest, TestControlOverHttps) {
  Res seeded = call("POST", "/__test/seed",
                    Json{{"users", Json::array({Json{{"email", "t@example.com"}, {"password", "password-123"},
                                                     {"emailVerified", false}, {"maxDevices", 1}}})}});
  ASSERT_EQ(seeded.status, 200) << seeded.raw;
  std::string token = seeded.body["users"][0]["token"];
  Res me = api("GET", "/me", std::nullopt, token);
  EXPECT_EQ(me.body["user"]["emailVerified"], false);

  // The body is given as a JSON object here, not as text, and comes back as that same JSON.
  ASSERT_EQ(call("POST", "/__test/routes", Json{{"path", "/api/me"}, {"status", 503}, {"body", Json{{"error", "down"}}}})
                .status,
            200);
  Res down = api("GET", "/me", std::nullopt, token);
  EXPECT_EQ(down.status, 503);
  EXPECT_EQ(down.body, (Json{{"error", "down"}}));
  // The scripted 503 has to go first, or it would hide the 401 expected after the revocation.
  call("DELETE", "/__test/routes");
  EXPECT_EQ(api("GET", "/me", std::nullopt, token).status, 200);

  // One session is revoked, the one that seeding opened.
  EXPECT_EQ(call("POST", "/__test/revoke", Json{{"email", "t@example.com"}}).body["revoked"], 1);
  EXPECT_EQ(api("GET", "/me", std::nullopt, token).status, 401);
  EXPECT_EQ(call("POST", "/__test/seed", Json{{"users", Json::array({Json{{"email", "bad"}}})}}).status, 400);
}

TEST_F(ControlTest, TestControlAndItsRequestLogAreAbsentUnlessAskedFor) {
  auto user = seed("plain@example.com");
  svc.reset();
  // Started by hand because the fixture's start() always turns the test control on. The same state
  // folder keeps the account and its token valid.
  kelvane_cloud::Options options;
  options.state_dir = state_dir();
  auto plain = kelvane_cloud::Service::start(options);
  ASSERT_TRUE(plain);
  svc = std::move(*plain);
  Res r = call("POST", "/__test/seed", Json{{"users", Json::array()}});
  EXPECT_EQ(r.status, 404);
  // Requests are served, and none of them is recorded.
  EXPECT_EQ(api("GET", "/devices", std::nullopt, user.token, {{"X-Kelvane-Device-Id", "mac-1"}}).status, 200);
  EXPECT_EQ(api("POST", "/auth/login", Json{{"email", "plain@example.com"}, {"password", "password-123"}}).status, 200);
  EXPECT_TRUE(svc->requests().empty());
}

TEST(CloudProgram, ServesOnAFreePortAndStopsOnSigterm) {
  testsupport::TempDir tmp;
  fs::path out = tmp.path() / "out.txt";
  pid_t pid = fork();
  if (pid == 0) {
    int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, 1);
    std::string state = (tmp.path() / "state").string();
    ::execl(KELVANE_BINARY_DIR "/bin/kelvane-cloud", "kelvane-cloud", "--state", state.c_str(), "--port", "0",
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ASSERT_GT(pid, 0);
  fs::path facts_file = tmp.path() / "state" / "service.json";
  // Waits up to 10 seconds (400 times 25 ms) for the facts file, the only way to learn the port
  // chosen for "--port 0".
  for (int i = 0; i < 400 && !fs::exists(facts_file); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  ASSERT_TRUE(fs::exists(facts_file));
  Json facts = Json::parse(read_all(facts_file));
  int port = facts["port"];
  EXPECT_EQ(facts["baseUrl"], "https://127.0.0.1:" + std::to_string(port) + "/api");

  httplib::SSLClient c("127.0.0.1", port);
  c.set_ca_cert_path(facts["caCertificate"].get<std::string>().c_str());
  c.enable_server_certificate_verification(true);
  auto reg = c.Post("/api/auth/register", R"({"email":"p@example.com","password":"password-123"})", "application/json");
  ASSERT_TRUE(reg);
  EXPECT_EQ(reg->status, 201);
  EXPECT_TRUE(fs::exists(facts["mailLog"].get<std::string>()));
  EXPECT_EQ(c.Get("/__test/requests")->status, 404);  // no test control without the switch

  ::kill(pid, SIGTERM);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // WIFEXITED rules out death by the signal itself: the program has to handle SIGTERM and return
  // 0.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // Read only after the child has ended, when output it still held in a buffer has been written.
  EXPECT_NE(read_all(out).find("listening on https://127.0.0.1:" + std::to_string(port) + "/api"), std::string::npos);
}

TEST(CloudProgram, RefusesBadArguments) {
  // Each list has one fault: no state folder, no port, a port above 65535, an unknown switch.
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
           {"--port", "8787"}, {"--state", "/tmp/x"}, {"--state", "/tmp/x", "--port", "99999"},
           {"--state", "/tmp/x", "--port", "1", "--bogus"}}) {
    std::string cmd = KELVANE_BINARY_DIR "/bin/kelvane-cloud";
    for (const auto& a : args) cmd += " " + a;
    int status = std::system((cmd + " 2>/dev/null").c_str());
    // system() returns a wait status, so the exit code is extracted first. 2 stands for bad usage;
    // a taken port gives 1, and a shell that cannot find the program gives 127.
    EXPECT_EQ(WEXITSTATUS(status), 2) << cmd;
  }
}

}  // namespace
}  // namespace cloudtest
