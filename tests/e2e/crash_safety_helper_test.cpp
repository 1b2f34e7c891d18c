// The real kelvane-helper killed with SIGKILL at random moments while this test, in the desktop
// program's place, keeps rewriting the files it hands the helper through the desktop program's own
// write paths. After every kill each exchanged file decodes or is absent, the sealed hard lock is
// still there, and its served time has not gone back; a last start shows the helper resumes.
//
// Kill moments are drawn from a seeded random sequence (the seed is printed). Each home sees at
// most seven helper starts, fewer than the crash-loop guard needs to suspend seals.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "blocking/blocking.h"
#include "blocking/hardlock.h"
#include "blocking/schedules.h"
#include "helper/files.h"
#include "helper/records.h"
#include "platform/clock.h"
#include "platform/json.h"
#include "store/paths.h"
#include "test_support.h"


namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path kHelper = fs::path(KELVANE_BINARY_DIR) / "bin" / "kelvane-helper";
// Ties the two sides together: the writer puts this id in the block configuration and in the hard
// lock, and the checks look for the same id in `HardLocks.json` and in the helper's served times.
constexpr const char* kSealId = "manual-crash-safety";

// Polls every 20 ms. The deadline is only looked at between calls, so a slow `pred` can overrun
// it, and the closing call counts a condition that came true during the last sleep.
template <typename Pred>
bool waitUntil(Pred pred, std::chrono::milliseconds deadline = 15s) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return pred();
}

pid_t spawnHelper(const fs::path& home, const fs::path& stderrFile) {
  return testsupport::spawnWithHome(kHelper, {}, home, stderrFile);
}

