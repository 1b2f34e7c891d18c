// Every file the desktop program writes for the helper, at its bound: written by the desktop
// program's own writer and read by the helper's own reader (in this process, on a manual clock).
// A file one byte under the bound, or exactly at it, is written and the helper enforces it; one
// byte over is refused in words, the previous file stays byte for byte, and what it held (a seal,
// a window, a room, a probe) is still enforced after the helper's next tick.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <expected>
#include <fstream>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "blocking/blocking.h"
#include "blocking/hardlock.h"
#include "blocking/helper_status.h"
#include "blocking/schedules.h"
#include "friend_focus/study_room_policy.h"
#include "helper/enforcer.h"
#include "helper/files.h"
#include "helper/helper_test_support.h"
#include "helper/schedule_store.h"
#include "helper/seal_store.h"
#include "platform/exchange_files.h"
#include "store/paths.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using Written = std::expected<void, std::string>;

constexpr double kHour = 3'600'000;
constexpr std::size_t kBulkBytes = 250;
constexpr const char* kHeldApp = "com.example.Held";
constexpr const char* kFillApp = "com.example.Fill";

// The i-th of many distinct entries, each kBulkBytes long.
std::string bulk(std::size_t i) {
  std::string s = fmt::format("b{:07}.", i);
  s.append(kBulkBytes - s.size() - 5, 'x');
  return s + ".test";
}

std::vector<std::string> bulkList(std::size_t n) {
  std::vector<std::string> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) out.push_back(bulk(i));
  return out;
}

// Both programs over one support folder: the desktop program's writers through HOME, the helper's
// stores and enforcer on fakes whose clock the desktop writers read too.
struct World {
  testsupport::TempDir home;
  testsupport::ScopedEnv homeEnv{"HOME", home.path().string()};
  fs::path support = paths::support_dir().value();
  fs::path config = support / exchange::kBlockConfig.name;
  helpertest::FakePlatform fakes;
  std::unique_ptr<helper::Environment> env = fakes.environment();
  helper::SealStore seals{config, *env};
  helper::ScheduleStore schedules{config, *env};
  helper::Enforcer enforcer{config, seals, schedules, *env};
  blocking::Projection projection{4242, fakes.clock};

  double now() const { return static_cast<double>(fakes.clock.wallMsWhole()); }

  // One helper tick, a second later: the stores, then the enforcer's reading and its probes.
  void tick() {
    fakes.clock.advanceMs(1000);
    seals.tick();
    const double wall = env->wallMs();
    schedules.tick(wall, {}, !seals.sealsDisabled());
    enforcer.reload(wall);
    enforcer.processProbes();
  }
  bool blocks(const char* app) { return enforcer.isAppBlocked(app); }
  bool probed(std::string_view browser) const {
    const auto& sources = fakes.appleScript.sources();
    return std::any_of(sources.begin(), sources.end(),
                       [&](const std::string& s) { return s.find(browser) != std::string::npos; });
  }
  std::optional<std::string> file(const exchange::ExchangedFile& f) const {
    auto text = helper::readFile(support / f.name, 1u << 30);
    return text ? std::optional(*text) : std::nullopt;
  }
  bool loggedUnreadable() const {
    for (const auto& line : fakes.log.lines())
      if (line.find("unreadable") != std::string::npos) return true;
    return false;
  }
};

// --- the content of each file: a held part, and a fill of `n` bulk entries plus one entry of
// `k` bytes that sets the size to the byte ---

blocking::BlockConfig blockConfig(const World& w, std::size_t n, std::optional<std::size_t> k) {
  const double ends = w.now() + kHour;
  std::vector<blocking::OwnerProjection> owners{{.instanceId = "held",
                                                 .kind = "manual",
                                                 .apps = {kHeldApp},
                                                 .domains = {"held.test"},
                                                 .mode = "blocklist",
                                                 .hard = true,
                                                 .endsAtMs = ends,
                                                 .resumeAtMs = std::nullopt}};
  blocking::BlockConfig c;
  c.protocolVersion = 2;
  c.sessionId = "held";
  c.apps = {kHeldApp};
  c.domains = {"held.test"};
  if (k) {
    // The bulk stands twice in the file (the owner's and the union), the label once.
    c.sessionId = std::string(*k, 's');
    auto domains = bulkList(n);
    owners.push_back({.instanceId = "fill",
                      .kind = "run",
                      .apps = {kFillApp},
                      .domains = domains,
                      .mode = "blocklist",
                      .hard = false,
                      .endsAtMs = ends,
                      .resumeAtMs = std::nullopt});
    c.apps.push_back(kFillApp);
    c.domains.insert(c.domains.end(), domains.begin(), domains.end());
  }
  c.owners = std::move(owners);
  c.mode = "blocklist";
  c.hardLock = true;
  c.endsAtMs = ends;
  return c;
}

