/*
 * Publishes the armed room's policy for the helper and judges from the helper's own files whether
 * that policy is being enforced. On the way out, `write` turns a policy into bytes, checks their
 * size and replaces the current file only when it differs. On the way in, text passes through
 * `read_bounded`, a parser and a typed reader, and a failure at any stage becomes an empty result.
 * `capable` and `active` both rest on `fresh`, which must hold before the pid is used. The only
 * thing shared between calls is the tool runner pointer.
 */
#include "friend_focus/study_room_policy.h"

#include <atomic>
#include <limits>

#include <fmt/format.h>

#include "friend_focus/clock.h"
#include "friend_focus/fields.h"
#include "lib/file_bound.h"
#include "lib/utf8.h"
#include "platform/input_file.h"
#include "platform/system_tool.h"
#include "store/paths.h"

namespace study_room_policy {

namespace f = friend_focus::fields;

namespace {

using f::Read;

// Not owned: a runner set here must outlive every call that may have loaded it, since the atomic
// protects only the pointer.
std::atomic<platform::SystemTool*> g_tools{nullptr};

platform::SystemTool& tools() {
  // Loaded once, so the null test and the use see the same pointer even if `configure_tools` runs
  // in between.
  platform::SystemTool* t = g_tools.load();
  return t != nullptr ? *t : platform::systemTool();
}

// A required JSON number (any, finite), as a double.
Read<double> number(const f::Table& t, std::string_view name) {
  // Absent and null differ: absent gives 0, which `fresh` rejects, while an explicit null fails
  // the whole heartbeat.
  const json::Value* v = t.at(name);
  if (v == nullptr) return 0.0;  // absent: the heartbeat's default
  if (!v->is_number()) return std::unexpected(fmt::format("{}: `{}` is not a number", t.record(), name));
  return v->get<double>();
}

Read<std::optional<double>> opt_number(const f::Table& t, std::string_view name) {
  const json::Value* v = t.at(name);
  if (v == nullptr || v->is_null()) return std::optional<double>{};
  if (!v->is_number()) return std::unexpected(fmt::format("{}: `{}` is not a number", t.record(), name));
  return std::optional<double>(v->get<double>());
}

Read<Health> read_health(const json::Value& v) {
  Health h;
  // `Table::of` also takes arrays for other records; a heartbeat must be an object.
  if (!v.is_object()) return std::unexpected(std::string("HelperHealth: not an object"));
  auto t = f::Table::of(v, {}, f::Arity::exact, "HelperHealth");
  if (!t) return std::unexpected(t.error());
  FIELDS_TRY(h.updated_at_ms, number(*t, "updatedAtMs"));
  if (const json::Value* pid = t->at("pid"); pid != nullptr && !pid->is_null()) {
    auto n = f::as_unsigned(*pid, std::numeric_limits<std::uint32_t>::max());
    if (!n) return std::unexpected(std::string("HelperHealth: `pid` is not an unsigned 32-bit integer"));
    h.pid = static_cast<std::uint32_t>(*n);
  }
  // Unlike `pid`, a null is not skipped but goes to the integer check. An absent key leaves 0,
  // which is not `kProtocol`, so `fresh` fails and `terminal` answers neither.
  if (const json::Value* p = t->at("studyRoomProtocol"); p != nullptr) {
    auto n = f::as_unsigned(*p, std::numeric_limits<std::uint32_t>::max());
    if (!n) return std::unexpected(std::string("HelperHealth: `studyRoomProtocol` is not an unsigned 32-bit integer"));
    h.study_room_protocol = static_cast<std::uint32_t>(*n);
  }
  FIELDS_TRY(h.study_room_policy_id, f::opt_string(*t, "studyRoomPolicyId"));
  FIELDS_TRY(h.study_room_session_id, f::opt_string(*t, "studyRoomSessionId"));
  FIELDS_TRY(h.study_room_ends_at_ms, opt_number(*t, "studyRoomEndsAtMs"));
  FIELDS_TRY(h.study_room_active, f::flag(*t, "studyRoomActive"));
  FIELDS_TRY(h.study_room_released_policy_id, f::opt_string(*t, "studyRoomReleasedPolicyId"));
  FIELDS_TRY(h.study_room_expired_policy_id, f::opt_string(*t, "studyRoomExpiredPolicyId"));
  return h;
}

Read<Observation> read_observation(const json::Value& v) {
  Observation o;
  auto t = f::Table::of(v, {"id", "policyId", "sessionId", "kind", "observedAtMs"}, f::Arity::exact, "Observation");
  if (!t) return std::unexpected(t.error());
  FIELDS_TRY(o.id, f::string(*t, "id"));
  FIELDS_TRY(o.policy_id, f::string(*t, "policyId"));
  FIELDS_TRY(o.session_id, f::string(*t, "sessionId"));
  const json::Value* kind = nullptr;
  FIELDS_TRY(kind, f::value(*t, "kind"));
  FIELDS_TRY(o.kind, friend_focus::read_attempt_kind(*kind));
  FIELDS_TRY(o.observed_at_ms, f::u64(*t, "observedAtMs"));
  return o;
}

Read<ObservationsFile> read_observations_file(const json::Value& v) {
  ObservationsFile file;
  auto t = f::Table::of(v, {"version", "events"}, f::Arity::exact, "StudyRoomObservations");
  if (!t) return std::unexpected(t.error());
  FIELDS_TRY(file.version, f::u32(*t, "version"));
  const json::Value* events = nullptr;
  FIELDS_TRY(events, f::value(*t, "events"));
  FIELDS_TRY(file.events, f::list<Observation>(*events, "events", read_observation));
  return file;
}

// Accepts 1 to 128 ASCII letters, digits, "-", ".", ":" and "_": "a:1" passes, "a/1" does not. The
// explicit ranges keep the answer independent of the locale and refuse each byte of a non-ASCII
// character.
bool evidence_id(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  for (char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '.' || c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

// Relations between fields are not checked here, such as start before end or equal policy and
// session ids; `active` and `evidence_matches` compare what they need themselves.
Read<Policy> read_policy(const json::Value& v) {
  Policy p;
  auto t = f::Table::of(v,
                        {"policyId", "sessionId", "roomId", "startsAtMs", "endsAtMs", "armedAtMs", "apps", "domains",
                         "hardLock"},
                        f::Arity::exact, "Policy");
  if (!t) return std::unexpected(t.error());
  FIELDS_TRY(p.policy_id, f::string(*t, "policyId"));
  FIELDS_TRY(p.session_id, f::string(*t, "sessionId"));
  FIELDS_TRY(p.room_id, f::string(*t, "roomId"));
  FIELDS_TRY(p.starts_at_ms, f::u64(*t, "startsAtMs"));
  FIELDS_TRY(p.ends_at_ms, f::u64(*t, "endsAtMs"));
  FIELDS_TRY(p.armed_at_ms, f::u64(*t, "armedAtMs"));
  FIELDS_TRY(p.apps, f::strings(*t, "apps"));
  FIELDS_TRY(p.domains, f::strings(*t, "domains"));
  FIELDS_TRY(p.hard_lock, f::boolean(*t, "hardLock"));
  return p;
}


json::Value policy_value(const Policy& p) {
  return json::Value{{"policyId", p.policy_id}, {"sessionId", p.session_id}, {"roomId", p.room_id},
                     {"startsAtMs", p.starts_at_ms}, {"endsAtMs", p.ends_at_ms}, {"armedAtMs", p.armed_at_ms},
                     {"apps", p.apps},           {"domains", p.domains},         {"hardLock", p.hard_lock}};
}

std::string document(const std::optional<Policy>& policy) {
  json::Value doc = json::Value::object();
  // Without a policy the key stays, as null: withdrawing a policy publishes a document that says
  // so and does not delete the file.
  doc["policy"] = policy ? policy_value(*policy) : json::Value(nullptr);
  doc["version"] = 1;
  return json::dump_compact(doc);
}

std::optional<Health> parse_health(std::string_view text) {
  auto doc = platform::parseInputJson(text);
  if (!doc) return std::nullopt;
  auto h = read_health(*doc);
  if (!h) return std::nullopt;
  return std::move(*h);
}

std::vector<Observation> parse_observations(std::string_view text) {
  auto doc = platform::parseInputJson(text);
  if (!doc) return {};
  auto file = read_observations_file(*doc);
  if (!file || file->version != 1 || file->events.size() > kMaxObservations) return {};
  return std::move(file->events);
}

std::expected<void, std::string> write(const std::optional<Policy>& policy) {
  auto dir = paths::support_dir();
  if (!dir) return std::unexpected(dir.error());
  const auto target = *dir / kFileName;
  const std::string bytes = document(policy);
  // Over the helper's bound the helper would ignore the room's protection: refused, and the file
  // written before stays.
  if (auto fits = file_bound::check(exchange::kStudyRoom, bytes,
                                    {"This study room's block list is", "sites and apps",
                                     policy ? policy->apps.size() + policy->domains.size() : 0});
      !fits)
    return std::unexpected(fits.error());
  // The current file is compared through the same bounded, non-blocking reader as every file here.
  if (auto current = platform::readInputText(target, {.maxBytes = bytes.size(), .followLinks = true});
      current && *current == bytes)
    return {};
  // Reached when the current file is missing, unreadable, different, or longer than the new bytes
  // (the read is capped at their size), so a failed comparison leads to a write and not to a
  // skipped one.
  if (auto written = paths::write_atomic(target, bytes); !written)
    return std::unexpected(fmt::format("study_room_policy_write: {}", written.error()));
  return {};
}

std::optional<std::string> read_bounded(std::string_view file_name, std::size_t max_bytes) {
  auto dir = paths::support_dir();
  if (!dir) return std::nullopt;
  auto text = platform::readInputText(*dir / file_name, {.maxBytes = max_bytes, .followLinks = true});
  if (!text || !utf8::valid(*text)) return std::nullopt;
  return text;
}

std::optional<Health> health() {
  auto text = read_bounded(kHealthFileName, kHealthMaxBytes);
  if (!text) return std::nullopt;
  return parse_health(*text);
}

bool fresh(const Health& h, std::uint64_t now_ms) {
  const auto now = static_cast<double>(now_ms);
  // The order test comes before the age: an `updated_at_ms` ahead of the clock would give a
  // negative age and pass as recent. With now at 100,000, a heartbeat of 92,001 is fresh and one
  // of 92,000 is not. Pid 0 is refused because kill takes it as the caller's own process group,
  // which would always seem alive.
  return h.study_room_protocol == kProtocol && h.updated_at_ms > 0 && now >= h.updated_at_ms &&
         now - h.updated_at_ms < kFreshMs && h.pid && *h.pid != 0;
}

bool capable() {
  auto h = health();
  if (!h) return false;
  // `fresh` must stay on the left: it proves that `pid` has a value before it is dereferenced.
  return fresh(*h, friend_focus::now_ms()) && pid_alive(*h->pid);
}

bool active(const Policy& policy) {
  auto h = health();
  if (!h) return false;
  const std::uint64_t now = friend_focus::now_ms();
  // One clock reading serves both the freshness and the window, whose end is exclusive. Ids
  // missing from the heartbeat compare unequal, and a policy reported as released or expired is
  // refused even while the active flag is set.
  return fresh(*h, now) && h->study_room_active && policy.starts_at_ms <= now && now < policy.ends_at_ms &&
         h->study_room_policy_id == policy.policy_id && h->study_room_session_id == policy.session_id &&
         h->study_room_ends_at_ms == static_cast<double>(policy.ends_at_ms) &&
         terminal(*h, policy.policy_id) == Terminal::neither && pid_alive(*h->pid);
}

// Looks at no timestamp, so an old heartbeat still answers; callers who care about age must test
// it. If both ids name the policy, released wins.
Terminal terminal(const Health& h, std::string_view policy_id) {
  if (h.study_room_protocol != kProtocol) return Terminal::neither;
  if (h.study_room_released_policy_id == policy_id) return Terminal::released;
  if (h.study_room_expired_policy_id == policy_id) return Terminal::expired;
  return Terminal::neither;
}

bool pid_alive(std::uint32_t pid) {
  // Signal 0 delivers nothing and only tests the target. A failed start or a nonzero exit counts
  // as not alive. Success proves only that some process has this id, hence the pairing with
  // `fresh`.
  auto run = tools().run("/bin/kill", {"-0", std::to_string(pid)});
  return run && run->succeeded();
}

// An empty list means either no events or a file that could not be used; callers cannot tell
// which.
std::vector<Observation> observations() {
  auto text = read_bounded(kObservationsFileName, kObservationsMaxBytes);
  if (!text) return {};
  return parse_observations(*text);
}

bool evidence_matches(const Observation& o, const Policy& p, std::uint64_t now) {
  if (!evidence_id(o.id)) return false;
  if (o.policy_id != p.policy_id || o.session_id != p.session_id) return false;
  // The room must still be running at the time of the report: an attempt seen just before the end
  // is refused once the end has passed.
  if (!(p.starts_at_ms <= now && now < p.ends_at_ms)) return false;
  // Keeps the sum on the next line from wrapping to a small number, which would let early
  // observations through.
  if (p.armed_at_ms > std::numeric_limits<std::uint64_t>::max() - kGraceMs) return false;
  // The first `kGraceMs` after arming do not count: armed at 10,000, an attempt at 12,999 is
  // refused and one at 13,000 accepted.
  if (!(p.armed_at_ms + kGraceMs <= o.observed_at_ms && o.observed_at_ms < p.ends_at_ms)) return false;
  // The first test keeps the unsigned subtraction from wrapping. An age of 29,999 ms passes,
  // 30,000 does not.
  return o.observed_at_ms <= now && now - o.observed_at_ms < kEvidenceMaxAgeMs;
}

void configure_tools(platform::SystemTool* t) { g_tools.store(t); }

}  // namespace study_room_policy
