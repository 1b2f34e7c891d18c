/*
 * These tests run apply_block, stop_blocking and the status readers against a fake helper whose
 * clock, heartbeat and files the test controls. An apply checks the account, then the room, then
 * the helper, and only then validates and writes the projection. Its reply pairs the epoch and
 * generation requested in the file with those a fresh heartbeat acknowledges. A protocol-2 apply
 * therefore needs a heartbeat set beforehand, and one renewed after the clock moves far enough.
 * The tests after the fixture's own read the status straight from files they write themselves.
 */
#include <gtest/gtest.h>

#include <latch>
#include <mutex>
#include <sys/stat.h>
#include <thread>

#include "blocking/blocking.h"
#include "fake_helper.h"
#include "store/log.h"

namespace fs = std::filesystem;

namespace {

using blocking::BlockConfig;
using blocking::BlockingStatus;
using blocking::OwnerProjection;
using testsupport::kHelperPid;
using testsupport::kNowMs;

const std::string kHelperText = "Update or enable the blocking helper before starting this session.";
const std::string kRoomText = "Finish the study room before starting another focus.";
// This matches process_ only while its first stamp is taken before the test moves the clock, since
// the epoch keeps the reading from that moment.
const std::string kEpoch = "4242-" + std::to_string(kNowMs);

// The default end lies 600'000 ms after the helper clock's start. There are no domains, so status
// replies for these owners count zero of them.
OwnerProjection owner(std::string id, std::vector<std::string> apps, double ends = kNowMs + 600'000) {
  return OwnerProjection{.instanceId = std::move(id),
                         .kind = "manual",
                         .apps = std::move(apps),
                         .domains = {},
                         .mode = "blocklist",
                         .hard = false,
                         .endsAtMs = ends,
                         .resumeAtMs = std::nullopt};
}

// The top-level end stays unset, so whether such a configuration is live depends on its owners
// alone.
BlockConfig projection(std::vector<OwnerProjection> owners) {
  BlockConfig c;
  c.protocolVersion = 2;
  c.sessionId = owners.empty() ? "adult-baseline" : owners.front().instanceId;
  for (const auto& o : owners) c.apps.insert(c.apps.end(), o.apps.begin(), o.apps.end());
  c.mode = "blocklist";
  c.owners = std::move(owners);
  return c;
}

// With no protocol version, the pair below belongs to the caller and must come back unchanged. An
// absent end means the block has no end.
BlockConfig single_owner(std::optional<double> ends) {
  BlockConfig c;
  c.sessionId = "legacy";
  c.apps = {"com.example.Chat"};
  c.domains = {"news.example.com", "video.example.com"};
  c.mode = "blocklist";
  c.epoch = "page-epoch";
  c.generation = 9;
  c.endsAtMs = ends;
  return c;
}

// Zero stands for a file that cannot be examined. A file replaced by rename gets a different inode
// even when its bytes are the same.
ino_t inode_of(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

// The calling thread must not own the mutex itself, because try_lock on a std::mutex already held
// by the same thread is undefined.
bool held(std::mutex& m) {
  if (!m.try_lock()) return true;
  m.unlock();
  return false;
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The desktop side of one process against a fake helper: its own projection state, blocker lock and
// account hooks, and a helper heartbeat the test keeps fresh or lets go stale.
class ApplyBlockTest : public ::testing::Test {
 protected:
  // The helper comes first because the process takes its clock and the path below comes from it.
  testsupport::FakeHelper helper_;
  blocking::Projection process_{4242, helper_.clock};
  std::mutex blocker_lock_;
  // Atomic because the account test raises it on one thread while the command reads it on another.
  std::atomic<std::uint64_t> account_generation_{0};
  std::optional<std::string> signed_in_;
  bool room_reserves_ = false;
  int reserved_asked_ = 0;
  fs::path config_file_ = helper_.file("BlockConfig.json");

  // The hooks refer to the fixture's mutex and members, so they must not outlive it. In return, a
  // test can change signed_in_ or room_reserves_ between applies and the next call sees the new
  // value.
  blocking::RoomHooks hooks() {
    return blocking::RoomHooks{
        .blocker_lock = blocker_lock_,
        .account_generation = [this] { return account_generation_.load(); },
        .current_account = [this]() -> std::expected<std::string, std::string> {
          // When an owner is expected, apply_block answers account_changed instead of passing this
          // message on, as the first refusal case shows.
          if (!signed_in_) return std::unexpected(std::string("Sign in to focus with friends."));
          return *signed_in_;
        },
        .local_room_reserved =
            [this] {
              // Counting the calls lets a test tell "not asked" from "asked and answered no".
              ++reserved_asked_;
              return room_reserves_;
            },
    };
  }

  std::expected<BlockingStatus, std::string> apply(BlockConfig c, std::optional<std::string> expected = {}) {
    return blocking::apply_block(hooks(), std::move(c), expected, process_, helper_.machine());
  }
  static std::string outcome(const std::expected<BlockingStatus, std::string>& r) {
    return r ? "written" : r.error();
  }
};

// Several cases carry more than one fault, so the expected text shows which check runs first. The
// second has the wrong account, a reserved room and a stale helper, and must report the account.
TEST_F(ApplyBlockTest, RefusalsComeInOrderAndReleaseTheBlockerLock) {
  struct Case {
    std::string name;
    std::optional<std::string> signed_in;
    std::optional<std::string> expected_owner;
    bool room_reserves;
    bool helper_fresh;
    bool helper_understands_owners;
    BlockConfig config;
    std::string want;
  };
  // Two owners sharing an instanceId are invalid, but that shows only once the helper check has
  // passed; with a stale helper the same value gets the helper text.
  BlockConfig invalid = projection({owner("m", {"a"}), owner("m", {"b"})});
  // Its only app would be dropped when written, yet the owner still counts as live for the room
  // check.
  BlockConfig self_only = projection({owner("m", {"in.kelvane.desktop"})});
  // An owner ending exactly at kNowMs has already ended, so a reserved room does not stop it from
  // being written. Account names are compared with case, so "U1" is not "u1".
  const Case cases[] = {
      {"expected owner while nobody is signed in", {}, "u1", false, true, true, projection({owner("m", {"a"})}),
       "account_changed"},
      {"expected owner is someone else", "u2", "u1", true, false, true, projection({owner("m", {"a"})}),
       "account_changed"},
      {"expected owner differs only in case", "U1", "u1", false, true, true, projection({owner("m", {"a"})}),
       "account_changed"},
      {"room reserves the blocker, helper stale", "u1", "u1", true, false, true, projection({owner("m", {"a"})}),
       kRoomText},
      {"room reserves the blocker; the live owner is the program itself", {}, {}, true, true, true, self_only,
       kRoomText},
      {"room reserves the blocker, nothing live", {}, {}, true, true, true, projection({}), "written"},
      {"room reserves the blocker, owner ended", {}, {}, true, true, true, projection({owner("m", {"a"}, kNowMs)}),
       "written"},
      {"helper stale, invalid owner", {}, {}, false, false, true, invalid, kHelperText},
      {"helper fresh without owner projections", {}, {}, false, true, false, projection({owner("m", {"a"})}),
       kHelperText},
      {"helper fresh, invalid owner", {}, {}, false, true, true, invalid, "invalid owner projection"},
      {"single-owner form needs no helper", {}, {}, false, false, false, single_owner(kNowMs + 1000), "written"},
      {"expected owner signed in", "u1", "u1", false, true, true, projection({owner("m", {"a"})}), "written"},
  };
  for (const auto& c : cases) {
    // Clears what an earlier "written" case left, so the existence check below speaks for this
    // case alone. Removing a missing file is not an error.
    fs::remove(config_file_);
    signed_in_ = c.signed_in;
    room_reserves_ = c.room_reserves;
    // An age of 10 counts as fresh and 8000 as stale.
    if (c.helper_fresh)
      helper_.heartbeat(10, kHelperPid, {}, {}, c.helper_understands_owners);
    else
      helper_.heartbeat(8000);
    auto r = apply(c.config, c.expected_owner);
    EXPECT_EQ(outcome(r), c.want) << c.name;
    EXPECT_EQ(fs::exists(config_file_), c.want == "written") << c.name;
    EXPECT_FALSE(held(blocker_lock_)) << c.name << ": the blocker lock was kept";
  }
}

TEST_F(ApplyBlockTest, RoomIsAskedOnlyAboutALiveOwner) {
  helper_.heartbeat(0);
  room_reserves_ = true;
  ASSERT_TRUE(apply(projection({})).has_value());
  // An empty owners list has nobody live, so the reservation hook is not even called.
  EXPECT_EQ(reserved_asked_, 0);
  ASSERT_FALSE(apply(projection({owner("m", {"a"})})).has_value());
  EXPECT_EQ(reserved_asked_, 1);
}

// apply_block reads the account generation before it waits for the blocker lock and compares it
// again once it has the lock. The test holds the lock, lets the first read happen, raises the
// generation and then lets the command continue.
TEST_F(ApplyBlockTest, AccountChangeWhileWaitingForTheBlockerLock) {
  helper_.heartbeat(0);
  // The signed-in name stays "u1" throughout, so comparing names would notice nothing; the
  // generation alone must cause the refusal, with or without an expected owner.
  for (const std::optional<std::string>& expected : {std::optional<std::string>{}, std::optional<std::string>{"u1"}}) {
    signed_in_ = "u1";
    std::latch generation_read(1);
    blocking::RoomHooks h = hooks();
    h.account_generation = [&, first = true]() mutable {
      const auto g = account_generation_.load();
      // The hook is called more than once, but the latch may be counted down only once, since
      // going below zero is undefined. The flag lets only the first call through.
      if (std::exchange(first, false)) generation_read.count_down();
      return g;
    };
    // Taken before the thread starts, so the command cannot pass the lock until the generation has
    // changed.
    std::unique_lock room_busy(blocker_lock_);  // a room is arming
    // Starting from an error with its own text means a command that never stored a result cannot
    // pass for the expected refusal.
    std::expected<BlockingStatus, std::string> result = std::unexpected(std::string("not run"));
    std::thread command([&] {
      result = blocking::apply_block(h, projection({owner("m", {"a"})}), expected, process_, helper_.machine());
    });
    // Raising the generation before this wait ends could let the command read the new value first,
    // and it would then see no change.
    generation_read.wait();
    ++account_generation_;  // another account signs in meanwhile
    room_busy.unlock();
    // The join must come before result is read, and before the latch and hooks used by the thread
    // go out of scope.
    command.join();
    EXPECT_EQ(outcome(result), "account_changed");
    EXPECT_FALSE(fs::exists(config_file_));
    EXPECT_FALSE(held(blocker_lock_));
  }
}

TEST_F(ApplyBlockTest, ReplyCarriesTheRequestedAndTheAcknowledgedPair) {
  helper_.heartbeat(0);
  auto first = apply(projection({owner("m", {"com.example.Chat", "in.kelvane.desktop"})}));
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_EQ(first->requestedEpoch, kEpoch);
  EXPECT_EQ(first->requestedGeneration, 1u);
  EXPECT_EQ(first->appliedEpoch, std::nullopt) << "the helper has acknowledged nothing yet";
  EXPECT_TRUE(first->active);
  EXPECT_TRUE(first->supported);
  EXPECT_EQ(first->helperVersion, "1.4.2");
  EXPECT_EQ(first->appsCount, 1u) << "the program's own identifier is not counted";
  // The generation in the reply is the one in the file, which is what the helper will later
  // acknowledge.
  EXPECT_EQ(blocking::read_config_file(config_file_)->generation, 1u);

  // The helper enforces it and says so; the page's next identical apply sees the pair match.
  helper_.clock.advanceMs(1000);
  helper_.heartbeat(0, kHelperPid, kEpoch, 1);
  auto again = apply(projection({owner("m", {"com.example.Chat", "in.kelvane.desktop"})}));
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_EQ(again->appliedEpoch, again->requestedEpoch);
  EXPECT_EQ(again->appliedGeneration, again->requestedGeneration);
  EXPECT_EQ(again->requestedGeneration, 1u);
  // The whole text is compared, so field names, their order and the number format are all fixed
  // here. The epoch is spliced in twice because raw string literals cannot contain a variable.
  EXPECT_EQ(json::dump_compact(again->to_json()),
            R"({"active":true,"platform":"macos","supported":true,"appsCount":1,"domainsCount":0,)"
            R"("sessionId":"m","helperVersion":"1.4.2","ownerProjectionV2":true,"appliedEpoch":")" +
                kEpoch + R"(","appliedGeneration":1,"requestedEpoch":")" + kEpoch +
                R"(","requestedGeneration":1})");
}

TEST_F(ApplyBlockTest, UnchangedProjectionIsNeitherRewrittenNorLogged) {
  testsupport::TempDir logs;
  ASSERT_TRUE(klog::init({.dir = logs.path(), .console = false}).has_value());
  helper_.heartbeat(0);
  const BlockConfig c = projection({owner("m", {"a"})});
  auto first = apply(c);
  ASSERT_TRUE(first.has_value()) << first.error();
  const ino_t written = inode_of(config_file_);
  const std::string bytes = slurp(config_file_);
  // Each round moves the clock a second and renews the heartbeat, so the only thing left unchanged
  // is the projection itself.
  for (int second = 0; second < 3; ++second) {
    helper_.clock.advanceMs(1000);
    helper_.heartbeat(0);
    auto again = apply(c);
    ASSERT_TRUE(again.has_value()) << again.error();
    EXPECT_EQ(again->requestedGeneration, first->requestedGeneration);
    EXPECT_EQ(again->requestedEpoch, first->requestedEpoch);
  }
  EXPECT_EQ(inode_of(config_file_), written) << "the file was replaced";
  EXPECT_EQ(slurp(config_file_), bytes);

  // Stopping forgets nothing but the file: the same projection then gets the next generation.
  ASSERT_TRUE(blocking::stop_blocking(process_).has_value());
  EXPECT_FALSE(fs::exists(config_file_));
  ASSERT_TRUE(blocking::stop_blocking(process_).has_value()) << "a second stop finds nothing and succeeds";
  auto after_stop = apply(c);
  ASSERT_TRUE(after_stop.has_value()) << after_stop.error();
  EXPECT_EQ(after_stop->requestedEpoch, first->requestedEpoch);
  EXPECT_EQ(after_stop->requestedGeneration, 2u);

  // Flushed before reading so that the lines logged so far are in the file being counted.
  klog::flush();
  const std::string log = slurp(logs.path() / klog::kSecondFileName);
  klog::shutdown();
  auto count = [&](std::string_view needle) {
    std::size_t n = 0;
    for (auto at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1)) ++n;
    return n;
  };
  // Two lines for five applies: the first one and the one after the stop. The three repeats in
  // between add none.
  EXPECT_EQ(count("apply_block: session=m apps=1 domains=0 mode=blocklist hardLock=false -> "), 2u);
  // Two stops but one line, because the second found no file to clear.
  EXPECT_EQ(count("stop_blocking: cleared " + config_file_.string()), 1u);
}

