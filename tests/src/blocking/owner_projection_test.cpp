/*
 * Pins down three functions of owner_projection: check_owners, which validates an owner list,
 * has_live_owner, which decides whether a configuration blocks anything at a given time, and
 * assign_projection, which stamps a configuration with an epoch and a generation. Two builders
 * supply a valid owner and a matching protocol-2 configuration, and the tests then alter the
 * detail under test. Stamping depends on state handed in by the caller: the previously stored
 * configuration, the epoch of the running process and a counter that is updated in place. An
 * unchanged projection keeps its generation, while a changed one takes the next value of the
 * counter.
 */
#include "blocking/owner_projection.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

namespace {

using blocking::BlockConfig;
using blocking::OwnerProjection;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// The defaults pass check_owners, so a test names just the argument it wants to vary. Leaving out
// resume means the owner has no break.
OwnerProjection owner(std::string id, double ends = 2000, std::optional<double> resume = std::nullopt,
                      std::string mode = "blocklist") {
  return OwnerProjection{.instanceId = std::move(id),
                         .kind = "manual",
                         .apps = {"com.example.Chat"},
                         .domains = {"example.com"},
                         .mode = std::move(mode),
                         .hard = false,
                         .endsAtMs = ends,
                         .resumeAtMs = resume};
}

// The top-level fields repeat those of the default owner. Epoch and generation are not set here,
// because the stamping tests fill them in or have assign_projection do it.
BlockConfig projection(std::vector<OwnerProjection> owners) {
  BlockConfig c;
  c.protocolVersion = 2;
  c.owners = std::move(owners);
  c.sessionId = "a";
  c.apps = {"com.example.Chat"};
  c.domains = {"example.com"};
  c.mode = "blocklist";
  c.endsAtMs = 2000;
  return c;
}

TEST(OwnerValidity, Table) {
  struct Case {
    const char* name;
    std::vector<OwnerProjection> owners;
    std::optional<std::string> error_part;  // none = valid
  };
  // Several pairs sit on either side of a limit: a break at 2000 with an end at 2000 passes while
  // 2000.5 fails, and an end of 0 without a break passes while -1 fails. Negative zero compares
  // equal to zero, so it does not count as negative. For the ids a, b, a the error names owner 2,
  // the repeat, and not the first occurrence.
  const Case cases[] = {
      {"no owners", {}, std::nullopt},
      {"one plain owner", {owner("a")}, std::nullopt},
      {"ids differing in case are distinct", {owner("a"), owner("A")}, std::nullopt},
      {"break ends exactly at the end", {owner("a", 2000, 2000)}, std::nullopt},
      {"negative zero break", {owner("a", 2000, -0.0)}, std::nullopt},
      {"negative end with a zero break", {owner("a", -0.0, 0.0)}, std::nullopt},
      {"allowlist", {owner("a", 2000, std::nullopt, "allowlist")}, std::nullopt},
      {"end at the epoch without a break", {owner("a", 0)}, std::nullopt},
      {"empty instanceId", {owner("")}, "owner 0: empty instanceId"},
      {"duplicate instanceId", {owner("a"), owner("b"), owner("a")}, "owner 2: duplicate instanceId"},
      {"end NaN", {owner("a", kNaN)}, "owner 0: endsAtMs is not finite"},
      {"end infinite", {owner("a"), owner("b", kInf)}, "owner 1: endsAtMs is not finite"},
      {"break NaN", {owner("a", 2000, kNaN)}, "owner 0: resumeAtMs is not finite"},
      {"break negative", {owner("a", 2000, -1)}, "owner 0: resumeAtMs is negative"},
      {"break after the end", {owner("a", 2000, 2000.5)}, "owner 0: resumeAtMs after endsAtMs"},
      {"end before 1970 without a break", {owner("a", -1)}, "owner 0: endsAtMs before 1970 without resumeAtMs"},
      {"mode in other case", {owner("a", 2000, std::nullopt, "Blocklist")}, "owner 0: mode"},
      {"mode empty", {owner("a", 2000, std::nullopt, "")}, "owner 0: mode"},
  };
  for (const auto& c : cases) {
    auto r = owner_projection::check_owners(c.owners);
    if (!c.error_part) {
      // The streamed operands are evaluated only when the expectation fails, so error() is not
      // read from a successful result.
      EXPECT_TRUE(r.has_value()) << c.name << ": " << r.error();
    } else {
      // ASSERT ends the test here, since the next line would otherwise read an error that does not
      // exist.
      ASSERT_FALSE(r.has_value()) << c.name;
      // Matching the beginning fixes the owner index and the reason but leaves the rest of the
      // message free to change.
      EXPECT_TRUE(r.error().starts_with(*c.error_part)) << c.name << ": " << r.error();
    }
  }
}

TEST(LiveOwner, Table) {
  const double now = 1000;
  // Builds a configuration that carries its targets at the top level and has no owners. With no
  // version given it is the single-owner form.
  auto single = [](std::optional<double> ends, std::vector<std::string> apps, std::vector<std::string> domains,
                   std::string mode, std::optional<std::uint32_t> version = std::nullopt) {
    BlockConfig c;
    c.protocolVersion = version;
    c.sessionId = "s";
    c.apps = std::move(apps);
    c.domains = std::move(domains);
    c.mode = std::move(mode);
    c.endsAtMs = ends;
    return c;
  };
  // An owner without apps or domains, to show that the mode alone decides whether it counts.
  auto bare = [](std::string id, double ends, std::string mode) {
    OwnerProjection o = owner(std::move(id), ends, std::nullopt, std::move(mode));
    o.apps.clear();
    o.domains.clear();
    return o;
  };
  BlockConfig no_owners = projection({});
  // An absent list and an empty list are separate inputs, and both must give false under protocol
  // 2.
  no_owners.owners.reset();
  // The top level of a protocol-2 configuration is not consulted.
  BlockConfig empty_owners = projection({});
  // Owners are not consulted outside protocol 2.
  BlockConfig v1_with_live_owner = single(500, {"x"}, {}, "blocklist", 1);
  // The top level ended at 500, before now = 1000, while this owner runs until 5000. A result of
  // true could therefore come only from reading the owner.
  v1_with_live_owner.owners = std::vector{owner("a", 5000)};

  // The end is exclusive: with now = 1000, an end of 1000 is over and 1001 is live. A blocklist
  // needs at least one app or domain to count, whereas an allowlist counts without targets. In the
  // protocol-2 rows the top level has targets and ends at 2000, so the rows expecting false also
  // show that it is not used as a fallback.
  const std::pair<const char*, std::pair<BlockConfig, bool>> cases[] = {
      {"protocol 2 without owners", {no_owners, false}},
      {"protocol 2 with no owner", {empty_owners, false}},
      {"owner ending exactly now", {projection({owner("a", now)}), false}},
      {"owner ending after now", {projection({owner("a", now + 1)}), true}},
      {"owner on a break still counts", {projection({owner("a", 5000, 4000)}), true}},
      {"allowlist owner without targets", {projection({bare("a", 5000, "allowlist")}), true}},
      {"blocklist owner without targets", {projection({bare("a", 5000, "blocklist")}), false}},
      {"ended owner then live one", {projection({owner("a", 10), owner("b", 5000)}), true}},
      {"owner with only domains", {projection({[&] { auto o = bare("a", 5000, "blocklist"); o.domains = {"x.org"}; return o; }()}), true}},
      {"single owner without an end", {single(std::nullopt, {"x"}, {}, "blocklist"), false}},
      {"single owner ending after now", {single(now + 1, {"x"}, {}, "blocklist"), true}},
      {"single owner ending now", {single(now, {"x"}, {"y"}, "blocklist"), false}},
      {"single owner allowlist without targets", {single(5000, {}, {}, "allowlist"), true}},
      {"single owner blocklist without targets", {single(5000, {}, {}, "blocklist"), false}},
      {"single owner with only domains", {single(5000, {}, {"x.org"}, "whatever"), true}},
      {"version 1 ignores owners", {v1_with_live_owner, false}},
      {"other version read like the single-owner form", {single(5000, {"x"}, {}, "blocklist", 3), true}},
  };
  for (const auto& [name, c] : cases) EXPECT_EQ(owner_projection::has_live_owner(c.first, now), c.second) << name;
}

TEST(AssignProjection, FirstStampAndOlderProcessFile) {
  const std::string epoch = "100-5000";
  BlockConfig c = projection({owner("a")});
  // Values already present in the incoming configuration must be overwritten, not adopted or
  // counted up from.
  c.epoch = "sent-by-page";
  c.generation = 77;
  std::uint64_t counter = 0;
  owner_projection::assign_projection(c, std::nullopt, epoch, counter);
  EXPECT_EQ(c.epoch, epoch);
  EXPECT_EQ(c.generation, 1u);
  EXPECT_EQ(counter, 1u);

  // A file of an earlier process holding the same projection with a high generation is not ours.
  BlockConfig old = projection({owner("a")});
  old.epoch = "99-4000";
  old.generation = 40;
  BlockConfig again = projection({owner("a")});
  // The counter starts at 0 again, as in a new process. The result of 1 shows that the 40 from the
  // other epoch is neither kept nor used to raise the counter.
  std::uint64_t fresh_counter = 0;
  owner_projection::assign_projection(again, old, epoch, fresh_counter);
  EXPECT_EQ(again.epoch, epoch);
  EXPECT_EQ(again.generation, 1u);
  EXPECT_EQ(fresh_counter, 1u);

  // A previous file without an epoch is never ours either.
  BlockConfig no_epoch = projection({owner("a")});
  no_epoch.generation = 1;
  BlockConfig third = projection({owner("a")});
  // The counter still stands at 1 from the call before, so the new generation is 2. Had the
  // previous file been accepted as ours, its generation 1 would have been kept.
  owner_projection::assign_projection(third, no_epoch, epoch, fresh_counter);
  EXPECT_EQ(third.generation, 2u);
}

TEST(AssignProjection, UnchangedProjectionKeepsItsPair) {
  const std::string epoch = "100-5000";
  // The first owner has a break, so optional times take part in the comparison for equality too.
  BlockConfig previous = projection({owner("a", 2000, 1500), owner("b")});
  previous.epoch = epoch;
  previous.generation = 9;

  struct Case {
    const char* name;
    std::uint64_t counter_before;
    std::optional<std::uint64_t> previous_generation;
    std::optional<std::uint64_t> want_generation;
    std::uint64_t want_counter;
  };
  // The counter ends up as the larger of its old value and the kept generation: 12 and 9 give 12,
  // 3 and 9 give 9. Without that raise, a later change would count from 3 and hand out 4, below a
  // generation already used in this epoch. With no generation to keep, 4 simply advances to 5.
  const Case cases[] = {
      {"counter ahead stays", 12, 9, 9, 12},
      {"counter behind is raised to the kept generation", 3, 9, 9, 9},
      {"a file without a generation gets the next one", 4, std::nullopt, 5, 5},
  };
  for (const auto& k : cases) {
    BlockConfig prev = previous;
    prev.generation = k.previous_generation;
    BlockConfig c = projection({owner("a", 2000, 1500), owner("b")});
    // The incoming epoch and generation differ from the stored ones on purpose. They must not make
    // an otherwise equal projection look changed.
    c.epoch = "page";
    c.generation = 1234;
    std::uint64_t counter = k.counter_before;
    owner_projection::assign_projection(c, prev, epoch, counter);
    EXPECT_EQ(c.epoch, epoch) << k.name;
    EXPECT_EQ(c.generation, k.want_generation) << k.name;
    EXPECT_EQ(counter, k.want_counter) << k.name;
  }

  // Times compare by value: negative zero equals zero.
  BlockConfig zero = projection({owner("a", 2000, 0.0)});
  zero.epoch = epoch;
  zero.generation = 5;
  BlockConfig neg_zero = projection({owner("a", 2000, -0.0)});
  std::uint64_t counter = 5;
  owner_projection::assign_projection(neg_zero, zero, epoch, counter);
  EXPECT_EQ(neg_zero.generation, 5u);
}

TEST(AssignProjection, AnyChangeGivesTheNextGeneration) {
  const std::string epoch = "100-5000";
  // Two different apps are needed at the top level and in the first owner, because the cases that
  // swap entries would otherwise change nothing.
  auto base = [] {
    BlockConfig c = projection({owner("a", 2000, 1500), owner("b")});
    c.apps = {"com.example.Chat", "com.example.Game"};
    (*c.owners)[0].apps = c.apps;
    return c;
  };
  // Every entry makes a single edit to a fresh copy of base(), so a failure points at the field
  // that the comparison misses. Order is significant for owners and apps: the same entries in
  // another sequence count as a change.
  const std::pair<const char*, std::function<void(BlockConfig&)>> changes[] = {
      {"hardLock", [](BlockConfig& c) { c.hardLock = true; }},
      {"adult", [](BlockConfig& c) { c.adult = true; }},
      {"owners order", [](BlockConfig& c) { std::swap((*c.owners)[0], (*c.owners)[1]); }},
      {"owner kind", [](BlockConfig& c) { (*c.owners)[1].kind = "run"; }},
      {"owner hard", [](BlockConfig& c) { (*c.owners)[0].hard = true; }},
      {"owner end", [](BlockConfig& c) { (*c.owners)[0].endsAtMs = 2001; }},
      {"owner break removed", [](BlockConfig& c) { (*c.owners)[0].resumeAtMs.reset(); }},
      {"owner break moved", [](BlockConfig& c) { (*c.owners)[0].resumeAtMs = 1600; }},
      {"owner id", [](BlockConfig& c) { (*c.owners)[1].instanceId = "B"; }},
      {"owner apps order", [](BlockConfig& c) { std::swap((*c.owners)[0].apps[0], (*c.owners)[0].apps[1]); }},
      {"owner apps added", [](BlockConfig& c) { (*c.owners)[1].apps.push_back("z"); }},
      {"owner domains", [](BlockConfig& c) { (*c.owners)[0].domains.clear(); }},
      {"owner mode", [](BlockConfig& c) { (*c.owners)[0].mode = "allowlist"; }},
      {"one owner fewer", [](BlockConfig& c) { c.owners->pop_back(); }},
      {"sessionId", [](BlockConfig& c) { c.sessionId = "b"; }},
      {"apps order", [](BlockConfig& c) { std::swap(c.apps[0], c.apps[1]); }},
      {"domains", [](BlockConfig& c) { c.domains.push_back("other.org"); }},
      {"mode", [](BlockConfig& c) { c.mode = "allowlist"; }},
      {"end removed", [](BlockConfig& c) { c.endsAtMs.reset(); }},
      {"end moved", [](BlockConfig& c) { c.endsAtMs = 2500; }},
  };
  for (const auto& [name, change] : changes) {
    BlockConfig previous = base();
    previous.epoch = epoch;
    previous.generation = 7;
    BlockConfig c = base();
    change(c);
    // The counter equals the stored generation, so a detected change gives 8 and an overlooked one
    // would leave 7.
    std::uint64_t counter = 7;
    owner_projection::assign_projection(c, previous, epoch, counter);
    EXPECT_EQ(c.generation, 8u) << name;
    EXPECT_EQ(c.epoch, epoch) << name;
    EXPECT_EQ(counter, 8u) << name;
  }

  // A previous single-owner file stamped with this epoch differs by its protocol version.
  BlockConfig single = base();
  single.protocolVersion.reset();
  single.epoch = epoch;
  single.generation = 3;
  BlockConfig c = base();
  std::uint64_t counter = 3;
  owner_projection::assign_projection(c, single, epoch, counter);
  EXPECT_EQ(c.generation, 4u);
}

TEST(AssignProjection, CounterSaturates) {
  BlockConfig c = projection({owner("a")});
  // One step below the maximum, so the first stamp reaches the limit exactly.
  std::uint64_t counter = kMax - 1;
  owner_projection::assign_projection(c, std::nullopt, "e", counter);
  EXPECT_EQ(c.generation, kMax);
  // This differs from c by its owner id and c now carries epoch "e", so a next generation is due.
  // Plain unsigned addition would wrap to 0 and make the newer projection look older; the counter
  // stays at the maximum instead.
  BlockConfig d = projection({owner("b")});
  owner_projection::assign_projection(d, c, "e", counter);
  EXPECT_EQ(d.generation, kMax);
  EXPECT_EQ(counter, kMax);
}

}  // namespace
