// Requests against the service's HTTP layer from a hostile client: ranges over generated replies,
// bodies past their route's bound whatever the framing, encoded bodies, and bodies that come a
// byte at a time. Each attack is followed by a normal request, and the process's peak memory is
// compared with what it was before the attack.
#include <zlib.h>

#include <fstream>
#include <thread>
#include <vector>

#include "cloud_fixture.h"
#include "raw_client.h"

namespace cloudtest {
namespace {

// The process's peak resident memory in MiB.
long peak_mib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6)) / 1024;
  }
  return -1;
}

std::string gzip_of(std::size_t zeros) {
  z_stream z{};
  deflateInit2(&z, 9, Z_DEFLATED, 31, 9, Z_DEFAULT_STRATEGY);
  std::string in(1 << 20, ' '), out;
  char buf[65536];
  for (std::size_t left = zeros; left > 0 || z.avail_in > 0;) {
    std::size_t n = std::min(left, in.size());
    left -= n;
    z.next_in = reinterpret_cast<Bytef*>(in.data());
    z.avail_in = static_cast<uInt>(n);
    do {
      z.next_out = reinterpret_cast<Bytef*>(buf);
      z.avail_out = sizeof buf;
      deflate(&z, left == 0 ? Z_FINISH : Z_NO_FLUSH);
      out.append(buf, sizeof buf - z.avail_out);
    } while (z.avail_out == 0);
    if (left == 0) break;
  }
  deflateEnd(&z);
  return out;
}

class RequestsTest : public CloudTest {
 protected:
  std::string post_head(const std::string& path, const std::string& framing, const std::string& token = "") const {
    return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" +
           (token.empty() ? "" : "Authorization: Bearer " + token + "\r\n") + framing + "\r\n";
  }
  // A normal request still answers, on a connection of its own.
  void expect_answers(const std::string& token) const {
    Res me = api("GET", "/me", std::nullopt, token);
    EXPECT_EQ(me.status, 200) << me.raw;
  }
};

