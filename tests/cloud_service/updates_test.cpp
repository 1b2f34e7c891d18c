// The update feed and its archives, the sound files, and the program's helper commands that
// `make run` uses (probe, settings).
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

#include "cloud_fixture.h"
#include "raw_client.h"

namespace cloudtest {
namespace {

namespace fs = std::filesystem;

class UpdatesTest : public CloudTest {
 protected:
  void publish(const std::string& version, const std::string& content, const std::string& target = "linux") {
    fs::path archive = tmp.path() / ("a-" + version), signature = tmp.path() / ("s-" + version);
    std::ofstream(archive) << content;
    std::ofstream(signature) << "untrusted comment: signature\nRWQ...\ntrusted comment: t\nabc\n";
    kelvane_cloud::PublishedUpdate u;
    u.target = target;
    u.version = version;
    u.notes = "Notes for " + version;
    u.archive = archive;
    u.signature = signature;
    auto r = kelvane_cloud::publish_update(state_dir(), u, now_ms);
    ASSERT_TRUE(r) << r.error();
  }

  // The path of the newest archive for the linux target.
  std::string archive_path() const {
    Res offer = api("GET", "/updates/linux/x86_64/stable/0.0.1");
    EXPECT_EQ(offer.status, 200);
    return offer.body.value("url", std::string()).substr(svc->origin().size());
  }
};

TEST_F(UpdatesTest, FeedOffersTheNewestHigherVersionOnly) {
  EXPECT_EQ(api("GET", "/updates/linux/x86_64/stable/0.2.16").status, 204);
  publish("0.2.17", "archive-17");
  publish("0.3.0-beta.2", "archive-beta");
  publish("0.3.0-beta.10", "archive-beta10");
  publish("9.9.9", "other target", "windows");
  struct Case {
    const char* current;
    int status;
    const char* offered;
  } cases[] = {{"0.2.16", 200, "0.3.0-beta.10"}, {"0.3.0-beta.2", 200, "0.3.0-beta.10"},
               {"0.3.0-beta.10", 204, nullptr},  {"0.3.0", 204, nullptr},
               {"1.0.0", 204, nullptr}};
  for (const Case& c : cases) {
    Res r = api("GET", std::string("/updates/linux/x86_64/stable/") + c.current);
    EXPECT_EQ(r.status, c.status) << c.current;
    if (c.offered) {
      EXPECT_EQ(r.body["version"], c.offered) << c.current;
    }
  }
  Res offer = api("GET", "/updates/linux/x86_64/stable/0.2.16");
  EXPECT_EQ(offer.body["notes"], "Notes for 0.3.0-beta.10");
  EXPECT_EQ(offer.body["pub_date"], "2027-01-15T08:00:00.000Z");
  EXPECT_EQ(offer.body["signature"], "dW50cnVzdGVkIGNvbW1lbnQ6IHNpZ25hdHVyZQpSV1EuLi4KdHJ1c3RlZCBjb21tZW50OiB0CmFiYwo=");
  std::string url = offer.body["url"];
  ASSERT_TRUE(url.starts_with(svc->origin() + "/api/updates/files/"));
  Res archive = call("GET", url.substr(svc->origin().size()));
  EXPECT_EQ(archive.status, 200);
  EXPECT_EQ(archive.raw, "archive-beta10");
  EXPECT_EQ(api("GET", "/updates/files/..%2Fcloud.db").status, 404);
  EXPECT_EQ(api("GET", "/updates/linux/x86_64/stable/01.2.3").status, 400);
}


// A header's value in a reply head, or "(none)".
std::string header_of(const std::string& head, const std::string& name) {
  std::size_t at = head.find("\r\n" + name + ": ");
  if (at == std::string::npos) return "(none)";
  at += name.size() + 4;
  return head.substr(at, head.find("\r\n", at) - at);
}

TEST_F(UpdatesTest, RangesOfAnArchiveAreClampedOrRefusedWithItsTrueSize) {
  publish("0.2.17", "0123456789");
  const std::string path = archive_path();
  struct Case {
    const char* range;
    int status;
    const char* content_range;
    const char* body;
  } cases[] = {
      {"bytes=4-", 206, "bytes 4-9/10", "456789"},
      {"bytes=8-100", 206, "bytes 8-9/10", "89"},  // a resume asking past the end gets what there is
      {"bytes=-4", 206, "bytes 6-9/10", "6789"},
      {"bytes=0-0", 206, "bytes 0-0/10", "0"},
      {"bytes=10-", 416, "bytes */10", nullptr},
      {"bytes=11-20", 416, "bytes */10", nullptr},
      {"bytes=18446744073709551615-", 200, "(none)", "0123456789"},  // not a number it reads: ignored
      {"bytes=0-1,5-6", 200, "(none)", "0123456789"},
  };
  for (const Case& k : cases) {
    auto t = open_tls(svc->port());
    ASSERT_TRUE(t);
    ASSERT_TRUE(t->send("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nRange: " + k.range + "\r\n\r\n"));
    auto r = t->reply();
    EXPECT_EQ(r.status, k.status) << k.range;
    EXPECT_EQ(header_of(r.head, "Content-Range"), k.content_range) << k.range;
    EXPECT_EQ(header_of(r.head, "Content-Length"), std::to_string(r.body.size())) << k.range;
    if (k.body) {
      EXPECT_EQ(r.body, k.body) << k.range;
    } else {
      EXPECT_NE(r.body.find("RANGE_NOT_SATISFIABLE"), std::string::npos) << r.body;
    }
    // The connection goes on after the reply.
    ASSERT_TRUE(t->send("GET /api/updates/linux/x86_64/stable/9.0.0 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    EXPECT_EQ(t->reply().status, 204) << k.range;
  }
}

TEST_F(UpdatesTest, SlowReadersOfAnArchiveHoldNoWorker) {
  // Sixteen workers and a write deadline far beyond the client's patience: readers that take
  // their time would hold every worker if a worker sent the file.
  svc.reset();
  kelvane_cloud::Options options;
  options.workers = 16;
  options.request_timeout_ms = 120'000;
  start(options);
  auto user = seed("owner@example.com");
  std::string archive(8 << 20, '\0');
  for (std::size_t i = 0; i < archive.size(); ++i) archive[i] = static_cast<char>('a' + (i * 7919) % 26);
  publish("0.2.17", archive);
  const std::string path = archive_path();

  // 64 readers ask for the archive and read nothing yet, through a receive window of 4 KiB.
  std::vector<std::unique_ptr<Tls>> readers;
  for (int i = 0; i < 64; ++i) {
    auto t = std::make_unique<Tls>();
    t->fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int small = 4096;
    ::setsockopt(t->fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(svc->port()));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(t->fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    timeval ten{10, 0};
    ::setsockopt(t->fd, SOL_SOCKET, SO_RCVTIMEO, &ten, sizeof ten);
    t->ctx = SSL_CTX_new(TLS_client_method());
    t->ssl = SSL_new(t->ctx);
    SSL_set_fd(t->ssl, t->fd);
    ASSERT_EQ(SSL_connect(t->ssl), 1);
    ASSERT_TRUE(t->send("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    readers.push_back(std::move(t));
  }
  // The owner's requests are answered beside them (the client gives up after 10 s).
  for (int i = 0; i < 5; ++i) EXPECT_EQ(api("GET", "/me", std::nullopt, user.token).status, 200) << i;
  // And every reader gets the whole archive in the end, all reading at once.
  std::vector<Tls::Reply> replies(readers.size());
  std::vector<std::thread> reading;
  for (std::size_t i = 0; i < readers.size(); ++i) {
    reading.emplace_back([&, i] { replies[i] = readers[i]->reply(); });
  }
  for (auto& r : reading) r.join();
  for (const auto& r : replies) {
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(r.body == archive) << r.body.size() << " bytes";
  }
}

// A TLS connection to the service whose receive buffer is `rcvbuf` bytes (0: the kernel's own).
std::unique_ptr<Tls> open_reader(int port, int rcvbuf) {
  // Set before the connection: the window the service may fill follows from it.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return nullptr;
  if (rcvbuf > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return nullptr;
  }
  return tls_over(fd);
}

// Reads what the service sends at about `bytes_per_s` (never ahead of it) until it has `total`
// bytes, the connection ends or `stop` is set; what it read.
std::string read_at(Tls& t, std::size_t bytes_per_s, std::size_t total, const std::atomic<bool>* stop = nullptr) {
  std::string got;
  char buf[4096];
  const auto start = std::chrono::steady_clock::now();
  while (got.size() < total && !(stop && *stop)) {
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count();
    auto allowed = static_cast<std::size_t>(static_cast<double>(bytes_per_s) * static_cast<double>(us) / 1e6);
    if (got.size() >= allowed) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      continue;
    }
    int r = SSL_read(t.ssl, buf, static_cast<int>(std::min(sizeof buf, allowed - got.size())));
    if (r <= 0) break;
    got.append(buf, static_cast<std::size_t>(r));
  }
  return got;
}

// The bytes waiting in the kernel to go out on each of the service's connections (sent and not
// yet acknowledged, or not yet sent), from /proc/net/tcp.
std::vector<std::uint64_t> send_queues(int port) {
  std::vector<std::uint64_t> out;
  std::ifstream f("/proc/net/tcp");
  std::string line;
  std::getline(f, line);
  while (std::getline(f, line)) {
    std::istringstream in(line);
    std::string slot, local, remote, state, queues;
    in >> slot >> local >> remote >> state >> queues;
    if (state != "01" || std::stoi(local.substr(local.find(':') + 1), nullptr, 16) != port) continue;
    out.push_back(std::stoull(queues.substr(0, queues.find(':')), nullptr, 16));
  }
  return out;
}

std::string archive_of(std::size_t size) {
  std::string archive(size, '\0');
  for (std::size_t i = 0; i < archive.size(); ++i) archive[i] = static_cast<char>('a' + (i * 7919) % 26);
  return archive;
}

// A reader is measured by what it takes, not by whether the socket has room: one that keeps
// taking more than the least a second gets the whole file, however long that takes, and one that
// takes less is cut.
TEST_F(UpdatesTest, AReaderThatKeepsTakingItsShareGetsTheWholeFile) {
  // The service's window (5 s) made 1 s, and the least a reader must take 100 KiB a second, so
  // that a 4 MiB file (more than the kernel would buffer of it, were the send buffer not bounded)
  // takes 20 s rather than minutes: a reader at twice the least, and one at a fifth of it beside.
  svc.reset();
  kelvane_cloud::Options options;
  options.request_timeout_ms = 1000;
  options.file_min_bytes_per_s = 100 * 1024;
  start(options);
  const std::string archive = archive_of(4 << 20);
  publish("0.2.17", archive);
  const std::string path = archive_path();
  struct Reader {
    std::size_t bytes_per_s;
    std::unique_ptr<Tls> tls;
    std::string got;
  } readers[] = {{200 * 1024, nullptr, {}}, {20 * 1024, nullptr, {}}};
  for (Reader& r : readers) {
    r.tls = open_reader(svc->port(), 0);
    ASSERT_TRUE(r.tls);
    ASSERT_TRUE(r.tls->send("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"));
  }
  std::vector<std::thread> reading;
  for (Reader& r : readers) reading.emplace_back([&r] { r.got = read_at(*r.tls, r.bytes_per_s, std::size_t{1} << 30); });
  for (auto& t : reading) t.join();
  const std::string& whole = readers[0].got;
  std::size_t end = whole.find("\r\n\r\n");
  ASSERT_NE(end, std::string::npos);
  EXPECT_TRUE(whole.substr(end + 4) == archive) << whole.size() - end - 4 << " of " << archive.size() << " bytes";
  // The slower one is closed at the end of a window, long before it would have the file.
  EXPECT_LT(readers[1].got.size(), archive.size() / 2);
}

// However many readers hold a file reply, the kernel keeps at most the send buffer of each.
TEST_F(UpdatesTest, SlowReadersKeepTheirSocketBuffersWithinTheBound) {
  publish("0.2.17", archive_of(8 << 20));
  const std::string path = archive_path();
  constexpr int kReaders = 16;
  std::vector<std::unique_ptr<Tls>> readers;
  for (int i = 0; i < kReaders; ++i) {
    readers.push_back(open_reader(svc->port(), 256 * 1024));
    ASSERT_TRUE(readers.back());
    ASSERT_TRUE(readers.back()->send("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  }
  // Each reads at 64 KiB a second (above the least) while the send queues are sampled.
  std::atomic<bool> stop{false};
  std::vector<std::thread> reading;
  for (auto& r : readers) reading.emplace_back([&] { read_at(*r, 64 * 1024, std::size_t{1} << 30, &stop); });
  std::uint64_t largest = 0, total = 0;
  std::size_t seen = 0;
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2); std::chrono::steady_clock::now() < until;) {
    auto queues = send_queues(svc->port());
    std::uint64_t sum = 0;
    for (std::uint64_t q : queues) {
      largest = std::max(largest, q);
      sum += q;
    }
    total = std::max(total, sum);
    seen = std::max(seen, queues.size());
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  stop = true;
  for (auto& t : reading) t.join();
  EXPECT_GE(seen, static_cast<std::size_t>(kReaders));
  // The bound README.md states per reader: the send buffer the kernel keeps for the 32 KiB asked
  // (64 KiB) and the one segment it may fill past it (at most 64 KiB).
  constexpr std::uint64_t kBound = 128 * 1024;
  EXPECT_LE(largest, kBound);
  EXPECT_LE(total, kReaders * kBound);
  EXPECT_GT(largest, 0u);
}

TEST_F(UpdatesTest, PublishRefusesWhatIsNotAnUpdate) {
  kelvane_cloud::PublishedUpdate u;
  u.version = "1.0";
  u.archive = tmp.path() / "missing";
  u.signature = tmp.path() / "missing";
  EXPECT_FALSE(kelvane_cloud::publish_update(state_dir(), u, now_ms));
  u.version = "1.0.0";
  std::ofstream(tmp.path() / "sig") << "not a signature";
  u.signature = tmp.path() / "sig";
  EXPECT_FALSE(kelvane_cloud::publish_update(state_dir(), u, now_ms));
  u.target = "../x";
  EXPECT_FALSE(kelvane_cloud::publish_update(state_dir(), u, now_ms));
}

TEST_F(UpdatesTest, SoundsAreServedFromTheirFolderOnly) {
  fs::path sounds = tmp.path() / "sounds";
  fs::create_directories(sounds / "1 - Coffee Shops");
  std::ofstream(sounds / "1 - Coffee Shops" / "Athens.mp3") << "ID3-fake";
  std::ofstream(tmp.path() / "secret.txt") << "secret";
  svc.reset();
  kelvane_cloud::Options options;
  options.sounds_dir = sounds;
  start(options);
  Res track = call("GET", "/Sounds/1%20-%20Coffee%20Shops/Athens.mp3");
  EXPECT_EQ(track.status, 200);
  EXPECT_EQ(track.raw, "ID3-fake");
  EXPECT_EQ(track.content_type, "audio/mpeg");
  EXPECT_EQ(call("GET", "/Sounds/../secret.txt").status, 404);
  EXPECT_EQ(call("GET", "/Sounds/%2E%2E/secret.txt").status, 404);
  EXPECT_EQ(call("GET", "/Sounds/nothing.mp3").body["code"], "NOT_FOUND");
}

// Everything the service sends on a connection until it closes it.
std::string read_to_close(Tls& t) {
  std::string got;
  char buf[16384];
  for (int r; (r = SSL_read(t.ssl, buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(r));
  return got;
}

TEST_F(UpdatesTest, HeadOfAnArchiveOrASoundIsItsGetWithoutTheBody) {
  fs::path sounds = tmp.path() / "sounds";
  fs::create_directories(sounds);
  std::ofstream(sounds / "Rain.mp3") << "ID3-rain";
  svc.reset();
  kelvane_cloud::Options options;
  options.sounds_dir = sounds;
  start(options);
  publish("0.2.17", "0123456789");
  const std::string archive = archive_path();
  struct Case {
    std::string target;
    const char* range;
    int status;
    const char* length;
    const char* content_range;
  } cases[] = {
      {archive, nullptr, 200, "10", "(none)"},
      {archive, "bytes=4-", 206, "6", "bytes 4-9/10"},
      {archive, "bytes=10-", 416, nullptr, "bytes */10"},
      {"/Sounds/Rain.mp3", nullptr, 200, "8", "(none)"},
      {"/api/updates/files/linux-x86_64-9.9.9.tar.gz", nullptr, 404, nullptr, "(none)"},
      {"/Sounds/Snow.mp3", nullptr, 404, nullptr, "(none)"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.target + " " + (k.range ? k.range : ""));
    // The reply to a GET, for its head.
    std::string range = k.range ? std::string("Range: ") + k.range + "\r\n" : "";
    auto get = open_tls(svc->port());
    ASSERT_TRUE(get && get->send("GET " + k.target + " HTTP/1.1\r\nHost: a\r\n" + range + "Connection: close\r\n\r\n"));
    std::string whole = read_to_close(*get);
    std::size_t end = whole.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos) << whole;
    auto head_t = open_tls(svc->port());
    ASSERT_TRUE(head_t &&
                head_t->send("HEAD " + k.target + " HTTP/1.1\r\nHost: a\r\n" + range + "Connection: close\r\n\r\n"));
    std::string head = read_to_close(*head_t);
    EXPECT_EQ(std::atoi(head.c_str() + 9), k.status) << head;
    // The head alone, the GET's (its Date aside), and nothing after it.
    ASSERT_TRUE(head.ends_with("\r\n\r\n")) << head;
    EXPECT_EQ(head.find("\r\n\r\n"), head.size() - 4) << head;
    EXPECT_EQ(header_of(head, "Content-Length"), header_of(whole.substr(0, end + 2), "Content-Length"));
    if (k.length) {
      EXPECT_EQ(header_of(head, "Content-Length"), k.length);
    }
    EXPECT_EQ(header_of(head, "Content-Range"), k.content_range);
    EXPECT_EQ(head.substr(0, head.find("\r\n")), whole.substr(0, whole.find("\r\n")));
  }
}

int run(const std::string& args) {
  int status = std::system((std::string(KELVANE_BINARY_DIR "/bin/kelvane-cloud ") + args + " >/dev/null 2>&1").c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(UpdatesTest, ProbeTellsThisServiceFromNothing) {
  std::string ca = svc->ca_certificate().string();
  EXPECT_EQ(run("probe --port " + std::to_string(svc->port()) + " --ca '" + ca + "'"), 0);
  int port = svc->port();
  svc.reset();
  EXPECT_EQ(run("probe --port " + std::to_string(port) + " --ca '" + ca + "'"), 1);
}

TEST(CloudSettings, AddsOnlyMissingKeysAndLeavesBadFilesAlone) {
  testsupport::TempDir tmp;
  fs::path file = tmp.path() / "support" / "Settings.json";
  ASSERT_EQ(run("settings '" + file.string() + "' cloudBaseUrl=https://127.0.0.1:8787/api soundHost=https://h"), 0);
  EXPECT_EQ(Json::parse(std::ifstream(file)),
            (Json{{"cloudBaseUrl", "https://127.0.0.1:8787/api"}, {"soundHost", "https://h"}}));
  std::ofstream(file) << R"({"webDomain": "example.org", "cloudBaseUrl": "https://mine/api"})";
  ASSERT_EQ(run("settings '" + file.string() + "' cloudBaseUrl=https://other/api cloudRootCertificate=/ca.pem"), 0);
  Json kept = Json::parse(std::ifstream(file));
  EXPECT_EQ(kept, (Json{{"webDomain", "example.org"}, {"cloudBaseUrl", "https://mine/api"},
                        {"cloudRootCertificate", "/ca.pem"}}));
  std::ofstream(file) << "[1, 2";
  EXPECT_EQ(run("settings '" + file.string() + "' a=b"), 1);
  std::ifstream in(file);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), "[1, 2");
}

}  // namespace
}  // namespace cloudtest
