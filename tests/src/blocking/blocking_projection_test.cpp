/*
 * Each test pushes a configuration through blocking::write_projection into a real file under a
 * temporary HOME, then compares the value the call left behind with what parse_config reads back
 * from disk. Together they pin down which configurations are refused, how the epoch and generation
 * are stamped, when the file is left alone, and what happens when a write fails. The fixture's
 * apply takes the projection lock before it writes. The counter and epoch live in the Projection
 * object rather than in the file, so successive applies in one test build on each other and their
 * order matters.
 */
#include "blocking/blocking.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <stdexcept>
#include <sys/stat.h>

#include "log_capture.h"
#include "platform/fake/manual_clock.h"
#include "store/log.h"
#include "test_support.h"

namespace fs = std::filesystem;

namespace {

using blocking::BlockConfig;
using blocking::OwnerProjection;

// An epoch is the pid, a dash and a clock reading, so pid 4242 at this start gives
// "4242-1800000000000", and pid 5151 after another 60'000 ms gives "5151-1800000060000".
constexpr std::int64_t kStartMs = 1'800'000'000'000;

OwnerProjection owner(std::string id, std::vector<std::string> apps, double ends = kStartMs + 600'000) {
  return OwnerProjection{.instanceId = std::move(id),
                         .kind = "manual",
                         .apps = std::move(apps),
                         .domains = {"news.example.com"},
                         .mode = "blocklist",
                         .hard = false,
                         .endsAtMs = ends,
                         .resumeAtMs = std::nullopt};
}

// The top-level lists are plain concatenations, so two owners made by the builder above put
// news.example.com in domains twice. The session and the end come from the first owner alone.
BlockConfig projection(std::vector<OwnerProjection> owners) {
  BlockConfig c;
  c.protocolVersion = 2;
  c.sessionId = owners.empty() ? "adult-baseline" : owners.front().instanceId;
  for (const auto& o : owners) {
    c.apps.insert(c.apps.end(), o.apps.begin(), o.apps.end());
    c.domains.insert(c.domains.end(), o.domains.begin(), o.domains.end());
  }
  c.mode = "blocklist";
  // The explicit optional gives both branches a common type; std::nullopt and a bare double have
  // none.
  c.endsAtMs = owners.empty() ? std::nullopt : std::optional<double>(owners.front().endsAtMs);
  // The move comes last because everything above still reads owners.
  c.owners = std::move(owners);
  return c;
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  // The empty braces are the end-of-stream iterator. A file that cannot be opened reads as an
  // empty string.
  return {std::istreambuf_iterator<char>(in), {}};
}

using testsupport::LogCapture;

// A desktop process in a temporary HOME: its own projection state, pid and clock.
class ProjectionTest : public ::testing::Test {
 protected:
  testsupport::TempDir home_;
  // Members are initialised in declaration order, so the directory must stand before the variable
  // that names it, and the clock before the process that takes it.
  testsupport::ScopedEnv env_{"HOME", home_.path().string()};
  platform::fake::ManualClock clock_{kStartMs};
  blocking::Projection process_{4242, clock_};
  fs::path file_ = home_.path() / "Library/Application Support/in.kelvane.desktop/BlockConfig.json";

