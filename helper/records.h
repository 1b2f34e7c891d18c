// The plain records through which the helper decodes the typed JSON files it reads
// (BlockConfig.json, HardLocks.json, AdoptedLocks.json, Schedules.json, StudyRoom.json,
// StudyRoomState.json) and encodes the ones it writes (AdoptedLocks.json,
// StudyRoomObservations.json, StudyRoomState.json).
//
// Decoding is strict and all-or-nothing: a required key that is absent, null or of the wrong kind,
// an optional key of the wrong kind, or one bad element of a list fails the whole record, and a
// failed decode yields no record at all. Optional keys that are absent or null decode as absent.
// Keys a record does not list are ignored. Numbers: a double takes any JSON number; a signed or
// unsigned integer only an integral literal in range (no fraction, no exponent); a bool only
// true/false. A document with a duplicate key anywhere is refused.
//
// Encoding writes compact JSON with keys in declared order, omits absent optionals (never null),
// writes `version` and `observedAtMs` as integers, and fails on a number that is not finite.
//
// Plain values; pure functions; any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/input_file.h"
#include "platform/json.h"

namespace helper {

using StringList = std::vector<std::string>;

// One owner of blocking in a protocol-2 block configuration.
struct OwnerProjection {
  std::optional<double> resumeAtMs;
  std::string instanceId;
  std::string kind;
  StringList apps;
  StringList domains;
  std::string mode;
  bool hard = false;
  double endsAtMs = 0;

  static std::expected<OwnerProjection, std::string> decode(const json::Value& v);
  std::expected<json::Ordered, std::string> encode() const;
  friend bool operator==(const OwnerProjection&, const OwnerProjection&) = default;
};

// BlockConfig.json, written by the desktop program.
struct BlockConfig {
  std::optional<std::int64_t> protocolVersion;
  std::optional<std::vector<OwnerProjection>> owners;
  std::optional<std::string> epoch;
  std::optional<std::uint64_t> generation;
  std::string sessionId;
  StringList apps;
  StringList domains;
  std::string mode;
  bool hardLock = false;
  bool adult = false;
  std::optional<double> endsAtMs;

  static std::expected<BlockConfig, std::string> decode(const json::Value& v);
  std::expected<json::Ordered, std::string> encode() const;
  friend bool operator==(const BlockConfig&, const BlockConfig&) = default;
};

// The desktop program's record of the break in progress of a seal: when it began (wall, and on the
// continuous clock of the boot named when it knows it) and the planned end it was given. The
// planned end names the break: the page sends it again unchanged for as long as the break lasts.
struct SealPause {
  double started = 0;
  double until = 0;
  std::optional<double> startedContinuousMs;
  std::optional<std::string> bootSession;
  // The page ended the break; the record stays until the next break replaces it.
  bool ended = false;

  static std::expected<SealPause, std::string> decode(const json::Value& v);
  std::expected<json::Ordered, std::string> encode() const;
  friend bool operator==(const SealPause&, const SealPause&) = default;
};

// One hard lock (HardLocks.json) or adopted schedule occurrence (AdoptedLocks.json).
struct Seal {
  std::string instanceId;
  std::string label;
  std::string kind;
  StringList apps;
  StringList domains;
  double sealedAtMs = 0;
  double endsAtMs = 0;
  std::optional<double> suspendUntilMs;
  // The seal's start placed on the continuous clock by the desktop program: the boot session it
  // was sealed in and the continuous time, in that boot, of `sealedAtMs`. Absent in older files.
  std::optional<std::string> sealedBootSession;
  std::optional<double> sealedContinuousMs;
  // The break in progress as the desktop program recorded it (`pauseAdjustment`); absent in files
  // the helper writes.
  std::optional<SealPause> pause;

  static std::expected<Seal, std::string> decode(const json::Value& v);
  std::expected<json::Ordered, std::string> encode() const;
  friend bool operator==(const Seal&, const Seal&) = default;
};

// The whole of HardLocks.json or AdoptedLocks.json.
struct SealFile {
  std::int64_t version = 0;
  std::vector<Seal> locks;
  std::optional<std::map<std::string, double>> released;  // instance id -> ms of the release
  std::optional<double> releasedAllBeforeMs;
  // Seals the desktop program took out once the helper gave them over (instance id -> ms).
  std::optional<std::map<std::string, double>> ended;
  // True when every release is listed in `released` by id: `releasedAllBeforeMs` is then only kept
  // for older readers. A file without it has its cut-off read once into ids.
  std::optional<bool> releasedById;

