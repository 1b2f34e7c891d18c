// The service's connections: idle and slow clients hold no worker, waiting connections are
// closed at their deadline, and the port is never shared.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/ssl.h>

#include <fstream>
#include <vector>

#include "cloud_fixture.h"

namespace cloudtest {
namespace {

// A TCP connection to the service that sends `bytes` (maybe none) and then nothing.
int open_raw(int port, std::string_view bytes = {}) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  if (!bytes.empty() && ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size())) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Whether the service closes the connection within `ms`.
bool closed_by_peer(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, ms) != 1) return false;
  char byte;
  return ::recv(fd, &byte, 1, 0) <= 0;
}

// The first bytes of a TLS ClientHello record header, and no more.
constexpr std::string_view kHalfHello("\x16\x03\x01\x02", 4);

// A TLS connection (the certificate unchecked: only the service's timing is under test) whose
// reads give up after ten seconds.
struct Tls {
  int fd = -1;
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;
  ~Tls() {
    if (ssl) SSL_free(ssl);
    if (ctx) SSL_CTX_free(ctx);
    if (fd >= 0) ::close(fd);
  }
  bool send(std::string_view text) { return SSL_write(ssl, text.data(), static_cast<int>(text.size())) > 0; }
  // Reads until the service closes the connection (true) or nothing more comes for ten seconds.
  bool closed_by_peer() {
    char buf[4096];
    for (;;) {
      int r = SSL_read(ssl, buf, sizeof buf);
      if (r > 0) continue;
      return !(SSL_get_error(ssl, r) == SSL_ERROR_SYSCALL && (errno == EAGAIN || errno == EWOULDBLOCK));
    }
  }
};

std::unique_ptr<Tls> open_tls(int port) {
  auto t = std::make_unique<Tls>();
  t->fd = open_raw(port);
  if (t->fd < 0) return nullptr;
  timeval ten{10, 0};
  ::setsockopt(t->fd, SOL_SOCKET, SO_RCVTIMEO, &ten, sizeof ten);
  t->ctx = SSL_CTX_new(TLS_client_method());
  t->ssl = SSL_new(t->ctx);
  SSL_set_fd(t->ssl, t->fd);
  if (SSL_connect(t->ssl) != 1) return nullptr;
  return t;
}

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

}  // namespace
}  // namespace cloudtest
