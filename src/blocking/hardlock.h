// Hard locks (seals): the page's hard-locked owners merged into HardLocks.json in the support
// directory, the file from which the helper enforces them; their release; the view of what is
// sealed (with the helper's verdicts, HardLockVerdicts.json, and its HardLockState.json); and the
// manual-unlock marker UNLOCK.
//
// The helper alone judges whether a seal is held. This module reads its verdicts: a seal the
// helper gave over is over (pruned from the file, its id kept in `released` so the page cannot
// seal it anew); a held seal counts down what the helper left on the continuous clock of the same
// boot (across a restart of the machine it stays as published until the helper judges it again).
// Only a seal the helper has not judged yet is counted by its own placement: elapsed time since
// its start on the continuous clock of this boot, else its wall end. Releases go by id only. A
// seal's end here never moves back: what a break took is the helper's to say.
//
// This module owns the HardLocks.json format: its one reader and one writer are here. The writing
// operations run where the command table runs synchronous commands, so they never overlap one
// another; `hard_lock_state` only reads and may be called from any thread. Every operation reads
// the wall clock once, from the clock it is given.
#pragma once

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "blocking/helper_status.h"
#include "blocking/seal_pause.h"
#include "platform/clock.h"
#include "platform/exchange_files.h"
#include "platform/json.h"

