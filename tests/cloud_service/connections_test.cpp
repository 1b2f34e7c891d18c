// The service's connections: idle and slow clients hold no worker, waiting connections are
// closed at their deadline, connections are bounded per client and by the open-file limit without
// locking normal requests out, buffers of large requests go back, and the port is never shared.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/ssl.h>

#include <dirent.h>
#include <signal.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "cloud_fixture.h"
#include "raw_client.h"

namespace cloudtest {
namespace {

// The first bytes of a TLS ClientHello record header, and no more.
constexpr std::string_view kHalfHello("\x16\x03\x01\x02", 4);

constexpr std::string_view kHalfRequest = "GET /api/me HTTP/1.1\r\nHost: 127.0.0.1\r\n";
constexpr std::string_view kWholeRequest = "GET /api/me HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

class ConnectionsTest : public CloudTest {
 protected:
  // Each test starts its service with the limits it needs.
  void SetUp() override {
    // 500 sockets on each side of the loopback live in this one process.
    rlimit lim{};
    ::getrlimit(RLIMIT_NOFILE, &lim);
    lim.rlim_cur = std::min<rlim_t>(lim.rlim_max, 8192);
    ::setrlimit(RLIMIT_NOFILE, &lim);
  }
  static kelvane_cloud::Options limits(std::int64_t deadline_ms, int workers) {
    kelvane_cloud::Options o;
    o.handshake_timeout_ms = o.request_timeout_ms = o.idle_timeout_ms = deadline_ms;
    o.workers = workers;
    return o;
  }
  void TearDown() override {
    for (int fd : fds) ::close(fd);
  }
  std::vector<int> fds;
};

TEST_F(ConnectionsTest, IdleAndSlowConnectionsLeaveRequestsAnswered) {
  // Four workers and deadlines far beyond the client's patience: only connections that hold no
  // worker while they wait let the request through.
  start(limits(120'000, 4));
  auto user = seed("busy@example.com");

  // Kept-alive connections left idle after a request each.
  std::vector<std::unique_ptr<httplib::SSLClient>> kept;
  for (int i = 0; i < 8; ++i) {
    kept.push_back(client());
    kept.back()->set_keep_alive(true);
    auto r = kept.back()->Get("/api/me", {{"Authorization", "Bearer " + user.token}});
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200);
  }
  // Connections that never send a byte, send half a TLS hello, or half a request.
  for (int i = 0; i < 500; ++i) {
    int fd = open_raw(svc->port());
    ASSERT_GE(fd, 0) << "connection " << i;
    fds.push_back(fd);
  }
  for (int i = 0; i < 20; ++i) {
    int fd = open_raw(svc->port(), kHalfHello);
    ASSERT_GE(fd, 0);
    fds.push_back(fd);
  }
  std::vector<std::unique_ptr<Tls>> slow;
  for (int i = 0; i < 20; ++i) {
    slow.push_back(open_tls(svc->port()));
    ASSERT_TRUE(slow.back() && slow.back()->send(kHalfRequest));
  }

  auto c = client();
  c->set_connection_timeout(10, 0);
  c->set_read_timeout(10, 0);
  auto me = c->Get("/api/me", {{"Authorization", "Bearer " + user.token}});
  ASSERT_TRUE(me) << httplib::to_string(me.error());
  EXPECT_EQ(me->status, 200);

  // The parked kept-alive connections are served again on their next request.
  for (auto& k : kept) {
    auto r = k->Get("/api/devices", {{"Authorization", "Bearer " + user.token}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
  }
}

TEST_F(ConnectionsTest, WaitingConnectionsAreClosedAtTheirDeadline) {
  start(limits(200, 64));
  for (std::string_view sends : {std::string_view{}, kHalfHello}) {
    int fd = open_raw(svc->port(), sends);
    ASSERT_GE(fd, 0);
    fds.push_back(fd);
    EXPECT_TRUE(closed_by_peer(fd, 10'000)) << (sends.empty() ? "no byte" : "half a TLS hello");
  }
  struct Case {
    const char* what;
    std::string_view sends;
  };
  for (const Case& k : {Case{"TLS and no request", {}}, Case{"half a request", kHalfRequest},
                        Case{"kept alive after a request", kWholeRequest}}) {
    auto t = open_tls(svc->port());
    ASSERT_TRUE(t) << k.what;
    if (!k.sends.empty()) {
      ASSERT_TRUE(t->send(k.sends)) << k.what;
    }
    EXPECT_TRUE(t->closed_by_peer()) << k.what;
  }
}

TEST_F(ConnectionsTest, ASecondServiceOnATakenPortRefusesToStart) {
  start();
  kelvane_cloud::Options second;
  second.state_dir = tmp.path() / "second";
  second.port = svc->port();
  auto refused = kelvane_cloud::Service::start(second);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("already in use"), std::string::npos) << refused.error();

  // The program says so in one line and fails.
  std::filesystem::path err = tmp.path() / "err.txt";
  auto quoted = [](const std::filesystem::path& p) { return "'" + p.string() + "'"; };  // our own temp paths
  std::string cmd = quoted(KELVANE_BINARY_DIR "/bin/kelvane-cloud") + " --state " + quoted(tmp.path() / "third") +
                    " --port " + std::to_string(svc->port()) + " >/dev/null 2>" + quoted(err);
  int status = std::system(cmd.c_str());
  EXPECT_EQ(WEXITSTATUS(status), 1);
  std::ifstream in(err);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
  EXPECT_NE(text.find("127.0.0.1:" + std::to_string(svc->port()) + " is already in use"), std::string::npos) << text;
  // The first service still answers.
  EXPECT_EQ(api("GET", "/me").status, 401);
}


// Seconds of CPU a thread or process spent, from its stat file, open at `fd` (read again from the
// start each time, so that no descriptor is needed while this process has none to spare).
double cpu_seconds(int fd) {
  char buf[1024] = {};
  ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
  std::string text(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
  std::size_t paren = text.rfind(')');
  if (paren == std::string::npos) return -1;
  std::istringstream fields(text.substr(paren + 2));
  std::string f;
  long ticks = 0;
  for (int i = 3; i <= 15 && fields >> f; ++i) {
    if (i == 14 || i == 15) ticks += std::stol(f);  // utime, stime
  }
  return static_cast<double>(ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

double cpu_seconds(const std::string& stat_path) {
  int fd = ::open(stat_path.c_str(), O_RDONLY | O_CLOEXEC);
  double s = cpu_seconds(fd);
  ::close(fd);
  return s;
}

long status_kib(const std::string& status_path, const char* key) {
  std::ifstream in(status_path);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(key)) return std::stol(line.substr(std::strlen(key)));
  }
  return -1;
}

// The service's event thread in this process.
std::string event_thread_stat() {
  DIR* d = ::opendir("/proc/self/task");
  std::string found;
  while (dirent* e = d ? ::readdir(d) : nullptr) {
    std::string task = std::string("/proc/self/task/") + e->d_name;
    std::ifstream comm(task + "/comm");
    std::string name;
    if (std::getline(comm, name) && name == "cloud-events") found = task + "/stat";
  }
  if (d) ::closedir(d);
  return found;
}

// The real program in a child process (with the test control and a seeded account when `control`),
// at an open-file limit it cannot raise when `nofile` is set; killed at the end of the test.
struct Program {
  pid_t pid = -1;
  int port = 0;
  std::string ca;
  std::string token;  // of a seeded account

  Program(const std::filesystem::path& state, rlim_t nofile, bool control) {
    pid = ::fork();
    if (pid == 0) {
      if (nofile > 0) {
        rlimit lim{nofile, nofile};
        ::setrlimit(RLIMIT_NOFILE, &lim);
      }
      int quiet = ::open("/dev/null", O_WRONLY);
      ::dup2(quiet, 1);
      ::dup2(quiet, 2);
      ::execl(KELVANE_BINARY_DIR "/bin/kelvane-cloud", "kelvane-cloud", "--state", state.c_str(), "--port", "0",
              control ? "--test-control" : static_cast<char*>(nullptr), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    Json facts;
    for (int i = 0; i < 200 && pid > 0 && facts.is_null(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      std::ifstream in(state / "service.json");
      facts = Json::parse(in, nullptr, false);
      if (facts.is_discarded() || !facts.is_object()) facts = nullptr;
    }
    if (facts.is_null()) return;
    port = facts["port"];
    ca = facts["caCertificate"];
    if (!control) return;
    auto seeded = https()->Post("/__test/seed", R"({"users":[{"email":"me@example.com","password":"password-123"}]})",
                                "application/json");
    if (seeded && seeded->status == 200) token = Json::parse(seeded->body)["users"][0]["token"];
  }
  ~Program() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  std::unique_ptr<httplib::SSLClient> https() const {
    auto c = std::make_unique<httplib::SSLClient>("127.0.0.1", port);
    c->set_ca_cert_path(ca.c_str());
    c->enable_server_certificate_verification(true);
    c->set_read_timeout(5, 0);
    return c;
  }
  int me() const {
    httplib::Headers auth;
    if (!token.empty()) auth.emplace("Authorization", "Bearer " + token);
    auto r = https()->Get("/api/me", auth);
    return r ? r->status : 0;
  }
  std::string proc(const char* file) const { return "/proc/" + std::to_string(pid) + "/" + file; }
};

TEST_F(ConnectionsTest, ThousandsOfConnectionsAtADescriptorLimitOf1024) {
  // The program in a child whose open-file limit cannot be raised past 1,024.
  Program program(tmp.path() / "limited", 1024, true);
  ASSERT_FALSE(program.token.empty());
  const int port = program.port;
  for (int i = 0; i < 1100; ++i) {
    int fd = open_raw(port);
    ASSERT_GE(fd, 0) << "connection " << i;
    fds.push_back(fd);
  }
  // Past the cap each new connection takes an idle one's place: the service neither runs out of
  // descriptors (and spins on a failing accept) nor turns the normal request away.
  std::string stat = program.proc("stat");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  double cpu = cpu_seconds(stat);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_LT(cpu_seconds(stat) - cpu, 0.3);
  EXPECT_EQ(program.me(), 200);
  EXPECT_LT(status_kib(program.proc("status"), "VmHWM:"), 200 * 1024);
}

TEST_F(ConnectionsTest, AcceptingBacksOffWhileDescriptorsRunOut) {
  start();
  std::string events = event_thread_stat();
  ASSERT_FALSE(events.empty());
  int events_stat = ::open(events.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(events_stat, 0);
  // A child opens the connections once this process is out of descriptors.
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    char byte;
    if (::read(go[0], &byte, 1) == 1) {
      for (int i = 0; i < 50; ++i) open_raw(svc->port());
    }
    ::pause();
    ::_exit(0);
  }
  struct Reap {
    pid_t pid;
    ~Reap() {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  } reap{child};
  rlimit saved{};
  ::getrlimit(RLIMIT_NOFILE, &saved);
  int highest = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (dirent* e = ::readdir(d)) highest = std::max(highest, std::atoi(e->d_name));
    ::closedir(d);
  }
  rlimit tight = saved;
  tight.rlim_cur = static_cast<rlim_t>(highest + 8);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  // Every free descriptor below the limit is taken but two, which the service's accepts take.
  std::vector<int> fillers;
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fillers.push_back(fd);
  for (int i = 0; i < 2 && !fillers.empty(); ++i) {
    ::close(fillers.back());
    fillers.pop_back();
  }
  ASSERT_EQ(::write(go[1], "x", 1), 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  double cpu = cpu_seconds(events_stat);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  double spent = cpu_seconds(events_stat) - cpu;
  for (int fd : fillers) ::close(fd);
  ::close(events_stat);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  ::close(go[0]);
  ::close(go[1]);
  EXPECT_LT(spent, 0.3);
  EXPECT_EQ(api("GET", "/me").status, 401);  // accepting again once descriptors are back
}

TEST_F(ConnectionsTest, AClientPastItsShareGivesUpItsOwnIdleConnections) {
  kelvane_cloud::Options options = limits(60'000, 64);
  options.max_connections_per_client = 16;
  start(options);
  for (int i = 0; i < 40; ++i) {
    int fd = open_raw(svc->port());
    ASSERT_GE(fd, 0);
    fds.push_back(fd);
  }
  // The normal request comes from the same address and still gets a place.
  EXPECT_EQ(api("GET", "/me").status, 401);
  int closed = 0;
  for (int fd : fds) closed += closed_by_peer(fd, 100) ? 1 : 0;
  EXPECT_GE(closed, 40 - 16 + 1);
  EXPECT_FALSE(closed_by_peer(fds.back(), 0));  // the newest stay
}

// A TCP connection from the loopback address `source` that sends nothing; -1 when it cannot connect.
int open_from(int port, const char* source) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  ::inet_pton(AF_INET, source, &from.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  return fd;
}

TEST_F(ConnectionsTest, ManyLoopbackAddressesAreOneClient) {
  kelvane_cloud::Options options = limits(60'000, 64);
  options.max_connections_per_client = 64;
  start(options);
  auto user = seed("owner@example.com");
  // 480 idle connections from twelve addresses, forty each: far below the cap of any one address.
  for (int i = 0; i < 480; ++i) {
    std::string source = "127.0.0." + std::to_string(2 + i % 12);
    int fd = open_from(svc->port(), source.c_str());
    ASSERT_GE(fd, 0) << source;
    fds.push_back(fd);
  }
  // The owner's requests, from yet another loopback address, all find a place.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(api("GET", "/me", std::nullopt, user.token).status, 200) << i;
  int closed = 0;
  for (int fd : fds) closed += closed_by_peer(fd, 100) ? 1 : 0;
  EXPECT_GE(closed, 480 - 64);
  EXPECT_FALSE(closed_by_peer(fds.back(), 0));  // the newest stay
}

TEST_F(ConnectionsTest, ARequestInProgressNeverGivesWay) {
  kelvane_cloud::Options options = limits(60'000, 64);
  options.max_connections_per_client = 8;
  start(options);
  // Eight connections of one client, each halfway through a request.
  std::vector<std::unique_ptr<Tls>> halfway;
  for (int i = 0; i < 8; ++i) {
    halfway.push_back(open_tls(svc->port()));
    ASSERT_TRUE(halfway.back() && halfway.back()->send(kHalfRequest)) << i;
  }
  // Past the cap a new connection is closed at once: none of them gives way.
  int fd = open_raw(svc->port());
  ASSERT_GE(fd, 0);
  fds.push_back(fd);
  EXPECT_TRUE(closed_by_peer(fd, 10'000));
  for (auto& t : halfway) {
    ASSERT_TRUE(t->send("\r\n"));
    EXPECT_EQ(t->reply().status, 401);
  }
  // Now idle between requests (once the workers no longer wait a moment for a next request on
  // them), the longest-idle of them gives way to a new connection.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(api("GET", "/me").status, 401);
  int gave_way = 0;
  for (auto& t : halfway) {
    pollfd p{t->fd, POLLIN, 0};
    if (::poll(&p, 1, 200) == 1) gave_way += t->closed_by_peer() ? 1 : 0;  // a close_notify, then the end
  }
  EXPECT_EQ(gave_way, 1);
}

TEST_F(ConnectionsTest, BuffersOfLargeRequestsAreReleased) {
#if defined(__SANITIZE_THREAD__)
  // The plain test run measures what the program keeps: in `make tsan` the program is built for
  // the sanitizer too, whose shadow of every byte the program touched stays resident.
  GTEST_SKIP() << "resident memory under ThreadSanitizer counts the sanitizer's shadow";
#endif
  // Without the test control, whose request log keeps bodies.
  Program program(tmp.path() / "program", 0, false);
  ASSERT_GT(program.port, 0);
  const std::string body(500 * 1024, ' ');
  std::vector<std::unique_ptr<Tls>> kept;
  long before = status_kib(program.proc("status"), "VmRSS:");
  for (int i = 0; i < 200; ++i) {
    kept.push_back(open_tls(program.port));
    ASSERT_TRUE(kept.back());
    // No token: the body is read whole before the route refuses it.
    ASSERT_TRUE(kept.back()->send("POST /api/sync/events/v2 HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                  "Content-Type: application/json\r\nContent-Length: " +
                                  std::to_string(body.size()) + "\r\n\r\n" + body));
    ASSERT_EQ(kept.back()->reply().status, 401);
  }
  // The connections stay open, idle; what they sent (100 MB) is gone.
  EXPECT_LT(status_kib(program.proc("status"), "VmRSS:") - before, 30 * 1024);
  EXPECT_EQ(program.me(), 401);
}

TEST_F(ConnectionsTest, TheIPv6LoopbackPortIsTheServiceToo) {
  start();
  auto t = open_tls(svc->port(), true);
  ASSERT_TRUE(t) << "no service on [::1]:" << svc->port();
  ASSERT_TRUE(t->send(kWholeRequest));
  EXPECT_EQ(t->reply().status, 401);
  // No other program can listen there beside it.
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int yes = 1;
  ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &yes, sizeof yes);
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_port = htons(static_cast<std::uint16_t>(svc->port()));
  addr.sin6_addr = in6addr_loopback;
  EXPECT_NE(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_EQ(errno, EADDRINUSE);
  ::close(fd);
}

}  // namespace
}  // namespace cloudtest
