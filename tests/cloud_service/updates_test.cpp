// The update feed and its archives, the sound files, and the program's helper commands that
// `make run` uses (probe, settings).
#include <sys/wait.h>

#include <fstream>

#include "cloud_fixture.h"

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