// No heartbeat is set at all, so this form also passes without a running helper.
TEST_F(ApplyBlockTest, SingleOwnerFormKeepsItsPairAndCreatesNoEpoch) {
  auto r = apply(single_owner(std::nullopt));
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->requestedEpoch, "page-epoch");
  EXPECT_EQ(r->requestedGeneration, 9u);
  EXPECT_TRUE(r->active) << "no end";
  auto guard = process_.lock();
  ASSERT_TRUE(guard.has_value());
  EXPECT_FALSE(guard->epoch_if_created().has_value());
}

TEST_F(ApplyBlockTest, PoisonedProjectionLockRefusesApplyAndStop) {
  helper_.heartbeat(0);
  try {
    auto guard = process_.lock();
    // The guard is released by the unwinding, which poisons the projection lock for every later
    // holder.
    throw std::runtime_error("a holder stopped half-way");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(outcome(apply(projection({owner("m", {"a"})}))), "projection lock poisoned");
  // The blocker lock is a separate mutex and must come free even when the projection lock refuses.
  EXPECT_FALSE(held(blocker_lock_));
  auto stop = blocking::stop_blocking(process_);
  ASSERT_FALSE(stop.has_value());
  EXPECT_EQ(stop.error(), "projection lock poisoned");
}

TEST_F(ApplyBlockTest, StopErrors) {
  {
    // The inner block limits the missing HOME to the first check; the second needs the directory
    // to be found again.
    testsupport::ScopedEnv no_home("HOME", std::nullopt);
    auto r = blocking::stop_blocking(process_);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "HOME is not set");
  }
  fs::create_directories(config_file_ / "inside");  // something in the file's place that unlink refuses
  auto r = blocking::stop_blocking(process_);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "cannot remove config: Is a directory");
}

