// The enforcer's reload: which configurations are accepted, what a missing or broken file does,
// and the projection computed from the accepted one.
#include <gtest/gtest.h>

#include "enforcer_test_support.h"

namespace {

namespace fs = std::filesystem;
using helpertest::owner;
using helpertest::projection;
using helpertest::singleOwner;
using Strings = std::vector<std::string>;

// Owners made by the shared helper end at 1'900'000'000'000 by default, so they are active at this
// time unless a case gives its own end.
constexpr double kNow = 1'800'000'000'000.0;  // the fake wall clock

// The set is already ordered; copying it to a vector lets it be compared with a literal list
// written in order.
Strings sorted(const std::set<std::string>& s) { return {s.begin(), s.end()}; }

TEST(EnforcerProjection, NoFileBlocksNothingAndAcknowledgesNothing) {
  helpertest::EnforcerFixture f;
  auto& e = f.build();
  f.tick();
  EXPECT_EQ(e.mode(), "blocklist");
  EXPECT_TRUE(e.blockedApps().empty());
  EXPECT_TRUE(e.blockedDomains().empty());
  // Both flags hold, yet there is no configuration to report as applied.
  EXPECT_TRUE(e.projectionAppsVerified());
  EXPECT_TRUE(e.projectionWebVerified());
  EXPECT_FALSE(e.appliedProjection().has_value());
  EXPECT_FALSE(e.appliedEpoch().has_value());
}

TEST(EnforcerProjection, ConstructionLoadsTheFileBeforeTheFirstTick) {
  helpertest::EnforcerFixture f;
  // The domain is written with capitals and expected in lower case below, while application
  // identifiers are kept as written.
  f.writeConfig(projection("9-1", 3, {owner("a", {"com.example.games"}, {"Video.Test"})}));
  auto& e = f.build();
  EXPECT_EQ(sorted(e.blockedApps()), (Strings{"com.example.games"}));
  EXPECT_EQ(e.blockedDomains(), (Strings{"video.test"}));
}

// Generations within one epoch never go back; an equal generation and any new epoch are taken.
TEST(EnforcerProjection, StaleGenerationsOfTheSameEpochAreIgnored) {
  helpertest::EnforcerFixture f;
  auto& e = f.build();
  struct Step {
    std::string epoch;
    std::uint64_t generation;
    std::string app;       // the configuration's one blocked application
    std::string expected;  // the application in force afterwards
  };
  // The rows run in order against one enforcer. Generation 6 is below the accepted 7 and is
  // ignored, a second 7 replaces the first, and 8 is ignored after the maximum. A signed
  // comparison would see that maximum as -1 and wrongly take 8. The last row starts at 1 again and
  // passes because its epoch is new.
  const Step steps[] = {
      {"4242-1700000000000", 7, "gen7", "gen7"},
      {"4242-1700000000000", 6, "gen6", "gen7"},
      {"4242-1700000000000", 7, "gen7-again", "gen7-again"},
      {"4242-1700000000000", 18446744073709551615ULL, "max", "max"},
      {"4242-1700000000000", 8, "gen8", "max"},
      {"5151-1800000000000", 1, "new-epoch", "new-epoch"},
  };
  for (const auto& s : steps) {
    f.writeConfig(projection(s.epoch, s.generation, {owner("o", {s.app}, {})}));
    f.reload();
    EXPECT_EQ(sorted(e.blockedApps()), (Strings{s.expected})) << s.epoch << " gen " << s.generation;
  }
}

TEST(EnforcerProjection, AGenerationAfterASingleOwnerConfigurationIsAlwaysTaken) {
  helpertest::EnforcerFixture f;
  auto& e = f.build();
  f.writeConfig(projection("e", 9, {owner("o", {"first"}, {})}));
  f.reload();
  // The single-owner form has no generation. Once it is the accepted configuration, nothing is
  // left to compare with, so generation 1 of epoch "e" passes although 9 was accepted earlier.
  f.writeConfig(singleOwner({"single"}, {}, "blocklist"));
  f.reload();
  f.writeConfig(projection("e", 1, {owner("o", {"after"}, {})}));
  f.reload();
  EXPECT_EQ(sorted(e.blockedApps()), (Strings{"after"}));
}

// Each case replaces a good configuration with a bad one: the good one stays in force.
TEST(EnforcerProjection, RejectedFilesLeaveTheLastAcceptedConfigurationInForce) {
  // Generation 5 is newer than the accepted 1 of the same epoch "e", so these documents cannot be
  // refused as stale: the refusal must come from the defect of the case.
  auto withOwners = [](json::Value owners) { return projection("e", 5, std::move(owners)).dump(); };
  auto without = [](const char* key) {
    // Starts from a sound document and removes a single key, so that key alone explains the
    // refusal.
    json::Value v = projection("e", 5, {owner("o", {"bad"}, {})});
    v.erase(key);
    return v.dump();
  };
  auto ownerWith = [](const char* key, json::Value value) {
    json::Value o = owner("o", {"bad"}, {});
    if (value.is_null())
      o.erase(key);
    else
      o[key] = std::move(value);
    return o;
  };
  struct Case {
    const char* what;
    std::string text;
  };
  // The blocked application in these texts is "bad", so a file accepted by mistake would show in
  // blockedApps. The late resume lies 1 ms past the default end of 1'900'000'000'000, the smallest
  // whole step over that limit.
  const Case cases[] = {
      {"not JSON", "{\"protocolVersion\": 2,"},
      {"undecodable: generation negative", [] {
         json::Value v = projection("e", 5, {owner("o", {"bad"}, {})});
         v["generation"] = -1;
         return v.dump();
       }()},
      {"duplicate key", R"({"sessionId":"s","sessionId":"t","apps":["bad"],"domains":[],"mode":"blocklist","hardLock":false,"adult":false})"},
      {"protocol 3", [] {
         json::Value v = projection("e", 5, {owner("o", {"bad"}, {})});
         v["protocolVersion"] = 3;
         return v.dump();
       }()},
      {"no owners", without("owners")},
      {"no epoch", without("epoch")},
      {"no generation", without("generation")},
      {"shared instance id", withOwners({owner("o", {"bad"}, {}), owner("o", {}, {})})},
      {"empty instance id", withOwners({owner("", {"bad"}, {})})},
      {"mode in other case", withOwners({owner("o", {"bad"}, {}, "Allowlist")})},
      {"resume after end", withOwners({ownerWith("resumeAtMs", 1'900'000'000'001.0)})},
      {"negative resume", withOwners({ownerWith("resumeAtMs", -1.0)})},
      {"negative end without resume", withOwners({owner("o", {"bad"}, {}, "blocklist", -5.0)})},
  };
  for (const auto& c : cases) {
    // A new fixture for each case keeps an earlier file from influencing the next one.
    helpertest::EnforcerFixture f;
    f.writeConfig(projection("e", 1, {owner("good", {"com.example.good"}, {"good.test"})}));
    auto& e = f.build();
    f.writeText(c.text);
    f.reload();
    EXPECT_EQ(sorted(e.blockedApps()), (Strings{"com.example.good"})) << c.what;
    // The generation tells which file is in force: 1 is the good one, and 5 would mean that the
    // rejected one had replaced it.
    EXPECT_EQ(e.lastValidProjection()->generation, 1u) << c.what;
  }
}

TEST(EnforcerProjection, BoundaryOwnersAreValid) {
  struct Case {
    const char* what;
    json::Value owners;
  };
  json::Value negZero = owner("o", {"ok"}, {});
  // Negative zero compares equal to zero, so it does not count as a negative resume time, unlike
  // the -1.0 refused above.
  negZero["resumeAtMs"] = -0.0;
  // Resume and end are both 5, the last point at which the resume is not after the end. The owner
  // ended long before the fake clock's time, but that only makes it inactive, not invalid.
  json::Value resumeAtEnd = owner("o", {"ok"}, {}, "blocklist", 5.0);
  resumeAtEnd["resumeAtMs"] = 5.0;
  const Case cases[] = {
      {"no owners at all", json::Value::array()},
      {"negative zero resume", {negZero}},
      {"resume equal to end", {resumeAtEnd}},
      {"end zero without resume", {owner("o", {"ok"}, {}, "allowlist", 0.0)}},
  };
  for (const auto& c : cases) {
    helpertest::EnforcerFixture f;
    // Built with no file present, so generation 4 can only come from the file of this case.
    auto& e = f.build();
    f.writeConfig(projection("e", 4, c.owners));
    f.reload();
    ASSERT_TRUE(e.lastValidProjection().has_value()) << c.what;
    EXPECT_EQ(e.lastValidProjection()->generation, 4u) << c.what;
  }
}

TEST(EnforcerProjection, RemovingTheFileEndsTheProjectionButAnUnreadableOneDoesNot) {
  helpertest::EnforcerFixture f;
  f.writeConfig(projection("e", 1, {owner("o", {"com.example.games"}, {})}));
  auto& e = f.build();

  // Something that cannot be read as a file stands at the path: keep enforcing.
  f.removeConfig();
  // A directory makes the path exist while reading it as a file fails. That is kept apart from a
  // missing file, so the last accepted configuration remains.
  fs::create_directory(f.config);
  f.reload();
  EXPECT_EQ(sorted(e.blockedApps()), (Strings{"com.example.games"}));

  // Now nothing stands at the path, which ends the projection and drops the accepted
  // configuration.
  fs::remove(f.config);
  f.reload();
  EXPECT_TRUE(e.blockedApps().empty());
  EXPECT_FALSE(e.lastValidProjection().has_value());

  // A restarted projection after removal is accepted whatever its generation.
  f.writeConfig(projection("e", 0, {owner("o", {"com.example.again"}, {})}));
  // Generation 0 is below the earlier 1 of the same epoch. It passes because the removal left no
  // accepted generation to compare it with.
  f.reload();
  EXPECT_EQ(sorted(e.blockedApps()), (Strings{"com.example.again"}));
}

TEST(EnforcerProjection, ActiveOwnersDecideModeAppsAndDomains) {
  auto timed = [](std::string id, std::vector<std::string> apps, std::vector<std::string> domains, std::string mode,
                  double ends, std::optional<double> resume) {
    json::Value o = owner(std::move(id), std::move(apps), std::move(domains), std::move(mode), ends);
    // Without a break the key is left out altogether instead of being written as null.
    if (resume) o["resumeAtMs"] = *resume;
    return o;
  };
  struct Case {
    const char* what;
    json::Value owners;
    std::string mode;
    Strings apps;
    Strings domains;
  };
  // An owner counts while its end is later than now and its resume time, if it has one, is not
  // later than now. An end of kNow is therefore over, a resume at kNow blocks again, and a resume
  // at kNow + 1 does not block yet. The ended allowlist owner also shows that inactive owners have
  // no say in the mode.
  const Case cases[] = {
      {"two blocklist owners: union, domains lower-cased without duplicates",
       {timed("a", {"x", "y"}, {"A.test", "b.test"}, "blocklist", kNow + 1, std::nullopt),
        timed("b", {"y", "z"}, {"a.TEST", "c.test"}, "blocklist", kNow + 1, std::nullopt)},
       "blocklist",
       {"x", "y", "z"},
       {"a.test", "b.test", "c.test"}},
      {"one allowlist owner makes the whole projection allowlist",
       {timed("a", {"x"}, {"a.test"}, "blocklist", kNow + 1, std::nullopt),
        timed("b", {"y"}, {"b.test"}, "allowlist", kNow + 1, std::nullopt)},
       "allowlist",
       {"x", "y"},
       {"a.test", "b.test"}},
      {"an owner ending now is over", {timed("a", {"x"}, {"a.test"}, "allowlist", kNow, std::nullopt)}, "blocklist", {}, {}},
      {"an owner on a break until later blocks nothing",
       {timed("a", {"x"}, {"a.test"}, "blocklist", kNow + 10, kNow + 1)},
       "blocklist",
       {},
       {}},
      {"an owner resuming now blocks", {timed("a", {"x"}, {}, "blocklist", kNow + 10, kNow)}, "blocklist", {"x"}, {}},
  };
  for (const auto& c : cases) {
    helpertest::EnforcerFixture f;
    f.writeConfig(projection("e", 1, c.owners));
    auto& e = f.build();
    EXPECT_EQ(e.mode(), c.mode) << c.what;
    EXPECT_EQ(sorted(e.blockedApps()), c.apps) << c.what;
    Strings domains = e.blockedDomains();
    // Only the content matters here, not the order. Sorting keeps duplicates, so a domain listed
    // twice would still fail the comparison.
    std::sort(domains.begin(), domains.end());
    EXPECT_EQ(domains, c.domains) << c.what;
  }
}

TEST(EnforcerProjection, SingleOwnerFormKeepsItsModeAndListsAsWritten) {
  helpertest::EnforcerFixture f;
  // The capital B is deliberate: this form accepts the mode as written, while an owner with a mode
  // in another case makes a projection invalid.
  f.writeConfig(singleOwner({"com.example.games", "com.example.games"}, {"B.test", "b.test"}, "Blocklist"));
  auto& e = f.build();
  EXPECT_EQ(e.mode(), "Blocklist");
  EXPECT_EQ(sorted(e.blockedApps()), (Strings{"com.example.games"}));
  // Domains are lower-cased but not merged in this form, so both spellings remain as two equal
  // entries.
  EXPECT_EQ(e.blockedDomains(), (Strings{"b.test", "b.test"}));
  // A mode other than exactly "blocklist" blocks no application of the projection...
  EXPECT_FALSE(e.isAppBlocked("com.example.games"));
  // ...but its domains are blocked as a block list.
  EXPECT_TRUE(e.shouldBlockWeb("www.b.test"));
  // An allow list would block this host because it is not listed; the listed domain blocks its own
  // subdomain instead.
  EXPECT_FALSE(e.shouldBlockWeb("other.test"));
}

TEST(EnforcerProjection, AnEndedSingleOwnerConfigurationBlocksNothingButIsStillAcknowledged) {
  helpertest::EnforcerFixture f;
  // The end equals the current time, which already counts as over.
  f.writeConfig(singleOwner({"com.example.games"}, {"b.test"}, "blocklist", kNow));
  auto& e = f.build();
  f.tick();
  EXPECT_TRUE(e.blockedApps().empty());
  EXPECT_TRUE(e.blockedDomains().empty());
  // Ending does not withdraw acceptance: the configuration is reported as applied with nothing to
  // block. Epoch and generation stay empty because this form carries neither.
  ASSERT_TRUE(e.appliedProjection().has_value());
  EXPECT_FALSE(e.appliedEpoch().has_value());
  EXPECT_FALSE(e.appliedGeneration().has_value());
}

TEST(EnforcerProjection, OwnerEndsAreReevaluatedAtEachReload) {
  helpertest::EnforcerFixture f;
  f.writeConfig(projection("e", 1, {owner("o", {"x"}, {}, "blocklist", kNow + 1000)}));
  auto& e = f.build();
  EXPECT_EQ(sorted(e.blockedApps()), (Strings{"x"}));
  // Moves the clock to exactly the owner's end. The file is not rewritten, so only comparing the
  // end with the new time can change the result.
  f.fakes.clock.advanceMs(1000);
  f.reload();
  EXPECT_TRUE(e.blockedApps().empty());
  // Still the accepted configuration: it is acknowledged with its pair.
  f.tick();
  EXPECT_EQ(e.appliedGeneration(), 1u);
}

}  // namespace
