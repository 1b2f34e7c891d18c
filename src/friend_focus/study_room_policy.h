// The desktop program's side of the study-room protocol with the helper: it publishes the armed
// room's policy (or none) in StudyRoom.json, reads the helper's confirmation back from the
// study-room keys of HelperHealth.json, and reads the blocked attempts the helper observed from
// StudyRoomObservations.json. It keeps no state: every call reads its file afresh.
//
// Reads never fail: a missing, oversized, non-regular, non-UTF-8, malformed file, or one with a
// key twice, counts as absent. `write` is serialised by its callers (they hold ACCOUNT_LOCK).
// Synchronous; any thread. `pid_alive` (and through it `capable` and `active`) waits for /bin/kill.
//
// The heartbeat test here (`fresh`) is the study rooms' own; blocking::fresh_health and
// blocking::helper_probe judge heartbeats by rules of their own, on purpose.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "friend_focus/records.h"
#include "platform/exchange_files.h"
#include "platform/json.h"

namespace platform {
class SystemTool;
}

namespace study_room_policy {

inline constexpr std::string_view kFileName = exchange::kStudyRoom.name;
inline constexpr std::string_view kHealthFileName = "HelperHealth.json";
inline constexpr std::string_view kObservationsFileName = "StudyRoomObservations.json";
inline constexpr std::size_t kHealthMaxBytes = 16 * 1024;
inline constexpr std::size_t kObservationsMaxBytes = 128 * 1024;
inline constexpr std::size_t kMaxObservations = 256;
inline constexpr double kFreshMs = 8000;
inline constexpr std::uint64_t kGraceMs = 3000;
inline constexpr std::uint64_t kEvidenceMaxAgeMs = 30'000;
inline constexpr std::uint32_t kProtocol = 1;

// One armed room's policy on this Mac.
struct Policy {
  std::string policy_id;   // "mac.{room id}.{armedAtMs}"
  std::string session_id;  // always equal to policy_id
  std::string room_id;
  std::uint64_t starts_at_ms = 0;
  std::uint64_t ends_at_ms = 0;
  std::uint64_t armed_at_ms = 0;
  std::vector<std::string> apps;
  std::vector<std::string> domains;
  bool hard_lock = false;
  bool operator==(const Policy&) const = default;
};

// All nine keys required (object, or an array of the nine fields in declared order).
std::expected<Policy, std::string> read_policy(const json::Value& v);
// The policy as a value with sorted keys.
json::Value policy_value(const Policy& policy);
// The exact bytes of StudyRoom.json for `policy` (or none).
std::string document(const std::optional<Policy>& policy);

// The study-room reading of HelperHealth.json.
struct Health {
  double updated_at_ms = 0;
  std::optional<std::uint32_t> pid;
  std::uint32_t study_room_protocol = 0;
  std::optional<std::string> study_room_policy_id;
  std::optional<std::string> study_room_session_id;
  std::optional<double> study_room_ends_at_ms;
  bool study_room_active = false;
  std::optional<std::string> study_room_released_policy_id;
  std::optional<std::string> study_room_expired_policy_id;
};
// The heartbeat read from text; none when it does not read.
std::optional<Health> parse_health(std::string_view text);

enum class Terminal { neither, released, expired };

// One blocked attempt the helper saw under a room policy.
struct Observation {
  std::string id;
  std::string policy_id;
  std::string session_id;
  friend_focus::AttemptKind kind = friend_focus::AttemptKind::app;
  std::uint64_t observed_at_ms = 0;
  bool operator==(const Observation&) const = default;
};
// The document of StudyRoomObservations.json (a namespace cannot share its name with the
// function `observations`, hence the flat name).
struct ObservationsFile {
  std::uint32_t version = 0;
  std::vector<Observation> events;
};
// The observations read from text: the events of a version-1 file with at most 256 of them, in
// file order; otherwise, or when any event does not read, none at all.
std::vector<Observation> parse_observations(std::string_view text);

// Publishes `policy`, or no policy, in StudyRoom.json; unchanged bytes are not written again.
// Errors: the support directory's, or "study_room_policy_write: {}".
std::expected<void, std::string> write(const std::optional<Policy>& policy);

// The text of a support-directory file of at most `max_bytes` (a link at the path is followed;
// only a regular file is read, and never in a way that blocks), or none.
std::optional<std::string> read_bounded(std::string_view file_name, std::size_t max_bytes);

std::optional<Health> health();
// The study rooms' freshness rule: protocol 1, written after 1970, not in the future, less than
// 8,000 ms old, with a pid other than 0.
bool fresh(const Health& health, std::uint64_t now_ms);
// The helper runs and speaks study-room protocol 1.
bool capable();
// The helper confirms that it enforces exactly this policy now. The process test comes last.
bool active(const Policy& policy);
Terminal terminal(const Health& health, std::string_view policy_id);
// A process with this id exists (`/bin/kill -0 <pid>` exits 0).
bool pid_alive(std::uint32_t pid);

std::vector<Observation> observations();
// The observation may be reported to the room as a blocked attempt under `policy` at `now_ms`.
bool evidence_matches(const Observation& observation, const Policy& policy, std::uint64_t now_ms);

// The tool runner `pid_alive` uses (tests count its starts; nullptr: the real runner).
void configure_tools(platform::SystemTool* tools);

}  // namespace study_room_policy