namespace hardlock {

using seal_pause::PauseAdjustment;

// One seal, fields in file order.
struct HardLock {
  std::string instanceId;  // the owner's instance id; the key of the merge, compared byte for byte
  std::string label;
  std::string kind;  // "manual", "run" or "schedule"; only "manual" means something here
  std::vector<std::string> apps;
  std::vector<std::string> domains;
  double sealedAtMs = 0;  // fixed by the first seal of the id
  double endsAtMs = 0;
  std::optional<double> suspendUntilMs;
  std::optional<PauseAdjustment> pauseAdjustment;
  // `sealedAtMs` placed on the continuous clock when the seal was first written: the boot session
  // and the continuous time of the start in that boot. The helper judges a seal it meets for the
  // first time in that boot on elapsed time since then, whatever the wall clock did meanwhile.
  // Absent in older files and when the boot session cannot be had.
  std::optional<std::string> sealedBootSession;
  std::optional<double> sealedContinuousMs;
  // How far `endsAtMs` runs past the end the page counts: the parts of ended breaks the page read
  // as not taken. This program never takes them back; the helper gives back, from its own record
  // of each break, what it did not pause. Absent: none.
  std::optional<double> untakenBreakMs;
  bool operator==(const HardLock&) const = default;
};

// The whole of HardLocks.json.
struct SealFile {
  std::uint32_t version = 1;
  std::vector<HardLock> locks;
  std::map<std::string, double> released;  // written in key order, so unchanged maps give unchanged bytes
  // Kept for older readers only: the time of the last release of everything. What it released is
  // listed in `released` by id.
  double releasedAllBeforeMs = 0;
  // Seals the helper gave over, with the time they left the file: the page cannot seal them anew.
  // Kept a day; written only when not empty.
  std::map<std::string, double> ended;
  // Every release is in `released` by id; a file without it has its cut-off read into ids once.
  bool releasedById = true;
  bool operator==(const SealFile&) const = default;
};

// The helper's verdict on one seal (HardLockVerdicts.json).
struct Verdict {
  bool held = false;
  double remainingMs = 0;                   // while held: what is left at the file's continuous time
  std::optional<double> pausedRemainingMs;  // while held and paused: what is left of the pause
};

// What the desktop program takes from the helper: HardLockState.json and HardLockVerdicts.json.
struct HelperState {
  std::optional<double> unlockRemainingMs;  // a manual unlock is pending
  double unlockedAtMs = 0;                  // when the manual unlock last fired; 0 = never
  // The verdicts last published, with the boot session and continuous time they were made at.
  std::map<std::string, Verdict> verdicts;
  std::optional<std::string> verdictsBootSession;
  double verdictsContinuousMs = 0;
};

// The clocks of one merge: the wall time and, to place new seals on, the continuous clock.
struct MergeTime {
  double now = 0;
  double continuousMs = 0;
  std::optional<std::string> bootSession;  // none: new seals are not placed on the continuous clock
};

// The reply of hard_lock_state.
struct HardLockView {
  std::vector<std::string> manualInstanceIds;
  std::uint64_t count = 0;
  double unlockedAtMs = 0;
  std::optional<double> nextReleaseMs;  // the earliest release, on the wall clock as it reads now
  std::vector<std::string> labels;
  std::optional<double> unlockRemainingMs;
};

inline constexpr std::string_view kSealFileName = exchange::kHardLocks.name;
inline constexpr std::string_view kHelperStateFileName = "HardLockState.json";
inline constexpr std::string_view kVerdictsFileName = "HardLockVerdicts.json";
inline constexpr std::string_view kAdoptedFileName = "AdoptedLocks.json";
// The most of HardLockState.json that is read, as the helper reads it back (its served-time
// bookkeeping keeps one entry per seal ever served).
inline constexpr std::size_t kHelperStateMaxBytes = 8u << 20;
inline constexpr std::string_view kUnlockMarker = "UNLOCK";
inline constexpr std::string_view kUnlockMarkerText = "Delete this file to cancel the unlock.\n";

// --- Format ---------------------------------------------------------------------------------------

// One lock as the file and the `locks` argument hold it: the seven keys from instanceId to
// endsAtMs required, suspendUntilMs and pauseAdjustment optional (absent or null), other keys
// ignored; a wrong kind anywhere refuses the lock. The error names the key.
std::expected<HardLock, std::string> decode_lock(const json::Value& v);
// A JSON array of locks; fails on the first element that does not decode.
std::expected<std::vector<HardLock>, std::string> decode_locks(const json::Value& v);
// The file's text. Refuses anything a strict reader refuses (duplicate keys, trailing content,
// wrong kinds, a version that is not an unsigned 32-bit integer). The version is not checked here.
std::expected<SealFile, std::string> decode_seal_file(std::string_view text);
// Pretty text (two-space indent, no final line feed); fails only on a time that is not finite.
std::expected<std::string, std::string> encode_seal_file(const SealFile& file);

json::Ordered to_json(const HardLockView& view);

// --- File access ----------------------------------------------------------------------------------

// HardLocks.json, or the empty SealFile when it is missing, unreadable or not version 1.
SealFile read_seals();
// Writes HardLocks.json unless it already holds exactly these bytes.
// Errors: the support directory's, "cannot serialize seals: {}", "cannot write seals: {}".
std::expected<void, std::string> write_seals(const SealFile& file);
// HardLockState.json (both defaults, null and 0, when it cannot be had or read) and the verdicts
// (none when they cannot be had or read).
HelperState read_helper_state();

// How long a seal is held from the clocks of `time`, as the helper's verdict says; none once it is
// over. A seal the helper has not judged yet counts on its own placement.
std::optional<double> held_for(const HelperState& helper, const HardLock& lock, const MergeTime& time);

// --- Merge ----------------------------------------------------------------------------------------

// The pure heart of set_hard_locks: `incoming` merged into `stored` at `time`, with the helper's
// verdicts. Refused locks are skipped (an id in `released` or `ended`, or one the helper gave
// over). A seal leaves the file only once the helper's verdict says it is over, whatever the wall
// clock says of its end; its id then goes into `ended`.
SealFile merge_seals(SealFile stored, std::vector<HardLock> incoming, const HelperState& helper,
                     const MergeTime& time);

// --- Commands -------------------------------------------------------------------------------------

std::expected<void, std::string> set_hard_locks(std::vector<HardLock> locks,
                                                const platform::Clock& clock = platform::systemClock());
std::expected<void, std::string> release_hard_lock(const std::string& instanceId, std::string_view reason,
                                                   const platform::Clock& clock = platform::systemClock());
// Releases, by id, every seal in HardLocks.json and AdoptedLocks.json, every schedule occurrence
// in Schedules.json that has begun and the study-room session in StudyRoom.json.
std::expected<void, std::string> release_all_hard_locks(std::string_view reason,
                                                        const platform::Clock& clock = platform::systemClock());
// Every seal the view weighs, each once: HardLocks.json's, then the helper's adopted schedule
// occurrences (AdoptedLocks.json), then any other seal the verdicts hold (by id only).
std::vector<HardLock> sealed(const SealFile& file, const std::vector<HardLock>& adopted, const HelperState& helper);
// What is sealed: every seal of `sealed` held by the helper's verdict (held_for).
HardLockView hard_lock_state(const platform::Clock& clock = platform::systemClock());
// Whether a seal is enforced now, for what waits on one (the update): the view holds a seal and the
// helper is alive. With no helper alive (a restart of the machine that did not start it) nothing
// is enforced, whatever time the last verdicts left.
bool seals_enforced(const blocking::Machine& machine = blocking::system_machine());

// Writes the marker UNLOCK. Its temporary file is named so that the helper never takes it for a
// marker, and it is removed when the write fails: a failed request never starts the unlock.
// Errors: the support directory's, "cannot start the unlock: {}".
std::expected<void, std::string> request_unlock();
// Removes every entry whose name begins with "UNLOCK" (files and empty folders). Fails with
// "cannot cancel the unlock: {}" when such an entry is still there afterwards, since the helper
// would go on counting down. An unlistable support directory is a success: the helper cannot list
// it either.
std::expected<void, std::string> cancel_unlock();

// --- IPC bindings ---------------------------------------------------------------------------------
//
// Each command's body behind the page's argument object: the arguments are decoded first, and a
// decoding failure comes back as ArgumentError naming the key (the command table words it as its
// invalid-arguments rejection; no file is touched); a body failure comes back as the body's error
// text, passed on unchanged.
namespace command {

struct ArgumentError {
  std::string key;
  std::string reason;
};
using Failure = std::variant<ArgumentError, std::string>;
using Reply = std::expected<json::Ordered, Failure>;

Reply set_hard_locks(const json::Value& args);          // {"locks": [HardLock]} → null
Reply release_hard_lock(const json::Value& args);       // {"instanceId", "reason"} → null
Reply release_all_hard_locks(const json::Value& args);  // {"reason"} → null
Reply hard_lock_state(const json::Value& args);         // {} → HardLockView
Reply request_unlock(const json::Value& args);          // {} → null
Reply cancel_unlock(const json::Value& args);           // {} → null

}  // namespace command
}  // namespace hardlock