// --- status of the file as it is -----------------------------------------------------------

TEST(ConfigActive, Table) {
  // An owners list decides alone when present, and the top-level end is used only without one. An
  // end must lie strictly after now, so now + 1 is active and now is not.
  const double now = kNowMs;
  struct Case {
    std::string name;
    BlockConfig config;
    bool active;
  };
  // The end is still one millisecond ahead, and the resume time set next must not make the owner
  // count as inactive.
  BlockConfig ended_but_on_break = projection({owner("a", {}, now + 1)});
  (*ended_but_on_break.owners)[0].resumeAtMs = now + 1;
  BlockConfig no_owners = projection({});
  no_owners.owners.reset();
  no_owners.endsAtMs = now - 1;
  const Case cases[] = {
      {"owner ending after now, no targets, on a break", ended_but_on_break, true},
      {"owner ending exactly now", projection({owner("a", {"x"}, now)}), false},
      {"empty owners list", projection({}), false},
      {"protocol 2 without owners falls back to the top-level end", no_owners, false},
      {"single owner without end", single_owner(std::nullopt), true},
      {"single owner ending later", single_owner(now + 1), true},
      {"single owner ended", single_owner(now), false},
  };
  for (const auto& c : cases) EXPECT_EQ(blocking::config_active(c.config, now), c.active) << c.name;
}

