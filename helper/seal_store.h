// SealStore: the helper's memory of hard locks ("seals"), and their one judge. Each tick it reads
// the desktop program's HardLocks.json and the helper's own AdoptedLocks.json, drops what is
// released (by id only), counts served time per seal on the monotonic clock, decides which seals
// are held, publishes that verdict in HardLockVerdicts.json, and hands the enforcer the
// applications and domains of the held, unpaused seals. It also carries the manual unlock (UNLOCK
// marker, ten-minute countdown), the boot guard, README-UNLOCK.txt and the self-removal
// (manual_unlock.cpp). Bookkeeping persists in HardLockState.json.
//
// Who judges, and what each program keeps. Only this store decides whether a seal is held or
// over. HardLockVerdicts.json holds, for every seal in the two seal files, "held" with the time
// left (and, when paused, the time left of the pause) at the file's continuous time and boot
// session, or "over". The desktop program's view, its pruning of HardLocks.json, the update's
// deferral and the refusal of a new manual hard lock read that verdict and count what it left down
// on the continuous clock of the same boot (across a restart of the machine it stays as published
// until this store judges again); only a seal not judged yet counts on its own placement. The
// desktop program takes a seal given over out of HardLocks.json into `ended` (refused from then
// on); this store then forgets its bookkeeping and keeps only its id among the ended seals.
//
// Time model. Every duration a hard lock holds is counted in elapsed time: the continuous clock
// (which keeps counting in sleep) while the machine runs, a helper stopped within one boot
// included, and only the time the helper served across a restart of the machine. The wall clock is
// read to place a stamp the first time the store meets it, and for nothing else:
//
//   time                          runs on
//   a seal's length               served time (capped steps), and its end on the seal's clock
//   a seal's start, its 24-hour   the seal's clock: placed once, then elapsed time
//     and 5-minute bounds
//   a pause (one break)           the seal's clock, placed once per break (named by the planned
//                                 end the desktop program recorded it with) from the break's
//                                 start on the continuous clock when the desktop program gives it
//   what a break gives back       this store's own record of it alone: the desktop program keeps
//                                 the break's whole extension in the seal's end (and its record,
//                                 marked ended); the part this store did not pause is given back
//                                 once the break is over, none of one it never paused
//   the manual unlock's 10 min    served time (capped steps)
//   the boot guard                starts counted on the continuous clock of their boot; its
//                                 10 min in elapsed time
//   what the unlock releases      the seals present when it fires, and what the shared release
//                                 rule covers then (release_scope.h: begun schedule occurrences,
//                                 the study room's session), by id
//   what an account switch        the ids the desktop program lists in `released`, applied as
//     releases                    written (it names them by the same rule)
//   an older file's cut-off       read into ids once, from what is present then
//   pruning of adopted seals      once over by the verdict, or released
//
// A seal's clock is the wall clock less the seal's rebase. Placing a seal sets its rebase once: a
// seal that carries its start on the continuous clock of this boot (sealedBootSession,
// sealedContinuousMs) is placed on elapsed time since that start; any other seal on its stamps as
// written, within the bounds against a damaged stamp (five minutes ahead, a day old, twelve hours
// long). From then on the store sums how far the wall clock moves against the continuous clock and,
// once the sum passes a second either way, adds it to the rebase of every seal it has enforced, so
// a seal's clock keeps running at elapsed time whatever the wall clock does: moves back and forth
// cancel, small ones add up. Across a restart of the helper in the same boot the move made
// meanwhile is found from the last tick kept in HardLockState.json; across a restart of the
// machine all of the wall clock's change since that tick is taken as a move (the downtime counts
// nothing), so a restart with the clock still moved, or put right, neither ends nor shortens a
// seal. Invariant: a seal the helper has enforced stays live (unless released or unlocked) until
// its served time or its clock reaches its end, to within a tick and a second.
//
// Bookkeeping per seal (served time, rebase, pause, what its breaks gave back): one record per
// seal in the seal files, kept while the seal is briefly absent from them, dropped once it is
// over (its id stays among the ended seals, the most recent 1,024) or released. HardLockState.json is written when it changes
// (served time while a seal is held), never past its cap; a state that cannot be read is rebuilt
// from the last published verdicts, so served time is never silently reset.
//
// One instance per helper, built at start-up; main thread only (the one-second tick).
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "helper/environment.h"
#include "helper/files.h"
#include "helper/records.h"