Written writeBlockConfig(World& w, blocking::BlockConfig c) {
  auto guard = w.projection.lock();
  if (!guard) return std::unexpected(guard.error());
  return blocking::write_projection(*guard, c);
}

std::vector<hardlock::HardLock> hardLocks(const World& w, std::size_t n, std::optional<std::size_t> k) {
  auto lock = [&](std::string id, std::vector<std::string> apps, std::vector<std::string> domains) {
    return hardlock::HardLock{.instanceId = std::move(id),
                              .label = "Focus",
                              .kind = "manual",
                              .apps = std::move(apps),
                              .domains = std::move(domains),
                              .sealedAtMs = w.now(),
                              .endsAtMs = w.now() + kHour,
                              .suspendUntilMs = std::nullopt,
                              .pauseAdjustment = std::nullopt,
                              .sealedBootSession = std::nullopt,
                              .sealedContinuousMs = std::nullopt,
                              .untakenBreakMs = std::nullopt};
  };
  std::vector<hardlock::HardLock> locks{lock("held", {kHeldApp}, {"held.test"})};
  if (k) {
    auto domains = bulkList(n);
    domains.push_back(std::string(*k, 't'));
    locks.push_back(lock("fill", {kFillApp}, std::move(domains)));
  }
  return locks;
}

std::string hardLocksText(const World& w, std::vector<hardlock::HardLock> locks) {
  const hardlock::MergeTime time{w.now(), static_cast<double>(w.fakes.clock.continuousNs()) / 1'000'000.0,
                                 w.fakes.clock.bootSession()};
  auto merged = hardlock::merge_seals(hardlock::read_seals(), std::move(locks), hardlock::read_helper_state(), time);
  return hardlock::encode_seal_file(merged).value();
}

std::vector<schedules::ScheduleWindow> windows(const World& w, std::size_t n, std::optional<std::size_t> k) {
  std::vector<schedules::ScheduleWindow> out{{.occId = "sch.held.1",
                                              .label = "Evening",
                                              .startsAtMs = w.now() - 60'000,
                                              .endsAtMs = w.now() + kHour,
                                              .apps = {kHeldApp},
                                              .domains = {"held.test"},
                                              .hard = true}};
  if (k) {
    auto domains = bulkList(n);
    domains.push_back(std::string(*k, 't'));
    out.push_back({.occId = "sch.fill.1",
                   .label = "Morning",
                   .startsAtMs = w.now() - 30'000,
                   .endsAtMs = w.now() + kHour,
                   .apps = {kFillApp},
                   .domains = std::move(domains),
                   .hard = false});
  }
  return out;
}

std::string windowsText(const World& w, std::vector<schedules::ScheduleWindow> list) {
  schedules::WindowFile f{.version = 1, .updatedAtMs = w.now(), .windows = schedules::clean_windows(std::move(list), w.now())};
  return schedules::file_text(f).value();
}

