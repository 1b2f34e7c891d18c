#include "helper/block_events.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include "helper/files.h"
#include "helper_test_support.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using helper::BlockedProcess;
using helper::BlockEvents;
using helper::BrowserTabID;
using std::chrono::system_clock;

struct Fixture {
  testsupport::TempDir dir;
  helpertest::FakePlatform fakes;
  std::unique_ptr<helper::Environment> env = fakes.environment();
  fs::path stats = dir.path() / "BlockStats.json";

  json::Value fileContents() const {
    auto text = helper::readFile(stats);
    if (!text) return nullptr;
    return json::parse_strict(*text).value_or(nullptr);
  }
};

system_clock::time_point at(long long seconds) { return system_clock::time_point(std::chrono::seconds(seconds)); }

TEST(BlockEvents, FirstTerminationCreatesTheStatsFileWithAnEmptyDomainsObject) {
  Fixture f;
  BlockEvents events(f.stats, *f.env);
  EXPECT_FALSE(fs::exists(f.stats));  // loading never writes
  events.recordTermination(BlockedProcess{"com.example.games", 41, at(100)}, true);
  json::Value doc = f.fileContents();
  ASSERT_TRUE(doc.is_object());
  EXPECT_EQ(doc.size(), 3u);
  EXPECT_EQ(doc["apps"], json::Value({{"com.example.games", 1}}));
  EXPECT_TRUE(doc["domains"].is_object());
  EXPECT_TRUE(doc["domains"].empty());
  EXPECT_DOUBLE_EQ(doc["updatedAtMs"].get<double>(), f.fakes.clock.wallMsFraction());
}

TEST(BlockEvents, EachLaunchCountsOnceHoweverOftenItIsTerminated) {
  Fixture f;
  BlockEvents events(f.stats, *f.env);
  const BlockedProcess launch{"com.example.games", 41, at(100)};
  for (int tick = 0; tick < 3; ++tick) {
    events.retainRunningProcesses({launch});
    events.recordTermination(launch, true);
  }
  EXPECT_EQ(events.apps().at("com.example.games"), 1);

  // The system reports no launch date for the same process: still the same launch.
  events.recordTermination(BlockedProcess{"com.example.games", 41, std::nullopt}, true);
  EXPECT_EQ(events.apps().at("com.example.games"), 1);

  // A refused termination counts nothing and changes nothing.
  events.recordTermination(BlockedProcess{"com.example.games", 42, at(200)}, false);
  EXPECT_EQ(events.apps().at("com.example.games"), 1);
  EXPECT_EQ(events.countedProcesses().count(42), 0u);

  // The process id reused by a new launch counts again, while the old launch is still listed.
  events.recordTermination(BlockedProcess{"com.example.games", 41, at(300)}, true);
  EXPECT_EQ(events.apps().at("com.example.games"), 2);

  // Once the counted launch is gone, a launch without a date under its id is new again.
  events.retainRunningProcesses({});
  events.recordTermination(BlockedProcess{"com.example.games", 41, std::nullopt}, true);
  EXPECT_EQ(events.apps().at("com.example.games"), 3);
  EXPECT_EQ(f.fileContents()["apps"]["com.example.games"], 3);
}

TEST(BlockEvents, RetainKeepsOnlyRunningLaunchesAndPrefersOneWithADate) {
  Fixture f;
  BlockEvents events(f.stats, *f.env);
  events.recordTermination(BlockedProcess{"a", 1, std::nullopt}, true);
  events.recordTermination(BlockedProcess{"b", 2, at(5)}, true);
  events.recordTermination(BlockedProcess{"c", 3, at(7)}, true);
  events.retainRunningProcesses({BlockedProcess{"a", 1, at(9)}, BlockedProcess{"b", 2, std::nullopt},
                                 BlockedProcess{"c", 3, at(8)}});
  ASSERT_EQ(events.countedProcesses().size(), 2u);
  EXPECT_EQ(events.countedProcesses().at(1).launchDate, at(9));
  EXPECT_EQ(events.countedProcesses().at(2).launchDate, at(5));
}