namespace helper {

// What is released, by id only: the keys of `released` in HardLocks.json (seals, schedule
// occurrences, study-room sessions), and what the manual unlocks and an older file's cut-off
// released (seals, occurrences and sessions in `ids`, study-room policies in `policies`).
struct ReleaseState {
  std::set<std::string> ids;
  std::set<std::string> policies;
};

// The helper's verdict on one seal, as HardLockVerdicts.json publishes it: held or over, and
// while held the time left and the time left of its pause, both at the file's continuous time.
struct SealVerdict {
  bool held = false;
  double remainingMs = 0;
  std::optional<double> pausedRemainingMs;
  bool operator==(const SealVerdict&) const = default;
};

// The text of README-UNLOCK.txt, ending in "Questions: " and the build's help address.
std::string unlockReadmeText();

class SealStore {
 public:
  // Builds the paths from the folder of `configPath`, restores HardLockState.json, records this
  // start in the boot list and writes README-UNLOCK.txt when absent.
  SealStore(const std::filesystem::path& configPath, const Environment& env);
  virtual ~SealStore() = default;
  SealStore(const SealStore&) = delete;
  SealStore& operator=(const SealStore&) = delete;

  // The per-second step: served time, liveness, the unlock countdown, HardLockState.json.
  virtual void tick();
  // Adopts the given live hard schedule windows as seals (AdoptedLocks.json).
  virtual void adoptHardWindows(const std::vector<ScheduleWindow>& windows);
  // Everything released by id: the desktop program's `released` (none when HardLocks.json is
  // missing, undecodable or not version 1) and the helper's own releases. An older HardLocks.json
  // whose cut-off is not listed by id has it read into ids here, once.
  virtual ReleaseState appReleaseState();
  // The application was removed: deletes the three seal files and boots the launchd jobs out,
  // the job that runs this process last. The caller then ends the process.
  virtual void selfDestruct();

  // Bundle identifiers of the live, unsuspended seals, as written (exact match).
  const std::set<std::string>& sealApps() const { return sealApps_; }
  // Their domains, lower-cased, in seal order, duplicates kept.
  const StringList& sealDomains() const { return sealDomains_; }
  // Every live seal of the last tick, suspended ones included.
  const std::vector<Seal>& liveSeals() const { return liveSeals_; }
  // Wall ms of the last completed manual unlock; 0 = never. Only reported: releases go by id.
  virtual double unlockedAtMs() const { return unlockedAtMs_; }
  // Served time of a seal as held now (the state file has it at most a minute behind); none
  // without a record.
  std::optional<double> servedMs(const std::string& id) const {
    auto it = seals_.find(id);
    return it == seals_.end() ? std::nullopt : it->second.servedMs;
  }
  // The verdicts of the last tick, by instance id.
  const std::map<std::string, SealVerdict>& verdicts() const { return verdicts_; }
  // Seals, schedule windows and the room policy are disabled while the boot guard runs: for ten
  // minutes of elapsed time after a crash loop.
  virtual bool sealsDisabled() const;
  // Where the boot guard's end falls on the wall clock as last read; 0 = never tripped.
  double sealsDisabledUntilMs() const { return sealsDisabledUntilMs_; }