study_room_policy::Policy roomPolicy(const World& w, std::size_t n, std::optional<std::size_t> k) {
  const auto now = static_cast<std::uint64_t>(w.now());
  study_room_policy::Policy p;
  const std::string room = k ? "room-fill" : "room-held";
  p.policy_id = fmt::format("mac.{}.{}", room, now);
  p.session_id = p.policy_id;
  p.room_id = room;
  p.starts_at_ms = now - 60'000;
  p.ends_at_ms = now + 3'600'000;
  p.armed_at_ms = now;
  if (!k) {
    p.apps = {kHeldApp};
    p.domains = {"held.test"};
    return p;
  }
  // The helper takes at most 2048 domains and 512 applications, of at most 256 bytes each.
  auto entries = bulkList(n);
  const std::size_t domains = std::min<std::size_t>(n, 2'000);
  p.domains.assign(entries.begin(), entries.begin() + static_cast<std::ptrdiff_t>(domains));
  p.apps = {kFillApp};
  p.apps.insert(p.apps.end(), entries.begin() + static_cast<std::ptrdiff_t>(domains), entries.end());
  p.apps.push_back(std::string(*k, 't'));
  return p;
}

std::vector<std::string> probeList(std::size_t n, std::optional<std::size_t> k) {
  if (!k) return {"com.apple.Safari"};
  std::vector<std::string> ids{"com.google.Chrome"};
  auto entries = bulkList(n);
  ids.insert(ids.end(), entries.begin(), entries.end());
  ids.push_back(std::string(*k, 't'));
  return ids;
}

struct Row {
  exchange::ExchangedFile file;
  // The text the desktop writer would write for the held part alone (k none) or with a fill.
  std::function<std::string(World&, std::size_t n, std::optional<std::size_t> k)> text;
  std::function<Written(World&, std::size_t n, std::optional<std::size_t> k)> write;
  // After a tick: whether the helper enforces the held part, and the fill.
  std::function<bool(World&)> heldEnforced;
  std::function<bool(World&)> fillEnforced;
  // Whether the held part is read before the fill is written (a probe is taken when read), and
  // stays enforced once a fill is taken (a room or a probe is replaced by the next).
  bool heldReadFirst = true;
  bool heldKeptByFill = true;
};

std::vector<Row> rows() {
  auto held = [](World& w) { return w.blocks(kHeldApp); };
  auto fill = [](World& w) { return w.blocks(kFillApp); };
  return {
      {exchange::kBlockConfig,
       [](World& w, std::size_t n, std::optional<std::size_t> k) {
         auto c = blockConfig(w, n, k);
         auto guard = w.projection.lock();
         c.epoch = guard->epoch();
         c.generation = 1;  // one digit, as every generation of this short test
         return blocking::config_to_text(c).value();
       },
       [](World& w, std::size_t n, std::optional<std::size_t> k) { return writeBlockConfig(w, blockConfig(w, n, k)); },
       held, fill},
      {exchange::kHardLocks,
       [](World& w, std::size_t n, std::optional<std::size_t> k) { return hardLocksText(w, hardLocks(w, n, k)); },
       [](World& w, std::size_t n, std::optional<std::size_t> k) {
         return hardlock::set_hard_locks(hardLocks(w, n, k), w.fakes.clock);
       },
       [](World& w) { return w.seals.sealApps().contains(kHeldApp); },
       [](World& w) { return w.seals.sealApps().contains(kFillApp); }},
      {exchange::kSchedules,
       [](World& w, std::size_t n, std::optional<std::size_t> k) { return windowsText(w, windows(w, n, k)); },
       [](World& w, std::size_t n, std::optional<std::size_t> k) {
         return schedules::set_schedule_windows(windows(w, n, k), w.fakes.clock);
       },
       [](World& w) { return w.schedules.apps().contains(kHeldApp); },
       [](World& w) { return w.schedules.apps().contains(kFillApp); }},
      {exchange::kStudyRoom,
       [](World& w, std::size_t n, std::optional<std::size_t> k) {
         return study_room_policy::document(roomPolicy(w, n, k));
       },
       [](World& w, std::size_t n, std::optional<std::size_t> k) { return study_room_policy::write(roomPolicy(w, n, k)); },
       held, fill, true, false},
      {exchange::kAutomationProbe,
       [](World&, std::size_t n, std::optional<std::size_t> k) {
         return blocking::automation_probe_text(probeList(n, k)).value();
       },
       [](World&, std::size_t n, std::optional<std::size_t> k) { return blocking::request_automation(probeList(n, k)); },
       [](World& w) { return w.probed("\"Safari\""); }, [](World& w) { return w.probed("\"Google Chrome\""); }, false,
       false},
  };
}

// The fill (n bulk entries, one entry of k bytes) whose text is exactly `target` bytes. Each bulk
// entry adds the same number of bytes and the last entry one byte per byte.
std::pair<std::size_t, std::size_t> sizedTo(const Row& row, World& w, std::size_t target) {
  // Measured from one bulk entry on: an empty list is written "[]", shorter than a first entry.
  const std::size_t base = row.text(w, 1, 1).size();
  const std::size_t per = row.text(w, 2, 1).size() - base;
  const std::size_t n = 1 + (target - base - 1) / per;
  const std::size_t k = target - base - (n - 1) * per + 1;
  return {n, k};
}

TEST(ExchangeBounds, EachFileIsReadUpToItsBoundAndRefusedInWordsPastItKeepingWhatItHeld) {
  // Every file of the header has its row, with the header's bound.
  std::vector<std::string_view> names;
  for (const Row& row : rows()) names.push_back(row.file.name);
  for (const auto& file : exchange::kAll) EXPECT_NE(std::find(names.begin(), names.end(), file.name), names.end()) << file.name;

  for (const Row& row : rows()) {
    const std::size_t max = row.file.maxBytes;
    for (const std::size_t target : {max - 1, max, max + 1}) {
      SCOPED_TRACE(fmt::format("{} at {} bytes (bound {})", row.file.name, target, max));
      World w;
      ASSERT_TRUE(row.write(w, 0, std::nullopt));
      if (row.heldReadFirst) {
        w.tick();
        ASSERT_TRUE(row.heldEnforced(w));
      }
      const auto before = w.file(row.file);
      ASSERT_TRUE(before);

      const auto [n, k] = sizedTo(row, w, target);
      ASSERT_EQ(row.text(w, n, k).size(), target);
      const Written written = row.write(w, n, k);
      if (target <= max) {
        ASSERT_TRUE(written) << written.error();
        EXPECT_EQ(w.file(row.file).value_or("").size(), target);
        w.tick();
        EXPECT_TRUE(row.fillEnforced(w));
        if (row.heldKeptByFill) {
          EXPECT_TRUE(row.heldEnforced(w));
        }
      } else {
        ASSERT_FALSE(written);
        EXPECT_NE(written.error().find(" too large: "), std::string::npos) << written.error();
        EXPECT_NE(written.error().find("Remove some and try again."), std::string::npos) << written.error();
        EXPECT_EQ(w.file(row.file), before);
        w.tick();
        EXPECT_TRUE(row.heldEnforced(w));
        EXPECT_FALSE(row.fillEnforced(w));
      }
      EXPECT_FALSE(w.loggedUnreadable());
    }
  }
}

// The helper refuses a file over its bound however it got there (a writer of an older version, a
// user): the same figures bound the readers.
TEST(ExchangeBounds, TheHelperRefusesAFileOverTheBoundItsWriterKeepsTo) {
  World w;
  ASSERT_TRUE(hardlock::set_hard_locks(hardLocks(w, 0, std::nullopt), w.fakes.clock));
  w.tick();
  ASSERT_TRUE(w.seals.sealApps().contains(kHeldApp));
  // The same seals, padded with white space past the bound.
  std::string text = *w.file(exchange::kHardLocks);
  text.append(exchange::kHardLocks.maxBytes + 1 - text.size(), ' ');
  {
    std::ofstream out(w.support / exchange::kHardLocks.name, std::ios::binary | std::ios::trunc);
    out << text;
  }
  w.tick();
  EXPECT_FALSE(w.seals.sealApps().contains(kHeldApp));
  EXPECT_TRUE(w.loggedUnreadable());
}

// A held seal that grows past the bound (sites added to it while it is held) is refused, and the
// seal stays as it was written and enforced; the desktop program still reads its own file back.
TEST(ExchangeBounds, SitesAddedToAHeldLockPastTheBoundAreRefusedAndTheSealStays) {
  World w;
  auto locks = hardLocks(w, 0, std::nullopt);
  ASSERT_TRUE(hardlock::set_hard_locks(locks, w.fakes.clock));
  w.tick();
  ASSERT_TRUE(w.seals.sealApps().contains(kHeldApp));
  const auto before = w.file(exchange::kHardLocks);
  locks[0].domains = bulkList(exchange::kHardLocks.maxBytes / kBulkBytes + 1);
  auto refused = hardlock::set_hard_locks(locks, w.fakes.clock);
  ASSERT_FALSE(refused);
  // The seal as merged: its site, the sites added and its application.
  const std::size_t entries = 2 + locks[0].domains.size();
  EXPECT_TRUE(refused.error().starts_with(
      fmt::format("The hard locks are too large: {} sites and apps in all, at most about ", entries)))
      << refused.error();
  EXPECT_EQ(w.file(exchange::kHardLocks), before);
  EXPECT_EQ(hardlock::read_seals().locks.size(), 1u);
  w.tick();
  EXPECT_TRUE(w.seals.sealApps().contains(kHeldApp));
  EXPECT_EQ(hardlock::hard_lock_state(w.fakes.clock).count, 1u);
}

}  // namespace
