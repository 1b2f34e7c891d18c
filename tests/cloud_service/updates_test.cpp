// The update feed and its archives, the sound files, and the program's helper commands that
// `make run` uses (probe, settings).
#include <sys/wait.h>

#include <fstream>
#include <memory>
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