TEST(BlockingStatusRead, FromTheFileAndTheHelper) {
  testsupport::FakeHelper helper;
  // No file, no heartbeat, no helper process.
  EXPECT_EQ(blocking::blocking_status(helper.machine()), BlockingStatus{});
  // Absent values are written as null and not left out, so a reader finds the same fields every
  // time.
  EXPECT_EQ(json::dump_compact(BlockingStatus{}.to_json()),
            R"({"active":false,"platform":"macos","supported":false,"appsCount":0,"domainsCount":0,)"
            R"("sessionId":null,"helperVersion":null,"ownerProjectionV2":false,"appliedEpoch":null,)"
            R"("appliedGeneration":null,"requestedEpoch":null,"requestedGeneration":null})");

  // A protocol-2 file whose owners have all ended, and a stale heartbeat that claims the pair while
  // a helper process still runs: supported, but nothing acknowledged.
  BlockConfig ended = projection({owner("m", {"a", "b"}, kNowMs - 1)});
  // Set only at the top level while the owner has no domains, so the domain count of 1 expected
  // below must come from the top-level list.
  ended.domains = {"x.example"};
  ended.epoch = "1-2";
  ended.generation = 5;
  // Writing the text directly skips the stamping, which is how the file can carry the chosen pair
  // "1-2" and 5.
  helper.write("BlockConfig.json", blocking::config_to_text(ended).value());
  helper.heartbeat(8000, kHelperPid, "1-2", 5);
  helper.helper_process_named = true;
  // Fields not named here keep their defaults, so the comparison also proves that the helper
  // version and the acknowledged pair are empty.
  BlockingStatus want{.active = false,
                      .supported = true,
                      .appsCount = 2,
                      .domainsCount = 1,
                      .sessionId = "m",
                      .requestedEpoch = "1-2",
                      .requestedGeneration = 5};
  EXPECT_EQ(blocking::blocking_status(helper.machine()), want);

  // Fresh, the same heartbeat counts.
  helper.heartbeat(0, kHelperPid, "1-2", 5);
  want.helperVersion = "1.4.2";
  want.ownerProjectionV2 = true;
  want.appliedEpoch = "1-2";
  want.appliedGeneration = 5;
  EXPECT_EQ(blocking::blocking_status(helper.machine()), want);

  // A damaged file is no configuration.
  helper.write("BlockConfig.json", R"({"sessionId":"m"})");
  // The session, counts and requested pair vanish with the file, while the helper's half still
  // comes from its heartbeat.
  EXPECT_EQ(blocking::blocking_status(helper.machine()),
            (BlockingStatus{.supported = true, .helperVersion = "1.4.2", .ownerProjectionV2 = true,
                            .appliedEpoch = "1-2", .appliedGeneration = 5}));
}

TEST(OrdinaryFocus, LiveOwnerInTheFile) {
  testsupport::FakeHelper helper;
  EXPECT_FALSE(blocking::ordinary_focus_active(helper.clock)) << "no file";
  helper.write("BlockConfig.json", blocking::config_to_text(projection({owner("m", {"a"})})).value());
  EXPECT_TRUE(blocking::ordinary_focus_active(helper.clock));
  // This lands exactly on the owner's end, and an end equal to now is no longer live.
  helper.clock.advanceMs(600'000);
  EXPECT_FALSE(blocking::ordinary_focus_active(helper.clock)) << "the owner has ended";
  helper.write("BlockConfig.json", "{");
  EXPECT_FALSE(blocking::ordinary_focus_active(helper.clock)) << "damaged";
}

}  // namespace