TEST(BlockEvents, SiteIsLowerCasedWithOneLeadingWwwRemoved) {
  struct Case {
    const char* host;
    const char* site;
  };
  const Case cases[] = {{"WWW.Example.COM", "example.com"}, {"example.com", "example.com"},
                        {"www3.example.com", "www3.example.com"}, {"www.www.x.test", "www.x.test"},
                        {"wwwx.test", "wwwx.test"}, {"news.www.example", "news.www.example"}};
  for (const auto& c : cases) EXPECT_EQ(helper::siteOfHost(c.host), c.site) << c.host;
}

struct WebFixture : Fixture {
  BlockEvents events{stats, *env};
  BrowserTabID tab{"com.google.Chrome", 500, "4711", "12"};
  int redirects = 0;
  bool redirectSucceeds = true;

  bool look(std::string_view host, bool blocked, double now) {
    return events.enforceWeb(tab, host, blocked, now, [this] {
      ++redirects;
      return redirectSucceeds;
    });
  }
};

TEST(BlockEvents, ARedirectIsRetriedAfterFiveSecondsAndCountedOncePerVisit) {
  WebFixture f;
  EXPECT_TRUE(f.look("WWW.Blocked.test", true, 100));
  EXPECT_EQ(f.redirects, 1);
  EXPECT_FALSE(f.look("blocked.test", true, 103));      // same site, 3 s later: wait
  EXPECT_FALSE(f.look("blocked.test", true, 104.999));  // still inside the retry interval
  EXPECT_EQ(f.redirects, 1);
  EXPECT_TRUE(f.look("blocked.test", true, 105));  // a retry, not a new visit
  EXPECT_EQ(f.redirects, 2);
  EXPECT_EQ(f.events.domains().at("blocked.test"), 1);
  EXPECT_EQ(f.fileContents()["domains"]["blocked.test"], 1);
}

TEST(BlockEvents, SameTabOnAFreeHostThenTheBlockedSiteIsTwoVisits) {
  WebFixture f;
  EXPECT_TRUE(f.look("blocked.test", true, 10));
  EXPECT_FALSE(f.look("free.test", false, 11));
  EXPECT_TRUE(f.events.pending().empty());
  EXPECT_TRUE(f.look("blocked.test", true, 12));  // at once: the earlier redirect was forgotten
  EXPECT_EQ(f.redirects, 2);
  EXPECT_EQ(f.events.domains().at("blocked.test"), 2);

  // Another blocked site in the same tab is a new visit too.
  EXPECT_TRUE(f.look("other.test", true, 13));
  EXPECT_EQ(f.events.domains().at("other.test"), 1);
  // A tab whose URL lost its host, or web blocking falling idle, ends the visit as well.
  f.events.clearWeb(f.tab);
  EXPECT_TRUE(f.look("other.test", true, 14));
  f.events.resetWeb();
  EXPECT_TRUE(f.look("other.test", true, 15));
  EXPECT_EQ(f.events.domains().at("other.test"), 3);
}

TEST(BlockEvents, APendingRedirectExpiresSixHundredSecondsAfterTheTabWasLastSeen) {
  WebFixture f;
  EXPECT_TRUE(f.look("blocked.test", true, 1000));
  // Seen again (and retried) at 1300: the visit is kept alive by being seen.
  EXPECT_TRUE(f.look("blocked.test", true, 1300));
  EXPECT_EQ(f.events.domains().at("blocked.test"), 1);

  // Another tab's look, 599.999 s after this tab was last seen, keeps the entry ...
  BrowserTabID other{"com.apple.Safari", 600, "1", "1"};
  f.events.enforceWeb(other, "free.test", false, 1899.999, [] { return true; });
  EXPECT_EQ(f.events.pending().count(f.tab), 1u);
  // ... and one at 600 s drops it though nothing else touched it.
  f.events.enforceWeb(other, "free.test", false, 1900, [] { return true; });
  EXPECT_EQ(f.events.pending().count(f.tab), 0u);
  EXPECT_TRUE(f.look("blocked.test", true, 1901));
  EXPECT_EQ(f.events.domains().at("blocked.test"), 2);
}