  static constexpr double kMaxSealMs = 43'200'000;
  static constexpr double kMaxSealAgeMs = 86'400'000;
  static constexpr double kMaxSuspendMs = 1'800'000;
  static constexpr double kUnlockWaitMs = 600'000;
  // Served time per tick is capped here: a longer gap is sleep or a stalled helper.
  static constexpr double kMaxStepMs = 5'000;
  // Wall-clock moves against the monotonic time, summed, are rebased once they pass this; below
  // it they are the jitter of reading two clocks one after the other.
  static constexpr double kClockJitterMs = 1'000;
  // A move of more than this is logged as a jump.
  static constexpr double kWallJumpMs = 300'000;
  static constexpr std::size_t kMaxBoots = 16;
  static constexpr double kBootWindowMs = 120'000;
  static constexpr std::size_t kMaxBootsInWindow = 7;
  static constexpr double kBootGuardMs = 600'000;
  // Ids released by manual unlocks (seals, occurrences, rooms) that are remembered, the most
  // recent ones of each kind.
  static constexpr std::size_t kMaxUnlockedSeals = 1'024;
  // Ids of seals that are over and gone from both seal files, remembered so that one sent again
  // is not sealed anew (the most recent ones).
  static constexpr std::size_t kMaxEndedSeals = 1'024;
  // HardLockState.json never grows past this, and no more of it is read back. It holds one record
  // per seal in the seal files and the bounded lists above.
  static constexpr std::size_t kStateFileLimit = 8u << 20;
  // A held verdict is published again once its end on the continuous clock moved this much.
  static constexpr double kVerdictSlackMs = 1'000;

  // The launchd jobs that run the helper, in the order they are booted out when neither is known
  // to run this process.
  static constexpr const char* kLaunchAgentLabel = "in.kelvane.desktop.helper";
  static constexpr const char* kBackgroundItemLabel = "in.kelvane.desktop.agent";

 protected:
  const Environment& env_;
  std::filesystem::path dir_;
  std::filesystem::path sealsPath_;    // HardLocks.json
  std::filesystem::path adoptedPath_;  // AdoptedLocks.json
  std::filesystem::path statePath_;    // HardLockState.json
  std::filesystem::path verdictsPath_;  // HardLockVerdicts.json
  std::set<std::string> sealApps_;
  StringList sealDomains_;
  std::vector<Seal> liveSeals_;
  double unlockedAtMs_ = 0;
  double sealsDisabledUntilMs_ = 0;
  double disabledRemainingMs_ = 0;

 private:
  // Result of reading one of the two seal files.
  enum class FileState { missing, unreadable, ok };
  struct SealRead {
    FileState state = FileState::missing;
    SealFile file;
  };
  FileState readSealFile(const std::filesystem::path& path, SealFile& out);

  // Returns false when a file was there and could not be read.
  bool restoreState();
  // The seals held by the last verdicts published, for a state that could not be read.
  void rebuildFromVerdicts();
  void writeState();
  void publishVerdicts(double mono);
  SealVerdict judge(const Seal& seal, bool live, bool paused, double wall) const;
  // Forgets a seal's bookkeeping (it is over, or released, and gone from the files).
  void forget(const std::string& id);
  struct SealRecord;
  // The break `breakId` of a seal is over at `t` on its clock: what the store did not pause of
  // the extension it came with is given back, once. A break the store never paused gives back
  // all of `extendedMs`; one it still had running first ends now.
  static void settleBreak(SealRecord& record, double breakId, double extendedMs, double t);
  // Reads a cut-off into ids of the seals (when `seals`), occurrences and study-room session
  // present now that began at or before it.
  void releaseBefore(double cutoff, std::vector<std::string>& ids, bool seals);
  // What a firing unlock releases besides the seals, by the shared release rule: the occurrences
  // begun (Schedules.json) and the study room's session (StudyRoom.json).
  void releaseOpenWindowsAndRoom(double wallNow);
  void pruneAdopted(const std::set<std::string>& ids);
  // The seal's own clock: the wall clock less its rebase.
  double sealClock(const std::string& id, double wall) const;
  // Places a seal met for the first time on elapsed time since its start, when it carries a
  // plausible start on this boot's continuous clock.
  void placeOnContinuousClock(const Seal& seal, double wall, double mono);
  bool isLive(const Seal& seal, double served, double wall) const;
  // The seal's end less what its breaks give back.
  double endOf(const Seal& seal) const;
  // Whether a live seal's pause runs; records a break once, the first time it is seen, and
  // settles one that is over.
  bool isPaused(const Seal& seal, double wall, double mono);
  // Moves the clocks of the seals enforced so far by a wall-clock move of `moved` ms.
  void rebaseSeals(double moved);
  // The time and the clock change between the last tick of the previous run and this start.
  void resumeAfterStop();
  bool isUnlocked(const std::string& id) const;
  // Manual unlock, boot guard and the README (manual_unlock.cpp).
  void runUnlockCountdown(double step, double wallNow);
  void fireUnlock(double wallNow);
  void recordBoot();
  void writeReadme();