  // The configuration is taken by value because write_projection changes it, stamping the pair and
  // dropping identifiers. Callers get that changed copy back and keep their original for
  // comparison. The guard lives until the return, so the lock covers the whole write.
  std::expected<BlockConfig, std::string> apply(BlockConfig c, blocking::Projection& p) {
    auto guard = p.lock();
    if (!guard) return std::unexpected(guard.error());
    auto r = blocking::write_projection(*guard, c);
    if (!r) return std::unexpected(r.error());
    return c;
  }
  std::expected<BlockConfig, std::string> apply(BlockConfig c) { return apply(std::move(c), process_); }
  // The configuration as written; a refusal fails the test and gives an empty configuration.
  BlockConfig must(std::expected<BlockConfig, std::string> r) {
    if (r) return *r;
    // ADD_FAILURE records the failure and carries on; a fatal ASSERT could not be used here, since
    // it needs a function returning void.
    ADD_FAILURE() << "refused: " << r.error();
    return {};
  }
  static std::string error_of(const std::expected<BlockConfig, std::string>& r) {
    return r ? std::string("<written>") : r.error();
  }
  // A missing or damaged file makes value() throw, which ends the test as a failure.
  BlockConfig on_disk() { return blocking::parse_config(slurp(file_)).value(); }
};

TEST_F(ProjectionTest, RefusalsWriteNothing) {
  // The one app is the program's own identifier, which does not count as a target. The owner still
  // lists news.example.com, yet the lock is refused, so it is the cleared top-level domains that
  // matter.
  auto hard_nothing = [] {
    BlockConfig c = projection({owner("m", {"in.kelvane.desktop"})});
    c.domains.clear();
    c.hardLock = true;
    return c;
  };
  // Version 0 without owners reports the version and not "missing owners", so the version is
  // checked first. The last case shows that the hard-lock rule also covers the form with neither
  // version nor owners.
  const std::pair<std::function<BlockConfig()>, std::string> cases[] = {
      {[] { auto c = projection({owner("m", {"a"})}); c.protocolVersion = 3; return c; },
       "unsupported protocolVersion 3: the blocking helper enforces only versions 1 and 2"},
      {[] { auto c = projection({owner("m", {"a"})}); c.protocolVersion = 0; c.owners.reset(); return c; },
       "unsupported protocolVersion 0: the blocking helper enforces only versions 1 and 2"},
      {[] { auto c = projection({}); c.owners.reset(); return c; }, "missing owners"},
      {[] { return projection({owner("m", {"a"}), owner("m", {"b"})}); }, "invalid owner projection"},
      {[] { return projection({owner("m", {"a"}, -1)}); }, "invalid owner projection"},
      {[] { auto c = projection({owner("m", {"a"})}); (*c.owners)[0].mode = "block"; return c; },
       "invalid owner projection"},
      {hard_nothing, "no_targets: a hard-locked block with nothing to block is refused"},
      {[&] { auto c = hard_nothing(); c.protocolVersion.reset(); c.owners.reset(); c.apps = {"IN.Kelvane.Desktop.App"}; return c; },
       "no_targets: a hard-locked block with nothing to block is refused"},
  };
  for (const auto& [make, want] : cases) {
    auto r = apply(make());
    ASSERT_FALSE(r.has_value()) << want;
    EXPECT_EQ(r.error(), want);
    // Nothing has been written before this loop, so a file found here could only come from a
    // refused configuration.
    EXPECT_FALSE(fs::exists(file_)) << want;
  }

  // The same hard lock is written when it blocks something after all.
  auto allowlist = hard_nothing();
  // Only the top-level mode changes while the owner stays a blocklist, and that is enough for the
  // lock to count as blocking something.
  allowlist.mode = "allowlist";
  EXPECT_TRUE(apply(allowlist).has_value());
  auto adult = hard_nothing();
  adult.adult = true;
  EXPECT_TRUE(apply(adult).has_value());
}

TEST_F(ProjectionTest, SupportDirectoryErrorComesAfterTheChecks) {
  testsupport::ScopedEnv no_home("HOME", std::nullopt);
  auto c = projection({owner("m", {"a"})});
  EXPECT_EQ(error_of(apply(c)), "HOME is not set");
  // Now both faults are present and the version is the one reported, so the configuration is
  // checked before the path is looked up.
  c.protocolVersion = 7;
  EXPECT_TRUE(error_of(apply(c)).starts_with("unsupported protocolVersion 7"));
}

TEST_F(ProjectionTest, OwnBundleIdentifiersAreDroppedInAnyCase) {
  // An identifier is dropped when it equals the program's own or continues it after a dot,
  // ignoring case. "in.kelvane.desktopx" continues without a dot and stays, and a kept name keeps
  // its capitals.
  BlockConfig c = projection({owner("m", {"in.kelvane.desktop", "com.Example.Chat", "IN.KELVANE.DESKTOP.HELPER"}),
                              owner("r", {"In.Kelvane.Desktop.app", "in.kelvane.desktopx"})});
  auto written = apply(c);
  ASSERT_TRUE(written.has_value()) << written.error();
  const std::vector<std::string> kept_top = {"com.Example.Chat", "in.kelvane.desktopx"};
  for (const BlockConfig& got : {*written, on_disk()}) {
    EXPECT_EQ((*got.owners)[0].apps, std::vector<std::string>{"com.Example.Chat"});
    EXPECT_EQ((*got.owners)[1].apps, std::vector<std::string>{"in.kelvane.desktopx"});
    EXPECT_EQ(got.apps, kept_top);
    EXPECT_EQ(got.domains, c.domains) << "domains are not touched";
  }
}

TEST_F(ProjectionTest, GenerationKeptWhileUnchangedAndAdvancedOnChange) {
  const BlockConfig a = projection({owner("m", {"com.example.Chat"})});
  // The two will differ only in the owner's kind: same targets, yet enough for a new generation.
  BlockConfig b = a;
  (*b.owners)[0].kind = "run";

  BlockConfig first = must(apply(a));
  EXPECT_EQ(first.epoch, "4242-1800000000000");
  EXPECT_EQ(first.generation, 1u);
  EXPECT_EQ(on_disk(), first);

  // The epoch was fixed when first needed; later clock readings do not move it.
  clock_.advanceMs(5'000);
  BlockConfig again = must(apply(a));
  EXPECT_EQ(again.epoch, first.epoch);
  EXPECT_EQ(again.generation, 1u);

  BlockConfig changed = must(apply(b));
  EXPECT_EQ(changed.epoch, first.epoch);
  EXPECT_EQ(changed.generation, 2u);
  EXPECT_EQ(must(apply(a)).generation, 3u) << "returning to an earlier projection is still a change";
  EXPECT_EQ(on_disk().generation, 3u);

  // Without a file (blocking was stopped) nothing is known to be unchanged.
  fs::remove(file_);
  // The counter carries on from 3 even though the file is gone; it does not restart.
  EXPECT_EQ(must(apply(a)).generation, 4u);
}

TEST_F(ProjectionTest, EveryProcessHasItsOwnEpoch) {
  const BlockConfig a = projection({owner("m", {"com.example.Chat"})});
  ASSERT_TRUE(apply(a).has_value());
  // A second, different projection brings the file to generation 2, so the 1 expected below cannot
  // be the old number carried over.
  ASSERT_TRUE(apply(projection({owner("n", {"x"})})).has_value());
  ASSERT_EQ(on_disk().generation, 2u);

  // A later process finds the earlier process's file and starts its own sequence at 1.
  clock_.advanceMs(60'000);
  blocking::Projection next_process(5151, clock_);
  BlockConfig next = must(apply(a, next_process));
  EXPECT_EQ(next.epoch, "5151-1800000060000");
  EXPECT_EQ(next.generation, 1u);
  EXPECT_EQ(on_disk(), next);
}

TEST_F(ProjectionTest, SingleOwnerFormKeepsThePairItCameWith) {
  BlockConfig c;
  c.protocolVersion = 1;
  c.epoch = "page-epoch";
  c.generation = 41;
  c.sessionId = "legacy";
  c.apps = {"com.example.Game"};
  c.mode = "blocklist";
  c.endsAtMs = kStartMs + 1;
  auto written = apply(c);
  ASSERT_TRUE(written.has_value()) << written.error();
  EXPECT_EQ(written->epoch, "page-epoch");
  EXPECT_EQ(written->generation, 41u);
  EXPECT_EQ(on_disk(), c);
  // The guard inside apply was released when it returned, so the lock can be taken again here to
  // look at the state.
  auto guard = process_.lock();
  EXPECT_EQ(guard->epoch_if_created(), std::nullopt) << "only a protocol-2 stamp creates the epoch";
  EXPECT_EQ(guard->counter(), 0u);
}

TEST_F(ProjectionTest, UnchangedBytesAreNotRewritten) {
  LogCapture log;
  const BlockConfig a = projection({owner("m", {"com.example.Chat"})});
  ASSERT_TRUE(apply(a).has_value());
  EXPECT_EQ(log.count("[kelvane_lib::blocking][INFO] apply_block: session=m apps=1 domains=1 mode=blocklist hardLock=false -> " +
                      file_.string()),
            1u);
  // Setting the time back three hours makes a rewrite visible even on a coarse file clock, while
  // the inode shows a replacement by rename.
  const auto old_time = fs::file_time_type::clock::now() - std::chrono::hours(3);
  fs::last_write_time(file_, old_time);
  struct stat before{};
  ASSERT_EQ(::stat(file_.c_str(), &before), 0);

  ASSERT_TRUE(apply(a).has_value());
  struct stat after{};
  ASSERT_EQ(::stat(file_.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino) << "the file was replaced";
  EXPECT_EQ(fs::last_write_time(file_), old_time);
  EXPECT_EQ(log.count("apply_block:"), 1u) << "an unchanged projection is not logged";

  // A changed projection is written.
  ASSERT_TRUE(apply(projection({owner("m", {"com.example.Game"})})).has_value());
  EXPECT_NE(fs::last_write_time(file_), old_time);
  EXPECT_EQ(log.count("apply_block:"), 2u);
}

TEST_F(ProjectionTest, FailedWriteRemovesAndRetriesOnce) {
  LogCapture log;
  const BlockConfig a = projection({owner("m", {"com.example.Chat"})});
  // An empty folder in the file's place makes the first rename fail; removing it lets the retry in.
  fs::create_directories(file_);
  auto retried = apply(a);
  ASSERT_TRUE(retried.has_value()) << retried.error();
  EXPECT_EQ(on_disk(), *retried);
  EXPECT_EQ(log.count("apply_block:"), 1u) << "a write that succeeded on the retry is logged";

  // A folder that cannot be removed makes both attempts fail.
  fs::remove(file_);
  // The inner folder keeps the outer one from being empty, so a plain remove cannot clear the way
  // for the retry.
  fs::create_directories(file_ / "inner");
  auto failed = apply(projection({owner("n", {"x"})}));
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().starts_with("cannot write config: ")) << failed.error();
  // The system's own wording varies, so only the presence of some text after the prefix is
  // checked.
  EXPECT_GT(failed.error().size(), std::string("cannot write config: ").size());
  EXPECT_EQ(log.count("apply_block:"), 1u) << "a failed write is not logged";
}

TEST_F(ProjectionTest, UnwritableNumberIsASerialisationError) {
  BlockConfig c;
  c.sessionId = "s";
  c.apps = {"x"};
  c.mode = "blocklist";
  // JSON has no way to write infinity. Without a protocol version or owners, the configuration
  // gets past the earlier checks and fails at this number.
  c.endsAtMs = std::numeric_limits<double>::infinity();
  auto r = apply(c);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().starts_with("cannot serialize config: ")) << r.error();
  EXPECT_FALSE(fs::exists(file_));
}

TEST_F(ProjectionTest, HolderLeavingByExceptionPoisonsTheLock) {
  {
    auto guard = process_.lock();
    ASSERT_TRUE(guard.has_value());
    guard->counter() = 5;
  }
  EXPECT_TRUE(process_.lock().has_value()) << "a normal release does not poison";
  try {
    auto guard = process_.lock();
    ASSERT_TRUE(guard.has_value());
    // The guard is destroyed while the exception unwinds, and that marks the lock. Catching the
    // exception afterwards does not clear the mark.
    throw std::runtime_error("failed half-way");
  } catch (const std::runtime_error&) {
  }
  auto after = process_.lock();
  ASSERT_FALSE(after.has_value());
  EXPECT_EQ(after.error(), "projection lock poisoned");
  EXPECT_EQ(error_of(apply(projection({owner("m", {"a"})}))), "projection lock poisoned");
}

}  // namespace