TEST(BlockEvents, FailedRedirectsAreRetriedWithoutDoubleCounting) {
  WebFixture f;
  f.redirectSucceeds = false;
  EXPECT_FALSE(f.look("blocked.test", true, 50));
  EXPECT_FALSE(f.look("blocked.test", true, 51));  // no entry after a failed first try: tried at once
  EXPECT_EQ(f.redirects, 2);
  EXPECT_FALSE(f.events.domains().count("blocked.test"));
  EXPECT_FALSE(fs::exists(f.stats));

  f.redirectSucceeds = true;
  EXPECT_TRUE(f.look("blocked.test", true, 52));
  f.redirectSucceeds = false;
  EXPECT_FALSE(f.look("blocked.test", true, 57));  // failed retry: sentAt stays at 52 ...
  EXPECT_FALSE(f.look("blocked.test", true, 58));  // ... so every later look retries
  EXPECT_EQ(f.redirects, 5);
  f.redirectSucceeds = true;
  EXPECT_TRUE(f.look("blocked.test", true, 59));
  EXPECT_EQ(f.events.domains().at("blocked.test"), 1);
}

TEST(BlockEvents, CountersReloadFromTheFileMapByMap) {
  struct Case {
    const char* text;
    std::map<std::string, std::int64_t> apps;
    std::map<std::string, std::int64_t> domains;
  };
  const Case cases[] = {
      {R"({"updatedAtMs":1,"apps":{"a":2},"domains":{"d":3.0}})", {{"a", 2}}, {{"d", 3}}},
      {R"({"apps":{"a":2.5},"domains":{"d":3}})", {}, {{"d", 3}}},
      {R"({"apps":{"a":2},"domains":{"d":"3"}})", {{"a", 2}}, {}},
      {R"({"apps":[],"domains":{"d":1e30}})", {}, {}},
      {R"([1,2])", {}, {}},
      {R"(not json)", {}, {}},
  };
  for (const auto& c : cases) {
    Fixture f;
    std::ofstream(f.stats) << c.text;
    BlockEvents events(f.stats, *f.env);
    EXPECT_EQ(events.apps(), c.apps) << c.text;
    EXPECT_EQ(events.domains(), c.domains) << c.text;
  }

  // Counting goes on from what was reloaded, and the other map is written back untouched.
  Fixture f;
  std::ofstream(f.stats) << R"({"apps":{"a":2},"domains":{"d":3}})";
  BlockEvents events(f.stats, *f.env);
  events.recordTermination(BlockedProcess{"a", 9, std::nullopt}, true);
  EXPECT_EQ(f.fileContents()["apps"]["a"], 3);
  EXPECT_EQ(f.fileContents()["domains"]["d"], 3);
}

TEST(BlockEvents, AFailedWriteIsLoggedAndTheCountersAreKeptForTheNextWrite) {
  Fixture f;
  fs::path stats = f.dir.path() / "gone" / "BlockStats.json";
  BlockEvents events(stats, *f.env);
  events.recordTermination(BlockedProcess{"a", 1, std::nullopt}, true);
  auto lines = f.fakes.log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("[kelvane-helper] could not persist block stats: ")) << lines[0];
  fs::create_directories(stats.parent_path());
  events.recordTermination(BlockedProcess{"b", 2, std::nullopt}, true);
  auto text = helper::readFile(stats);
  ASSERT_TRUE(text);
  auto doc = json::parse_strict(*text).value();
  EXPECT_EQ(doc["apps"], json::Value({{"a", 1}, {"b", 1}}));
}

}  // namespace