TEST_F(RequestsTest, GeneratedRepliesIgnoreRangesAndFilesTakeOne) {
  // A board big enough to show the bomb: more ideas than one account may post in a day.
  svc.reset();
  kelvane_cloud::Options options;
  options.limits.feedback_posts_per_day = 40;
  start(options);
  auto user = seed("board@example.com");
  for (int i = 0; i < 40; ++i) {
    ASSERT_EQ(api("POST", "/feedback", Json{{"title", "idea " + std::to_string(i)}, {"body", std::string(4900, 'x')}},
                  user.token)
                  .status,
              201);
  }
  Res whole = api("GET", "/feedback", std::nullopt, user.token);
  ASSERT_EQ(whole.status, 200);
  ASSERT_GT(whole.raw.size(), 190'000u);

  // A thousand ranges over the board would be a 200 MB multi-part reply built in memory.
  std::string ranges = "bytes=0-";
  for (int i = 1; i < 1000; ++i) ranges += ",0-";
  long before = peak_mib();
  for (const std::string& range : {ranges, std::string("bytes=0-9")}) {
    auto t = open_tls(svc->port());
    ASSERT_TRUE(t);
    ASSERT_TRUE(t->send("GET /api/feedback HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + user.token +
                        "\r\nRange: " + range + "\r\nConnection: close\r\n\r\n"));
    auto r = t->reply();
    EXPECT_EQ(r.status, 200) << range.substr(0, 20);
    EXPECT_TRUE(r.body == whole.raw) << r.body.size() << " bytes, not the board's " << whole.raw.size();
  }
  EXPECT_LT(peak_mib() - before, 40);
  expect_answers(user.token);

  // The sounds answer one range, and a list of them with the whole file.
  std::filesystem::path sounds = tmp.path() / "sounds";
  std::filesystem::create_directories(sounds);
  std::ofstream(sounds / "Rain.mp3") << "ID3-rain-and-more";
  svc.reset();
  options.sounds_dir = sounds;
  start(options);
  Res one = call("GET", "/Sounds/Rain.mp3", std::nullopt, "", {{"Range", "bytes=4-7"}});
  EXPECT_EQ(one.status, 206);
  EXPECT_EQ(one.raw, "rain");
  Res many = call("GET", "/Sounds/Rain.mp3", std::nullopt, "", {{"Range", "bytes=0-1,4-7"}});
  EXPECT_EQ(many.status, 200);
  EXPECT_EQ(many.raw, "ID3-rain-and-more");
}

TEST_F(RequestsTest, BodiesAreBoundedWhateverTheirFraming) {
  auto user = seed("poster@example.com");
  const std::string idea = Json{{"title", "Dark mode"}, {"body", "please"}}.dump();
  auto chunked = [](const std::string& body, std::size_t piece) {
    std::string out;
    for (std::size_t at = 0; at < body.size(); at += piece) {
      std::string part = body.substr(at, piece);
      char size[32];
      std::snprintf(size, sizeof size, "%zx;ext=1\r\n", part.size());
      out += size + part + "\r\n";
    }
    return out + "0\r\nX-Trailer: yes\r\n\r\n";
  };
  struct Case {
    const char* what;
    std::string request;
    int status;
    const char* code;  // of the JSON refusal, or nullptr
  };
  const std::string big(64 * 1024 + 1, ' ');
  const std::vector<Case> cases{
      {"chunked, within the bound", post_head("/api/feedback", "Transfer-Encoding: chunked\r\n", user.token) +
                                        chunked(idea, 3), 201, nullptr},
      {"announced past the bound", post_head("/api/feedback", "Content-Length: 65537\r\n", user.token) + big, 413,
       "PAYLOAD_TOO_LARGE"},
      {"chunked past the bound", post_head("/api/feedback", "Transfer-Encoding: chunked\r\n", user.token) +
                                     chunked(big, 4096), 413, "PAYLOAD_TOO_LARGE"},
      {"a larger route's bound", post_head("/api/sync/events/v2", "Content-Length: 65537\r\n", user.token) + big, 400,
       nullptr},
      {"gzip", post_head("/api/feedback", "Content-Encoding: gzip\r\nContent-Length: 20\r\n", user.token) +
                   gzip_of(1).substr(0, 20), 415, "UNSUPPORTED_MEDIA_TYPE"},
      {"both framings", post_head("/api/feedback", "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n", user.token) +
                            "0\r\n\r\n", 400, "BAD_REQUEST"},
      {"another coding", post_head("/api/feedback", "Transfer-Encoding: gzip, chunked\r\n", user.token) + "0\r\n\r\n",
       501, "NOT_IMPLEMENTED"},
      {"a bad chunk", post_head("/api/feedback", "Transfer-Encoding: chunked\r\n", user.token) + "zz\r\n", 400,
       "BAD_REQUEST"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto t = open_tls(svc->port());
    ASSERT_TRUE(t);
    ASSERT_TRUE(t->send(c.request));
    auto r = t->reply();
    EXPECT_EQ(r.status, c.status) << r.head << r.body;
    if (c.code) {
      EXPECT_EQ(Json::parse(r.body, nullptr, false).value("code", ""), c.code) << r.body;
      EXPECT_TRUE(t->closed_by_peer());
    }
  }

  // "Expect: 100-continue" is answered by the front before the body is sent.
  auto t = open_tls(svc->port());
  ASSERT_TRUE(t);
  ASSERT_TRUE(t->send(post_head("/api/feedback", "Expect: 100-continue\r\nContent-Length: " +
                                                    std::to_string(idea.size()) + "\r\n", user.token)));
  EXPECT_EQ(t->reply().status, 100);
  ASSERT_TRUE(t->send(idea));
  EXPECT_EQ(t->reply().status, 201);

  // Memory stays bounded against a 64 MiB chunked body and a gzip body that inflates to 64 MiB.
  long before = peak_mib();
  {
    auto flood = open_tls(svc->port());
    ASSERT_TRUE(flood);
    flood->send(post_head("/api/feedback", "Transfer-Encoding: chunked\r\n", user.token));
    std::string chunk = "10000\r\n" + std::string(0x10000, ' ') + "\r\n";
    for (int i = 0; i < 1024 && flood->send(chunk); ++i) {
    }
    flood->send("0\r\n\r\n");
  }
  {
    std::string bomb = gzip_of(64 << 20);
    auto flood = open_tls(svc->port());
    ASSERT_TRUE(flood);
    flood->send(post_head("/api/feedback",
                          "Content-Encoding: gzip\r\nContent-Length: " + std::to_string(bomb.size()) + "\r\n",
                          user.token) +
                bomb);
    EXPECT_EQ(flood->reply().status, 415);
  }
  EXPECT_LT(peak_mib() - before, 32);
  expect_answers(user.token);
}

TEST_F(RequestsTest, SlowBodiesHoldNoWorkerAndMeetTheRequestDeadline) {
  // Four workers, and a deadline longer than the test: only a front that hands a worker nothing
  // but whole requests lets the normal request through.
  svc.reset();
  kelvane_cloud::Options options;
  options.workers = 4;
  options.handshake_timeout_ms = options.request_timeout_ms = 60'000;
  start(options);
  auto user = seed("patient@example.com");
  std::vector<std::unique_ptr<Tls>> slow;
  for (const char* framing : {"Transfer-Encoding: chunked\r\n", "Expect: 100-continue\r\nContent-Length: 100\r\n",
                              "Content-Length: 100\r\n", "Content-Length: 2000000\r\n"}) {
    for (int i = 0; i < 4; ++i) {
      slow.push_back(open_tls(svc->port()));
      ASSERT_TRUE(slow.back());
      ASSERT_TRUE(slow.back()->send(post_head("/api/feedback", framing, user.token) + "1"));
    }
  }
  auto c = client();
  c->set_read_timeout(5, 0);
  auto me = c->Get("/api/me", {{"Authorization", "Bearer " + user.token}});
  ASSERT_TRUE(me) << httplib::to_string(me.error());
  EXPECT_EQ(me->status, 200);

  // The deadline runs from a request's first byte to its last: a body that keeps coming, a byte
  // at a time, is cut off all the same.
  svc.reset();
  options.handshake_timeout_ms = options.request_timeout_ms = 400;
  start(options);
  auto t = open_tls(svc->port());
  ASSERT_TRUE(t);
  ASSERT_TRUE(t->send(post_head("/api/feedback", "Transfer-Encoding: chunked\r\n")));
  auto started = std::chrono::steady_clock::now();
  bool cut = false;
  while (!cut && std::chrono::steady_clock::now() - started < std::chrono::seconds(5)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    cut = !t->send("1\r\nx\r\n");
    if (!cut) {
      pollfd p{t->fd, POLLIN, 0};
      cut = ::poll(&p, 1, 0) == 1 && t->closed_by_peer();
    }
  }
  EXPECT_TRUE(cut);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
}

}  // namespace
}  // namespace cloudtest