  // A break as placed on the seal's clock, once: its id (the planned end the desktop program
  // recorded it with, else the first stamp seen), its start and its end; how much the desktop
  // program moved the seal's end for it (its planned length, when it recorded the break; 0 for a
  // bare suspension); and whether it is over and what was not taken of it given back.
  struct Pause {
    double breakId = 0;
    double startedMs = 0;
    double untilMs = 0;
    double extendedMs = 0;
    bool settled = false;
  };
  // Everything the store keeps of one seal. HardLockState.json keeps it under the keys `served`,
  // `rebaseMs`, `pauses`, `givenBackMs` and `lastTick.enforcedSeals`, by instance id.
  struct SealRecord {
    // Served time; none before its first tick.
    std::optional<double> servedMs;
    // How far the seal's clock runs behind the wall clock; none: it reads the wall clock.
    std::optional<double> rebaseMs;
    std::optional<Pause> pause;
    // What the seal's end gives back of its breaks: the part of each the store did not pause. The
    // desktop program keeps a break's whole extension in the seal's end; only this record says
    // how much of it was taken.
    double givenBackMs = 0;
    // Live at some tick: a clock change moves its clock.
    bool placed = false;
    // Time left by the last published verdicts, for a state that could not be read, until the
    // seal is met again.
    std::optional<double> rebuiltLeftMs;
  };
  // One record per seal id: kept while the seal is briefly absent from the files, dropped once it
  // is over or released (forget).
  std::map<std::string, SealRecord> seals_;
  // Seals released by manual unlocks, oldest first.
  std::vector<std::string> unlockedSeals_;
  // Occurrences (occId) and study-room sessions (sessionId) released by manual unlocks; and the
  // study-room policies (policyId) an older helper's unlocks released, still applied.
  std::vector<std::string> unlockedWindows_;
  std::vector<std::string> unlockedRooms_;
  // Seals, occurrences and study-room sessions an older file's cut-off released, and the cut-offs
  // read (the last one of each file).
  std::vector<std::string> cutoffReleased_;
  double convertedCutoffMs_ = 0;
  // Seals over and gone from the files, oldest first.
  std::vector<std::string> ended_;
  // The verdicts of the last tick, and the ones HardLockVerdicts.json holds with its clock.
  std::map<std::string, SealVerdict> verdicts_;
  std::map<std::string, SealVerdict> publishedVerdicts_;
  double publishedMono_ = 0;
  std::optional<std::string> publishedBoot_;
  bool verdictsWritten_ = false;
  bool servedDirty_ = false;
  // Starts of the helper on the continuous clock of their boot.
  struct BootStart {
    std::optional<std::string> bootSession;
    double continuousMs = 0;
  };
  std::vector<BootStart> bootStarts_;
  double lastMono_ = 0;
  double lastWall_ = 0;
  // How far the wall clock moved against the monotonic one since the last rebase.
  double unrebasedMs_ = 0;
  // What HardLockState.json last received, apart from its times: a tick that changes nothing but
  // the clock rewrites it only once a minute, or when the wall clock moved against the monotonic one.
  std::string writtenContent_;
  double writtenOffsetMs_ = 0;
  double writtenMonoMs_ = 0;
  // The last tick as HardLockState.json recorded it when the helper started.
  struct LastTick {
    std::optional<std::string> bootSession;
    double wallMs = 0;
    double continuousMs = 0;
    double unrebasedMs = 0;
  };
  std::optional<LastTick> restoredTick_;
  std::optional<std::string> bootSession_;
  // The two seal files, decoded again only when they changed.
  WatchedFile<SealRead> hardLocksFile_;
  WatchedFile<SealRead> adoptedFile_;
  std::optional<double> unlockStartedAtMs_;
  double unlockServedMs_ = 0;
  std::vector<double> boots_;
};

}  // namespace helper
