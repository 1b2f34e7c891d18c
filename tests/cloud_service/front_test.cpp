// The front on its own, with handlers of the test's making.
#include <fcntl.h>
#include <sys/socket.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "front.h"
#include "raw_client.h"
#include "test_support.h"
#include "tls.h"

#include <gtest/gtest.h>

namespace cloudtest {
namespace {

TEST(Front, WhatAHandlerThrowsNeverReachesTheReply) {
  testsupport::TempDir tmp;
  auto tls = kelvane_cloud::ensure_tls(tmp.path());
  ASSERT_TRUE(tls) << tls.error();
  kelvane_cloud::Front front({.workers = 2});
  ASSERT_TRUE(front.load_certificate(tls->server_certificate, tls->server_key));
  front.Get("/throws", [](const httplib::Request&, httplib::Response&) {
    throw std::runtime_error("secret detail of the failure");
  });
  front.Get("/fine", [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
  auto port = front.bind(0);
  ASSERT_TRUE(port) << port.error();
  front.start();

  auto t = open_tls(*port);
  ASSERT_TRUE(t);
  ASSERT_TRUE(t->send("GET /throws HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\nGET /fine HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  auto failed = t->reply();
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.head.find("secret"), std::string::npos) << failed.head;
  EXPECT_EQ(failed.body.find("secret"), std::string::npos) << failed.body;
  EXPECT_NE(failed.body.find("INTERNAL"), std::string::npos) << failed.body;
  // The connection goes on with the next request.
  auto fine = t->reply();
  EXPECT_EQ(fine.status, 200);
  EXPECT_EQ(fine.body, "ok");
}

// Every head the front accepts reaches the processor with exactly the headers the front read, and
// a head the front cannot frame exactly is refused before any handler runs.
TEST(Front, TheProcessorSeesTheHeadersTheFrontRead) {
  testsupport::TempDir tmp;
  auto tls = kelvane_cloud::ensure_tls(tmp.path());
  ASSERT_TRUE(tls) << tls.error();
  kelvane_cloud::Front front({.workers = 2});
  ASSERT_TRUE(front.load_certificate(tls->server_certificate, tls->server_key));
  // The handler answers what the processor saw: the method, the target and each header in order.
  auto echo = [](const httplib::Request& req, httplib::Response& res) {
    std::string seen = req.method + " " + req.target + "\n";
    for (const auto& [name, value] : req.headers) {
      if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT") continue;
      seen += name + ": " + value + "\n";
    }
    res.set_content(seen, "text/plain");
  };
  front.Get(".*", echo);
  front.Post(".*", echo);
  auto port = front.bind(0);
  ASSERT_TRUE(port) << port.error();
  front.start();

  const std::string long_value(9000, 'v');
  struct Case {
    std::string head;  // the request line and headers, each line with its CRLF
    int refused;       // 0: accepted
  } cases[] = {
      {"GET / HTTP/1.1\r\nHost: a\r\n", 0},
      {"GET /x?y=1 HTTP/1.0\r\nHost: a\r\n", 0},
      {"GET / HTTP/1.1\r\nX-A: \t spaced  value \t\r\nX-Empty:\r\nX-Colon: a:b: c\r\n", 0},
      {"GET / HTTP/1.1\r\nX-Twice: 1\r\nx-twice: 2\r\nX-Twice: 3\r\n", 0},
      {"GET / HTTP/1.1\r\nX-Text: caf\xc3\xa9 \x80\xff\r\n", 0},
      {"GET / HTTP/1.1\r\nX-Pct: a%41%0d%0aContent-Encoding: gzip\r\nX-U: %u0041%2 %\r\nX-Plus: a+b\r\n", 0},
      {"GET / HTTP/1.1\r\nX-!#$%&'*+.^_`|~: token name\r\n", 0},
      {"GET / HTTP/1.1\r\nAuthorization: Bearer kv1.abc.def\r\nContent-Encoding: identity\r\n", 0},
      // A Range reaches no processor: the front answers it for files and ignores it elsewhere.
      {"GET / HTTP/1.1\r\nRange: bytes=0-1\r\nX-After: 1\r\n", 0},
      {"POST /p HTTP/1.1\r\nContent-Length: 0\r\nContent-Length: 0\r\n", 0},
      // A header hidden behind a bare LF or CR, or any other control byte.
      {"GET / HTTP/1.1\r\nX-A: a\nContent-Encoding: gzip\r\n", 400},
      {"GET / HTTP/1.1\r\nX-A: a\nRange: bytes=0-,0-\r\n", 400},
      {"GET / HTTP/1.1\r\nX-A: a\rContent-Length: 5\r\n", 400},
      {std::string("GET / HTTP/1.1\r\nX-A: a\0b\r\n", 27), 400},
      {"GET / HTTP/1.1\r\nX-A: a\x01 b\r\n", 400},
      {"GET / HTTP/1.1\r\nX-A: a\x7f\r\n", 400},
      {"GET / HTTP/1.1\r\nX-A\n: a\r\n", 400},
      {std::string("GET /a\0b HTTP/1.1\r\nHost: a\r\n", 29), 400},
      {"GET /a\nb HTTP/1.1\r\nHost: a\r\n", 400},
      {"GET\t/ HTTP/1.1\r\nHost: a\r\n", 400},
      // Request lines and headers that are not exactly what they seem.
      {"GET  / HTTP/1.1\r\nHost: a\r\n", 400},
      {"GET / x HTTP/1.1\r\nHost: a\r\n", 400},
      {"GET / HTTP/2.0\r\nHost: a\r\n", 400},
      {"G@T / HTTP/1.1\r\nHost: a\r\n", 400},
      {"GET / HTTP/1.1\r\n folded: a\r\n", 400},
      {"GET / HTTP/1.1\r\nX-A : b\r\n", 400},
      {"GET / HTTP/1.1\r\nX A: b\r\n", 400},
      {"GET / HTTP/1.1\r\n: b\r\n", 400},
      {"GET / HTTP/1.1\r\nno colon\r\n", 400},
      {"GET / HTTP/1.1\r\nREMOTE_ADDR: 10.0.0.1\r\n", 400},
      {"POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n", 400},
      {"POST / HTTP/1.1\r\nContent-Length: 1\r\nTransfer-Encoding: chunked\r\n", 400},
      {"POST / HTTP/1.1\r\nContent-Encoding: gzip\r\n", 415},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n", 501},
      // Longer than the processor reads.
      {"GET / HTTP/1.1\r\nX-Long: " + long_value + "\r\n", 431},
      {"GET /" + long_value + " HTTP/1.1\r\nHost: a\r\n", 414},
      // Counted as the processor reads them: the request line with its CRLF, and each header line
      // as the front writes it, every "%" of a value sent on as "%25". The longest of each passes.
      {"GET /" + std::string(8175, 'a') + " HTTP/1.1\r\nHost: a\r\n", 0},
      {"GET /" + std::string(8176, 'a') + " HTTP/1.1\r\nHost: a\r\n", 414},
      {"GET / HTTP/1.1\r\nX-P: " + std::string(2728, '%') + "\r\n", 0},
      {"GET / HTTP/1.1\r\nX-P: " + std::string(2729, '%') + "\r\n", 431},
      {"GET / HTTP/1.1\r\nX-P: " + std::string(8000, '%') + "\r\n", 431},
      {"GET / HTTP/1.1\r\nX-P:" + std::string(4000, ' ') + std::string(2728, '%') + "\r\n", 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.head.substr(0, 120));
    auto read = kelvane_cloud::read_head(k.head);
    ASSERT_EQ(read ? 0 : read.error(), k.refused);
    auto t = open_tls(*port);
    ASSERT_TRUE(t);
    ASSERT_TRUE(t->send(k.head + "Connection: close\r\n\r\n"));
    auto reply = t->reply();
    if (k.refused) {
      EXPECT_EQ(reply.status, k.refused) << reply.head.substr(0, 200);
      continue;
    }
    ASSERT_EQ(reply.status, 200) << reply.head << reply.body;
    // The processor keeps headers by name (case aside), those of one name in their order.
    httplib::Headers fields(read->fields.begin(), read->fields.end());
    fields.emplace("Connection", "close");
    if (read->length) fields.emplace("Content-Length", std::to_string(*read->length));
    std::string expected = std::string(read->method) + " " + std::string(read->target) + "\n";
    for (const auto& [name, value] : fields) expected += name + ": " + value + "\n";
    EXPECT_EQ(reply.body, expected);
  }
}

TEST(Front, RangesOfAFile) {
  struct Case {
    const char* range;
    std::uint64_t size;
    int status;
    std::uint64_t first, length;
  } cases[] = {
      {"", 10, 200, 0, 10},
      {"bytes=2-5", 10, 206, 2, 4},
      {"bytes=2-", 10, 206, 2, 8},
      {"bytes=-3", 10, 206, 7, 3},
      {"bytes=-30", 10, 206, 0, 10},
      {"bytes=9-9", 10, 206, 9, 1},
      {"bytes=5-1000000000000", 10, 206, 5, 5},  // clamped to the last byte
      {"BYTES=1-1", 10, 206, 1, 1},
      {"bytes=10-", 10, 416, 0, 0},  // starts past the end
      {"bytes=10-20", 10, 416, 0, 0},
      {"bytes=1000000000000-", 10, 416, 0, 0},
      {"bytes=-0", 10, 416, 0, 0},
      {"bytes=0-", 0, 416, 0, 0},
      {"bytes=-5", 0, 416, 0, 0},
      {"bytes=5-2", 10, 200, 0, 10},  // not a range: ignored
      {"bytes=0-1,4-5", 10, 200, 0, 10},
      {"bytes=a-b", 10, 200, 0, 10},
      {"bytes=-", 10, 200, 0, 10},
      {"items=0-1", 10, 200, 0, 10},
      {"bytes=99999999999999999999-", 10, 200, 0, 10},
  };
  for (const Case& k : cases) {
    auto span = kelvane_cloud::file_span(k.range, k.size);
    EXPECT_EQ(span.status, k.status) << k.range;
    if (span.status != 416) {
      EXPECT_EQ(span.first, k.first) << k.range;
      EXPECT_EQ(span.length, k.length) << k.range;
    }
  }
}

// A connection from 127.0.0.2 that sends its ClientHello and goes no further, as a flood that
// replays one would.
struct Hello {
  int fd = -1;
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;
  explicit Hello(int port) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in from{}, to{};
    from.sin_family = to.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(0x7f000002);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
      return;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    ctx = SSL_CTX_new(TLS_client_method());
    ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    SSL_connect(ssl);  // the ClientHello goes out; the answer is never read
  }
  ~Hello() {
    if (ssl) SSL_free(ssl);
    if (ctx) SSL_CTX_free(ctx);
    if (fd >= 0) ::close(fd);
  }
  bool sent() const { return ssl != nullptr; }
  // Whether the service has answered the ClientHello: bytes wait to be read (a connection the
  // service closed is not an answer).
  bool answered() const {
    char byte;
    return ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 1;
  }
};

// Connections from 127.0.0.2 are one client, every other one another.
std::string flood_or_owner(const sockaddr* a) {
  bool flood = a->sa_family == AF_INET && reinterpret_cast<const sockaddr_in*>(a)->sin_addr.s_addr == htonl(0x7f000002);
  return flood ? "flood" : "owner";
}

// Waits up to ten seconds until `done` holds.
template <typename F>
bool eventually(F done) {
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10); std::chrono::steady_clock::now() < until;) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return done();
}

// One client's handshakes are bounded, begun ones and their rate: its ClientHellos past either
// wait unanswered for their turn, and another client's connection is answered meanwhile.
TEST(Front, HandshakesOfOneClientWaitTheirTurn) {
  testsupport::TempDir tmp;
  auto tls = kelvane_cloud::ensure_tls(tmp.path());
  ASSERT_TRUE(tls) << tls.error();
  struct Case {
    const char* what;
    int per_s, burst, in_flight;
  } cases[] = {{"begun at once", 1000, 1000, 3}, {"a second", 10, 3, 1000}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    kelvane_cloud::Front front({.workers = 2,
                                .handshakes_per_s = k.per_s,
                                .handshake_burst = k.burst,
                                .handshakes_in_flight = k.in_flight,
                                .client_of = flood_or_owner});
    ASSERT_TRUE(front.load_certificate(tls->server_certificate, tls->server_key));
    front.Get("/me", [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
    auto port = front.bind(0);
    ASSERT_TRUE(port) << port.error();
    front.start();

    const auto start = std::chrono::steady_clock::now();
    std::vector<std::unique_ptr<Hello>> flood;
    for (int i = 0; i < 8; ++i) {
      flood.push_back(std::make_unique<Hello>(*port));
      ASSERT_TRUE(flood.back()->sent()) << "127.0.0.2 cannot be bound";
    }
    auto answered = [&] {
      std::size_t n = 0;
      for (const auto& h : flood) n += h->answered() ? 1 : 0;
      return n;
    };
    const std::size_t first = std::min(k.burst, k.in_flight);
    ASSERT_TRUE(eventually([&] { return answered() >= first; }));
    // The owner's new connection is answered while the flood's ClientHellos wait.
    auto owner = open_tls(*port);
    ASSERT_TRUE(owner);
    ASSERT_TRUE(owner->send("GET /me HTTP/1.1\r\nHost: a\r\n\r\n"));
    EXPECT_EQ(owner->reply().status, 200);
    EXPECT_LT(answered(), flood.size());
    if (k.in_flight < k.burst) {
      // Nothing more is begun until a handshake ends: here, until its client gives it up.
      // (On a loaded machine a begun handshake may give way to the owner's connection, which lets
      // one waiting ClientHello on: the flood never gets all its handshakes at once.)
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      EXPECT_LT(answered(), flood.size());
      for (auto& h : flood) {
        if (h->answered()) h.reset(new Hello(*port));  // replaced by a new one, which waits its turn
      }
      ASSERT_TRUE(eventually([&] { return answered() >= first; }));
    } else {
      // The rest come at the rate: the last no sooner than (8 - burst) / rate seconds after the first.
      ASSERT_TRUE(eventually([&] { return answered() == flood.size(); }));
      auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
      EXPECT_GE(took.count(), (8 - k.burst) * 1000 / k.per_s - 50);
    }
    front.shutdown();
  }
}

}  // namespace
}  // namespace cloudtest