// SIGKILL can't be caught, so the helper gets no chance to finish a write. Waiting for the process
// to be reaped means it is gone before the caller reads its files. `pid` must be a real child:
// callers assert it is above 0 first, because `kill` gives 0 and negative values a wider meaning.
void killHelper(pid_t pid) {
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

// What is wrong with a file's content, or nothing when it decodes as its reader expects.
using Check = std::function<std::optional<std::string>(const std::string&)>;

// Builds a check from the helper's own decoder, so a file passes only if the helper could read it.
// The version is compared only when one was given and the record type has such a member; with 1
// expected, a file that decodes as version 2 is reported as "version 2".
template <typename Record>
Check decodesAs(std::optional<std::int64_t> version = std::nullopt) {
  return [version](const std::string& text) -> std::optional<std::string> {
    auto record = helper::decodeDocument<Record>(text);
    if (!record) return record.error();
    if constexpr (requires { record->version; }) {
      if (version && record->version != *version) return "version " + std::to_string(record->version);
    }
    return std::nullopt;
  };
}

std::optional<std::string> strictObject(const std::string& text) {
  auto doc = json::parse_strict(text);
  if (!doc) return doc.error();
  if (!doc->is_object()) return "not an object";
  return std::nullopt;
}

// Asks for the fields the last start relies on: `pid` tells which helper wrote the file, and
// `updatedAtMs` tells whether it wrote again.
std::optional<std::string> heartbeatFile(const std::string& text) {
  auto doc = json::parse_strict(text);
  if (!doc) return doc.error();
  if (auto updated = json::field::get_number(*doc, "updatedAtMs"); !updated) return updated.error();
  if (auto pid = json::field::get_u64(*doc, "pid"); !pid) return pid.error();
  return std::nullopt;
}

std::optional<std::string> unlockReadme(const std::string& text) {
  // A plain text file has no syntax to betray a cut, so its last line is the marker: the text
  // after the final newline must begin with the 11 characters "Questions: ". A file ending in a
  // newline has an empty last line and is reported too.
  const auto lastLine = text.rfind('\n');
  if (lastLine == std::string::npos || text.compare(lastLine + 1, 11, "Questions: ") != 0) return "cut short";
  return std::nullopt;
}

struct SharedFile {
  const char* name;
  bool replacedWhole;  // false: written in place, so only a running helper's next write mends it
  Check check;
};

const std::vector<SharedFile>& sharedFiles() {
  static const std::vector<SharedFile> files = {
      {"BlockConfig.json", true, decodesAs<helper::BlockConfig>()},
      {"HardLocks.json", true, decodesAs<helper::SealFile>(1)},
      {"Schedules.json", true, decodesAs<helper::ScheduleFile>(1)},
      {"StudyRoom.json", true, decodesAs<helper::StudyRoomFile>(1)},
      {"HelperHealth.json", true, heartbeatFile},
      {"HardLockState.json", true, strictObject},
      {"AdoptedLocks.json", true, decodesAs<helper::SealFile>(1)},
      {"BlockStats.json", true, strictObject},
      {"StudyRoomObservations.json", true, decodesAs<helper::StudyRoomObservationFile>(1)},
      {"StudyRoomState.json", true, decodesAs<helper::StudyRoomReleaseState>(1)},
      {"README-UNLOCK.txt", true, unlockReadme},
      {"AutomationStatus.json", false, strictObject},
  };
  return files;
}

// Every exchanged file in `support` that is present and does not decode, with what is wrong.
std::vector<std::string> brokenFiles(const fs::path& support, bool includeInPlace) {
  std::vector<std::string> broken;
  for (const auto& file : sharedFiles()) {
    // A file written in place may rightly be half written after a kill, so it is judged only when
    // the caller knows a running helper has had time to write it again.
    if (!file.replacedWhole && !includeInPlace) continue;
    auto text = helper::readFile(support / file.name);
    if (!text) {
      // Absence is fine, since a helper may die before its first write of a file. Other read
      // errors count as damage.
      if (text.error() != helper::ReadError::missing) broken.push_back(std::string(file.name) + ": unreadable");
      continue;
    }
    if (auto problem = file.check(*text)) broken.push_back(std::string(file.name) + ": " + *problem);
  }
  return broken;
}

// Missing, unreadable and malformed files all come back as nothing, so a polling caller simply
// tries again.
std::optional<json::Value> readJson(const fs::path& file) {
  auto text = helper::readFile(file);
  if (!text) return std::nullopt;
  auto doc = json::parse_strict(*text);
  if (!doc || !doc->is_object()) return std::nullopt;
  return *doc;
}

// The seal's served time in the helper's bookkeeping, when the helper has recorded one.
std::optional<double> servedMs(const fs::path& support) {
  auto state = readJson(support / "HardLockState.json");
  if (!state) return std::nullopt;
  // `served` maps seal ids to numbers. Until it holds a number for this seal the result is nothing
  // rather than 0, which would look like served time going back.
  auto served = state->find("served");
  if (served == state->end() || !served->is_object()) return std::nullopt;
  auto entry = served->find(kSealId);
  if (entry == served->end() || !entry->is_number()) return std::nullopt;
  return entry->get<double>();
}

// A file that can't be read or decoded counts as not listing the seal. That suits both uses:
// waiting for the first write, and failing the test when a kill costs the seal.
bool sealIsListed(const fs::path& support) {
  auto text = helper::readFile(support / "HardLocks.json");
  if (!text) return false;
  auto file = helper::decodeDocument<helper::SealFile>(*text);
  if (!file) return false;
  for (const auto& seal : file->locks)
    if (seal.instanceId == kSealId) return true;
  return false;
}

double wallMsNow() { return platform::systemClock().wallMsWhole(); }

// The desktop program's side: keeps rewriting the block configuration and the schedule windows
// and re-sending the hard lock (which reads the helper's state back) until stopped.
class DesktopWriter {
 public:
  // The thread starts inside the initializer list, so `thread_` must stay the last member: `run`
  // uses the time and the atomics, which have to be initialized before it.
  explicit DesktopWriter(double sealedAtMs) : sealedAtMs_(sealedAtMs), thread_([this] { run(); }) {}
  // A failed ASSERT leaves the test early, and destroying a thread that is still joinable would
  // end the whole process.
  ~DesktopWriter() { stop(); }
  // Returns once the current round is finished. A second call does nothing, so the test can stop
  // the writer itself and leave the destructor to call this again.
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  int failures() const { return failures_; }
  int rounds() const { return rounds_; }

 private:
  void run() {
    blocking::Projection projection(::getpid(), platform::systemClock());
    for (int i = 0; !stop_; ++i) {
      const double now = wallMsNow();
      blocking::BlockConfig config;
      config.protocolVersion = 2;
      // The extra domain changes with `i`, so successive rounds write different content, while the
      // end stays one hour after sealing. The fields below repeat this single owner's values at
      // the top level.
      config.owners = std::vector<blocking::OwnerProjection>{{.instanceId = kSealId,
                                                               .kind = "manual",
                                                               .apps = {"com.example.Game"},
                                                               .domains = {"example.com", "n" + std::to_string(i) + ".example"},
                                                               .mode = "blocklist",
                                                               .hard = true,
                                                               .endsAtMs = sealedAtMs_ + 3'600'000,
                                                               .resumeAtMs = std::nullopt}};
      config.sessionId = kSealId;
      config.apps = {"com.example.Game"};
      config.domains = (*config.owners)[0].domains;
      config.mode = "blocklist";
      config.hardLock = true;
      config.endsAtMs = sealedAtMs_ + 3'600'000;
      // The projection lock is held through the write, as the guard lives until the end of this
      // statement. If the lock isn't obtained the write is skipped, and the round counts one
      // failure for this step.
      if (auto guard = projection.lock(); !guard || !blocking::write_projection(*guard, config)) ++failures_;

      // The id runs from occ-0 to occ-6 and starts over at `i` = 7, while the label keeps
      // counting, so an id returns with new content. The window starts an hour from now, so it
      // stays ahead of the clock during the test.
      schedules::ScheduleWindow window{.occId = "occ-" + std::to_string(i % 7),
                                       .label = "Round " + std::to_string(i),
                                       .startsAtMs = now + 3'600'000,
                                       .endsAtMs = now + 7'200'000,
                                       .apps = {"com.example.Chat"},
                                       .domains = {},
                                       .hard = i % 2 == 0};
      if (!schedules::set_schedule_windows({window})) ++failures_;

      if (!hardlock::set_hard_locks({seal()})) ++failures_;
      (void)hardlock::hard_lock_state();
      ++rounds_;
      std::this_thread::sleep_for(20ms);
    }
  }

  // Built from the fixed sealing time, not the current one, so each re-send describes the same
  // lock with the same end instead of a fresh one.
  hardlock::HardLock seal() const {
    return {.instanceId = kSealId,
            .label = "Crash safety",
            .kind = "manual",
            .apps = {"com.example.Game"},
            .domains = {"example.com"},
            .sealedAtMs = sealedAtMs_,
            .endsAtMs = sealedAtMs_ + 3'600'000,
            .suspendUntilMs = std::nullopt,
            .pauseAdjustment = std::nullopt,
            .sealedBootSession = std::nullopt,
            .sealedContinuousMs = std::nullopt,
            .untakenBreakMs = std::nullopt};
  }

  double sealedAtMs_;
  std::atomic<bool> stop_{false};
  std::atomic<int> failures_{0};
  std::atomic<int> rounds_{0};
  std::thread thread_;
};

TEST(CrashSafety, HelperKilledAtRandomMomentsLeavesEveryFileWholeAndLosesNoSeal) {
  // Six kills and the last start make seven helper starts per home. Raising this number uses up
  // the margin below the crash-loop guard.
  constexpr int kHomes = 2;
  constexpr int kKillsPerHome = 6;
  const unsigned seed = std::random_device{}();
  std::mt19937 random(seed);
  SCOPED_TRACE("random seed " + std::to_string(seed));

  for (int h = 0; h < kHomes; ++h) {
    testsupport::TempDir dir;
    const fs::path home = dir.path() / "home";
    fs::create_directories(home);
    const fs::path log = dir.path() / "helper.log";
    // Set before the writer thread exists and declared ahead of it, so the thread is joined before
    // this goes out of scope and does not lose its home midway.
    testsupport::ScopedEnv homeEnv("HOME", home.string());
    auto support = paths::support_dir();
    ASSERT_TRUE(support.has_value());

    // The hard lock is sealed before the helper ever runs.
    DesktopWriter desktop(wallMsNow());
    // Without this wait, a first kill after 0 ms could come before the seal was written, and the
    // check for it would fail for no fault of the helper.
    ASSERT_TRUE(waitUntil([&] { return sealIsListed(*support); }));

    // The highest served time seen so far in this home. A kill that leaves no recorded time is
    // skipped and doesn't lower it: after 1200, then nothing, the next reading must still be at
    // least 1200.
    double served = 0;
    for (int kill = 0; kill < kKillsPerHome; ++kill) {
      SCOPED_TRACE("home " + std::to_string(h) + ", kill " + std::to_string(kill));
      const pid_t pid = spawnHelper(home, log);
      ASSERT_GT(pid, 0);
      // Both ends are included, so a kill may come right after the spawn or up to three seconds
      // into the helper's run.
      std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 3000)(random)));
      killHelper(pid);

      // The desktop writer is still running here, so its files are read while they are being
      // replaced and must be whole at that moment too.
      EXPECT_EQ(brokenFiles(*support, false), std::vector<std::string>{});
      EXPECT_TRUE(sealIsListed(*support));
      if (auto now = servedMs(*support)) {
        EXPECT_GE(*now, served) << "the seal's served time went back";
        served = std::max(served, *now);
      }
    }

    // A last start: the helper resumes, mends what it writes in place, and the seal goes on.
    const pid_t pid = spawnHelper(home, log);
    ASSERT_GT(pid, 0);
    // Health files from the killed helpers are still on disk, so only the new pid proves that this
    // start wrote one. The default of -1 can't match a real pid.
    const bool resumed = waitUntil([&] {
      auto health = readJson(*support / "HelperHealth.json");
      return health && health->value("pid", std::int64_t{-1}) == pid;
    });
    // An update time later than the start time shows the helper wrote again after starting up. If
    // it never resumed, the second wait is skipped.
    const bool rewroteHealth = resumed && waitUntil([&] {
      auto health = readJson(*support / "HelperHealth.json");
      return health && health->value("pid", std::int64_t{-1}) == pid &&
             health->value("updatedAtMs", 0.0) > health->value("startedAtMs", 0.0);
    });
    // The writer stops first so its files hold still, and the results are gathered while the
    // helper is alive, before the final kill could cut another write in place.
    desktop.stop();
    const auto broken = brokenFiles(*support, true);
    const bool sealListed = sealIsListed(*support);
    const auto finalServed = servedMs(*support);
    killHelper(pid);

    EXPECT_TRUE(resumed) << helper::readFile(log).value_or("");
    EXPECT_TRUE(rewroteHealth) << "the restarted helper did not tick";
    EXPECT_EQ(broken, std::vector<std::string>{});
    EXPECT_TRUE(sealListed);
    if (finalServed) {
      EXPECT_GE(*finalServed, served);
    }
    EXPECT_EQ(desktop.failures(), 0);
    // Zero failures would mean nothing if the writer had never completed a round.
    EXPECT_GT(desktop.rounds(), 0);
  }
}

}  // namespace