  static std::expected<SealFile, std::string> decode(const json::Value& v);
  std::expected<json::Ordered, std::string> encode() const;
  friend bool operator==(const SealFile&, const SealFile&) = default;
};

// One occurrence of the weekly schedule.
struct ScheduleWindow {
  std::string occId;
  std::string label;
  double startsAtMs = 0;
  double endsAtMs = 0;
  StringList apps;
  StringList domains;
  bool hard = false;

  static std::expected<ScheduleWindow, std::string> decode(const json::Value& v);
  std::expected<json::Ordered, std::string> encode() const;
  friend bool operator==(const ScheduleWindow&, const ScheduleWindow&) = default;
};

// The whole of Schedules.json.
struct ScheduleFile {
  std::int64_t version = 0;
  double updatedAtMs = 0;
  std::vector<ScheduleWindow> windows;

  static std::expected<ScheduleFile, std::string> decode(const json::Value& v);
  std::expected<json::Ordered, std::string> encode() const;
  friend bool operator==(const ScheduleFile&, const ScheduleFile&) = default;
};

// The policy of a study room. Two policies are equal when all nine fields are: strings exactly,
// times numerically (NaN equals nothing), lists element by element in order, and the flag.
struct StudyRoomPolicy {
  std::string policyId;
  std::string sessionId;
  std::string roomId;
  double startsAtMs = 0;
  double endsAtMs = 0;
  double armedAtMs = 0;
  StringList apps;
  StringList domains;
  bool hardLock = false;

  static std::expected<StudyRoomPolicy, std::string> decode(const json::Value& v);
  std::expected<json::Ordered, std::string> encode() const;
  friend bool operator==(const StudyRoomPolicy&, const StudyRoomPolicy&) = default;
};

// The whole of StudyRoom.json.
struct StudyRoomFile {
  std::int64_t version = 0;
  std::optional<StudyRoomPolicy> policy;

  static std::expected<StudyRoomFile, std::string> decode(const json::Value& v);
  std::expected<json::Ordered, std::string> encode() const;
  friend bool operator==(const StudyRoomFile&, const StudyRoomFile&) = default;
};

// One blocked attempt observed inside a study room.
struct StudyRoomObservation {
  std::string id;
  std::string policyId;
  std::string sessionId;
  std::string kind;
  std::uint64_t observedAtMs = 0;  // whole milliseconds since 1970

  static std::expected<StudyRoomObservation, std::string> decode(const json::Value& v);
  std::expected<json::Ordered, std::string> encode() const;
  friend bool operator==(const StudyRoomObservation&, const StudyRoomObservation&) = default;
};

// The whole of StudyRoomObservations.json.
struct StudyRoomObservationFile {
  std::int64_t version = 0;
  std::vector<StudyRoomObservation> events;

  static std::expected<StudyRoomObservationFile, std::string> decode(const json::Value& v);
  std::expected<json::Ordered, std::string> encode() const;
  friend bool operator==(const StudyRoomObservationFile&, const StudyRoomObservationFile&) = default;
};

// The whole of StudyRoomState.json.
struct StudyRoomReleaseState {
  std::int64_t version = 0;
  std::optional<std::string> releasedPolicyId;
  std::optional<std::string> expiredPolicyId;

  static std::expected<StudyRoomReleaseState, std::string> decode(const json::Value& v);
  std::expected<json::Ordered, std::string> encode() const;
  friend bool operator==(const StudyRoomReleaseState&, const StudyRoomReleaseState&) = default;
};

// A whole document: strict parse (duplicate keys refused), then the record's decode.
template <typename Record>
std::expected<Record, std::string> decodeDocument(std::string_view text) {
  auto parsed = platform::parseInputJson(text);
  if (!parsed) return std::unexpected(parsed.error());
  return Record::decode(*parsed);
}

// A whole document as compact JSON text.
template <typename Record>
std::expected<std::string, std::string> encodeDocument(const Record& record) {
  auto encoded = record.encode();
  if (!encoded) return std::unexpected(encoded.error());
  return json::dump_compact(*encoded);
}

}  // namespace helper
