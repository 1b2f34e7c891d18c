/*
 * Turns JSON values into the helper's typed records and back. A decode first insists on an object,
 * then reads field by field and returns the first error as text; an encode builds a fresh JSON
 * object and fails only on a number that is not finite. Nested records and lists go through the
 * same pair, so an inner failure fails the outermost call and no partial record comes out. The two
 * sides spell out their keys separately, so a key has to be changed in both together. No state is
 * kept between calls.
 */
#include "helper/records.h"

#include <cmath>

namespace helper {

namespace field = json::field;

namespace {

// Evaluates an expected-returning expression; on error returns that error from the caller.
#define KH_ASSIGN(lhs, expr)                                     \
  do {                                                           \
    auto kh_result = (expr);                                     \
    if (!kh_result) return std::unexpected(kh_result.error());   \
    lhs = std::move(*kh_result);                                 \
  } while (false)

// Each decode runs this first, so the lookups after it work on an object, and a wrong shape is
// reported by the record's own name, as in "window: expected an object, found ...".
std::expected<void, std::string> requireObject(const json::Value& v, std::string_view what) {
  if (!v.is_object())
    return std::unexpected(std::string(what) + ": expected an object, found " + std::string(field::kind_name(v)));
  return {};
}

// A single element that is not a string fails the whole list; nothing is skipped or converted, so
// a caller never gets a shortened list. An empty array is valid and gives an empty list.
std::expected<StringList, std::string> getStringList(const json::Value& obj, std::string_view key) {
  auto arr = field::get_array(obj, key);
  if (!arr) return std::unexpected(arr.error());
  StringList out;
  out.reserve((*arr)->size());
  for (const auto& e : **arr) {
    if (!e.is_string())
      return std::unexpected("key \"" + std::string(key) + "\": expected strings, found " +
                             std::string(field::kind_name(e)));
    out.push_back(e.get<std::string>());
  }
  return out;
}

// Record needs a static decode returning an expected with a string error. The first bad element
// ends the loop, and the key goes in front of its message, so errors read from the outside in: a
// seal with a number among its apps yields key "locks": key "apps": expected strings, found ...,
// without the element's index.
template <typename Record>
std::expected<std::vector<Record>, std::string> decodeList(const json::Value& arr, std::string_view key) {
  std::vector<Record> out;
  out.reserve(arr.size());
  for (const auto& e : arr) {
    auto r = Record::decode(e);
    if (!r) return std::unexpected("key \"" + std::string(key) + "\": " + r.error());
    out.push_back(std::move(*r));
  }
  return out;
}

template <typename Record>
std::expected<std::vector<Record>, std::string> getList(const json::Value& obj, std::string_view key) {
  auto arr = field::get_array(obj, key);
  if (!arr) return std::unexpected(arr.error());
  return decodeList<Record>(**arr, key);
}

// Optional map from string to number; absent or null is absent.
std::expected<std::optional<std::map<std::string, double>>, std::string> optionalNumberMap(const json::Value& obj,
                                                                                           std::string_view key) {
  auto it = obj.find(key);
  // The spelled-out type makes this a successful result that holds no map. An empty object gives a
  // set but empty map instead, and SealFile::encode writes that back as an empty object, so the
  // two cases stay distinct.
  if (it == obj.end() || it->is_null()) return std::optional<std::map<std::string, double>>{};
  if (!it->is_object())
    return std::unexpected("key \"" + std::string(key) + "\": expected object, found " +
                           std::string(field::kind_name(*it)));
  std::map<std::string, double> out;
  for (auto e = it->begin(); e != it->end(); ++e) {
    auto d = field::get_number(*it, e.key());
    if (!d) return std::unexpected("key \"" + std::string(key) + "\": " + d.error());
    out.emplace(e.key(), *d);
  }
  return out;
}

// Encoding side: every double written must be finite.
std::expected<void, std::string> putNumber(json::Ordered& out, std::string_view key, double d) {
  // JSON has no literal for NaN or infinity, so such a value is refused before it enters the
  // object, and the caller gets an error naming the key.
  if (!std::isfinite(d)) return std::unexpected("key \"" + std::string(key) + "\": number is not finite");
  out[std::string(key)] = d;
  return {};
}

// Starting from array() makes an empty list come out as [], which is still an array when read
// back. Unlike in decodeList, an element's error is passed on without the list's key in front.
template <typename Record>
std::expected<json::Ordered, std::string> encodeList(const std::vector<Record>& list) {
  json::Ordered arr = json::Ordered::array();
  for (const auto& r : list) {
    auto e = r.encode();
    if (!e) return std::unexpected(e.error());
    arr.push_back(std::move(*e));
  }
  return arr;
}

// Returns from the function that uses it when the number is refused, so it fits only functions
// returning an expected with a string error. The do-while wrapper makes it one statement, which
// lets it follow an if without braces, as the optional fields below do.
#define KH_PUT_NUMBER(out, key, value)            \
  do {                                            \
    auto kh_put = putNumber(out, key, value);     \
    if (!kh_put) return std::unexpected(kh_put.error()); \
  } while (false)

}  // namespace

// ---- OwnerProjection ----

std::expected<OwnerProjection, std::string> OwnerProjection::decode(const json::Value& v) {
  if (auto shape = requireObject(v, "owner"); !shape) return std::unexpected(shape.error());
  OwnerProjection r;
  KH_ASSIGN(r.resumeAtMs, field::optional_number(v, "resumeAtMs", true));
  KH_ASSIGN(r.instanceId, field::get_string(v, "instanceId"));
  // Kind and mode are taken as any string: decoding checks types, not whether a value is a known
  // one.
  KH_ASSIGN(r.kind, field::get_string(v, "kind"));
  KH_ASSIGN(r.apps, getStringList(v, "apps"));
  KH_ASSIGN(r.domains, getStringList(v, "domains"));
  KH_ASSIGN(r.mode, field::get_string(v, "mode"));
  KH_ASSIGN(r.hard, field::get_bool(v, "hard"));
  KH_ASSIGN(r.endsAtMs, field::get_number(v, "endsAtMs"));
  return r;
}

std::expected<json::Ordered, std::string> OwnerProjection::encode() const {
  json::Ordered o = json::Ordered::object();
  if (resumeAtMs) KH_PUT_NUMBER(o, "resumeAtMs", *resumeAtMs);
  o["instanceId"] = instanceId;
  o["kind"] = kind;
  o["apps"] = apps;
  o["domains"] = domains;
  o["mode"] = mode;
  o["hard"] = hard;
  KH_PUT_NUMBER(o, "endsAtMs", endsAtMs);
  return o;
}

// ---- BlockConfig ----

std::expected<BlockConfig, std::string> BlockConfig::decode(const json::Value& v) {
  if (auto shape = requireObject(v, "block configuration"); !shape) return std::unexpected(shape.error());
  BlockConfig r;
  KH_ASSIGN(r.protocolVersion, field::optional_i64(v, "protocolVersion", true));
  // Absent or null leaves owners unset, while [] gives a set but empty list. Encode keeps the two
  // apart by writing the key whenever the list is set, even when it is empty.
  if (auto it = v.find("owners"); it != v.end() && !it->is_null()) {
    if (!it->is_array())
      return std::unexpected("key \"owners\": expected array, found " + std::string(field::kind_name(*it)));
    KH_ASSIGN(r.owners, decodeList<OwnerProjection>(*it, "owners"));
  }
  KH_ASSIGN(r.epoch, field::optional_string(v, "epoch", true));
  KH_ASSIGN(r.generation, field::optional_u64(v, "generation", true));
  KH_ASSIGN(r.sessionId, field::get_string(v, "sessionId"));
  KH_ASSIGN(r.apps, getStringList(v, "apps"));
  KH_ASSIGN(r.domains, getStringList(v, "domains"));
  KH_ASSIGN(r.mode, field::get_string(v, "mode"));
  KH_ASSIGN(r.hardLock, field::get_bool(v, "hardLock"));
  KH_ASSIGN(r.adult, field::get_bool(v, "adult"));
  KH_ASSIGN(r.endsAtMs, field::optional_number(v, "endsAtMs", true));
  return r;
}

// Only the known keys are written, so any others in the JSON a configuration was decoded from are
// gone after a decode and encode.
std::expected<json::Ordered, std::string> BlockConfig::encode() const {
  json::Ordered o = json::Ordered::object();
  if (protocolVersion) o["protocolVersion"] = *protocolVersion;
  if (owners) KH_ASSIGN(o["owners"], encodeList(*owners));
  if (epoch) o["epoch"] = *epoch;
  if (generation) o["generation"] = *generation;
  o["sessionId"] = sessionId;
  o["apps"] = apps;
  o["domains"] = domains;
  o["mode"] = mode;
  o["hardLock"] = hardLock;
  o["adult"] = adult;
  if (endsAtMs) KH_PUT_NUMBER(o, "endsAtMs", *endsAtMs);
  return o;
}

// ---- SealPause ----

std::expected<SealPause, std::string> SealPause::decode(const json::Value& v) {
  if (auto shape = requireObject(v, "pauseAdjustment"); !shape) return std::unexpected(shape.error());
  SealPause r;
  KH_ASSIGN(r.started, field::get_number(v, "started"));
  KH_ASSIGN(r.until, field::get_number(v, "until"));
  // This and bootSession are read independently, so one may be set without the other; code that
  // needs the pair has to test both.
  KH_ASSIGN(r.startedContinuousMs, field::optional_number(v, "startedContinuousMs", true));
  KH_ASSIGN(r.bootSession, field::optional_string(v, "bootSession", true));
  // The optional is only a landing place, since the member is a plain bool: a missing key and
  // false both become false. Encode writes the key just for true, so an explicit false comes back
  // as a missing key with the same meaning.
  std::optional<bool> ended;
  KH_ASSIGN(ended, field::optional_bool(v, "ended", true));
  r.ended = ended.value_or(false);
  return r;
}

std::expected<json::Ordered, std::string> SealPause::encode() const {
  json::Ordered o = json::Ordered::object();
  KH_PUT_NUMBER(o, "started", started);
  KH_PUT_NUMBER(o, "until", until);
  if (startedContinuousMs) KH_PUT_NUMBER(o, "startedContinuousMs", *startedContinuousMs);
  if (bootSession) o["bootSession"] = *bootSession;
  if (ended) o["ended"] = true;
  return o;
}

// ---- Seal ----

std::expected<Seal, std::string> Seal::decode(const json::Value& v) {
  if (auto shape = requireObject(v, "lock"); !shape) return std::unexpected(shape.error());
  Seal r;
  KH_ASSIGN(r.instanceId, field::get_string(v, "instanceId"));
  KH_ASSIGN(r.label, field::get_string(v, "label"));
  KH_ASSIGN(r.kind, field::get_string(v, "kind"));
  KH_ASSIGN(r.apps, getStringList(v, "apps"));
  KH_ASSIGN(r.domains, getStringList(v, "domains"));
  KH_ASSIGN(r.sealedAtMs, field::get_number(v, "sealedAtMs"));
  KH_ASSIGN(r.endsAtMs, field::get_number(v, "endsAtMs"));
  KH_ASSIGN(r.suspendUntilMs, field::optional_number(v, "suspendUntilMs", true));
  KH_ASSIGN(r.sealedBootSession, field::optional_string(v, "sealedBootSession", true));
  KH_ASSIGN(r.sealedContinuousMs, field::optional_number(v, "sealedContinuousMs", true));
  // The JSON key is "pauseAdjustment" while the member is pause. Absent or null leaves it unset;
  // anything else must decode as a SealPause, so a malformed pause fails the seal instead of
  // making it look like one without a pause.
  if (auto it = v.find("pauseAdjustment"); it != v.end() && !it->is_null()) {
    auto pause = SealPause::decode(*it);
    if (!pause) return std::unexpected(pause.error());
    r.pause = std::move(*pause);
  }
  return r;
}

std::expected<json::Ordered, std::string> Seal::encode() const {
  json::Ordered o = json::Ordered::object();
  o["instanceId"] = instanceId;
  o["label"] = label;
  o["kind"] = kind;
  o["apps"] = apps;
  o["domains"] = domains;
  KH_PUT_NUMBER(o, "sealedAtMs", sealedAtMs);
  KH_PUT_NUMBER(o, "endsAtMs", endsAtMs);
  if (suspendUntilMs) KH_PUT_NUMBER(o, "suspendUntilMs", *suspendUntilMs);
  if (sealedBootSession) o["sealedBootSession"] = *sealedBootSession;
  if (sealedContinuousMs) KH_PUT_NUMBER(o, "sealedContinuousMs", *sealedContinuousMs);
  if (pause) KH_ASSIGN(o["pauseAdjustment"], pause->encode());
  return o;
}

// ---- SealFile ----

std::expected<SealFile, std::string> SealFile::decode(const json::Value& v) {
  if (auto shape = requireObject(v, "seal file"); !shape) return std::unexpected(shape.error());
  SealFile r;
  // The number is handed on as read; nothing here compares it, so accepting or refusing a version
  // is up to the caller.
  KH_ASSIGN(r.version, field::get_i64(v, "version"));
  KH_ASSIGN(r.locks, getList<Seal>(v, "locks"));
  KH_ASSIGN(r.released, optionalNumberMap(v, "released"));
  KH_ASSIGN(r.releasedAllBeforeMs, field::optional_number(v, "releasedAllBeforeMs", true));
  KH_ASSIGN(r.ended, optionalNumberMap(v, "ended"));
  KH_ASSIGN(r.releasedById, field::optional_bool(v, "releasedById", true));
  return r;
}

std::expected<json::Ordered, std::string> SealFile::encode() const {
  json::Ordered o = json::Ordered::object();
  o["version"] = version;
  KH_ASSIGN(o["locks"], encodeList(locks));
  // A set but empty map is written as {}. The map is walked in id order, whatever order the
  // entries were added in. A refused number is named by its id, as in key "a1": number is not
  // finite.
  if (released) {
    json::Ordered m = json::Ordered::object();
    for (const auto& [id, ms] : *released) KH_PUT_NUMBER(m, id, ms);
    o["released"] = std::move(m);
  }
  if (releasedAllBeforeMs) KH_PUT_NUMBER(o, "releasedAllBeforeMs", *releasedAllBeforeMs);
  if (ended) {
    json::Ordered m = json::Ordered::object();
    for (const auto& [id, ms] : *ended) KH_PUT_NUMBER(m, id, ms);
    o["ended"] = std::move(m);
  }
  // Written for false as well as true, unlike a pause's ended: this member is an optional, so a
  // missing key and false are different values.
  if (releasedById) o["releasedById"] = *releasedById;
  return o;
}

// ---- ScheduleWindow ----

std::expected<ScheduleWindow, std::string> ScheduleWindow::decode(const json::Value& v) {
  if (auto shape = requireObject(v, "window"); !shape) return std::unexpected(shape.error());
  ScheduleWindow r;
  KH_ASSIGN(r.occId, field::get_string(v, "occId"));
  KH_ASSIGN(r.label, field::get_string(v, "label"));
  // The times are checked for type alone: a window that starts at 2000 and ends at 1000 decodes
  // without error, so their order is for the code that uses the window to judge.
  KH_ASSIGN(r.startsAtMs, field::get_number(v, "startsAtMs"));
  KH_ASSIGN(r.endsAtMs, field::get_number(v, "endsAtMs"));
  KH_ASSIGN(r.apps, getStringList(v, "apps"));
  KH_ASSIGN(r.domains, getStringList(v, "domains"));
  KH_ASSIGN(r.hard, field::get_bool(v, "hard"));
  return r;
}

std::expected<json::Ordered, std::string> ScheduleWindow::encode() const {
  json::Ordered o = json::Ordered::object();
  o["occId"] = occId;
  o["label"] = label;
  KH_PUT_NUMBER(o, "startsAtMs", startsAtMs);
  KH_PUT_NUMBER(o, "endsAtMs", endsAtMs);
  o["apps"] = apps;
  o["domains"] = domains;
  o["hard"] = hard;
  return o;
}

// ---- ScheduleFile ----

std::expected<ScheduleFile, std::string> ScheduleFile::decode(const json::Value& v) {
  if (auto shape = requireObject(v, "schedule file"); !shape) return std::unexpected(shape.error());
  ScheduleFile r;
  KH_ASSIGN(r.version, field::get_i64(v, "version"));
  KH_ASSIGN(r.updatedAtMs, field::get_number(v, "updatedAtMs"));
  KH_ASSIGN(r.windows, getList<ScheduleWindow>(v, "windows"));
  return r;
}

std::expected<json::Ordered, std::string> ScheduleFile::encode() const {
  json::Ordered o = json::Ordered::object();
  o["version"] = version;
  KH_PUT_NUMBER(o, "updatedAtMs", updatedAtMs);
  KH_ASSIGN(o["windows"], encodeList(windows));
  return o;
}

// ---- StudyRoomPolicy ----

std::expected<StudyRoomPolicy, std::string> StudyRoomPolicy::decode(const json::Value& v) {
  if (auto shape = requireObject(v, "policy"); !shape) return std::unexpected(shape.error());
  StudyRoomPolicy r;
  KH_ASSIGN(r.policyId, field::get_string(v, "policyId"));
  KH_ASSIGN(r.sessionId, field::get_string(v, "sessionId"));
  KH_ASSIGN(r.roomId, field::get_string(v, "roomId"));
  KH_ASSIGN(r.startsAtMs, field::get_number(v, "startsAtMs"));
  KH_ASSIGN(r.endsAtMs, field::get_number(v, "endsAtMs"));
  KH_ASSIGN(r.armedAtMs, field::get_number(v, "armedAtMs"));
  KH_ASSIGN(r.apps, getStringList(v, "apps"));
  KH_ASSIGN(r.domains, getStringList(v, "domains"));
  KH_ASSIGN(r.hardLock, field::get_bool(v, "hardLock"));
  return r;
}

std::expected<json::Ordered, std::string> StudyRoomPolicy::encode() const {
  json::Ordered o = json::Ordered::object();
  o["policyId"] = policyId;
  o["sessionId"] = sessionId;
  o["roomId"] = roomId;
  KH_PUT_NUMBER(o, "startsAtMs", startsAtMs);
  KH_PUT_NUMBER(o, "endsAtMs", endsAtMs);
  KH_PUT_NUMBER(o, "armedAtMs", armedAtMs);
  o["apps"] = apps;
  o["domains"] = domains;
  o["hardLock"] = hardLock;
  return o;
}

// ---- StudyRoomFile ----

std::expected<StudyRoomFile, std::string> StudyRoomFile::decode(const json::Value& v) {
  if (auto shape = requireObject(v, "study room file"); !shape) return std::unexpected(shape.error());
  StudyRoomFile r;
  KH_ASSIGN(r.version, field::get_i64(v, "version"));
  // A file whose policy is absent or null is valid and holds none. A policy that is present but
  // malformed fails the file, so damage is not taken for having no policy.
  if (auto it = v.find("policy"); it != v.end() && !it->is_null()) {
    auto p = StudyRoomPolicy::decode(*it);
    // With the key in front, a policy with a number among its apps reads key "policy": key "apps":
    // expected strings, found ...; Seal::decode passes its pause's error on without such a prefix.
    if (!p) return std::unexpected("key \"policy\": " + p.error());
    r.policy = std::move(*p);
  }
  return r;
}

std::expected<json::Ordered, std::string> StudyRoomFile::encode() const {
  json::Ordered o = json::Ordered::object();
  o["version"] = version;
  if (policy) KH_ASSIGN(o["policy"], policy->encode());
  return o;
}

// ---- StudyRoomObservation ----

std::expected<StudyRoomObservation, std::string> StudyRoomObservation::decode(const json::Value& v) {
  if (auto shape = requireObject(v, "observation"); !shape) return std::unexpected(shape.error());
  StudyRoomObservation r;
  KH_ASSIGN(r.id, field::get_string(v, "id"));
  KH_ASSIGN(r.policyId, field::get_string(v, "policyId"));
  KH_ASSIGN(r.sessionId, field::get_string(v, "sessionId"));
  KH_ASSIGN(r.kind, field::get_string(v, "kind"));
  // Read as an unsigned integer, unlike the timestamps of the other records, so encode can set it
  // without the finite check.
  KH_ASSIGN(r.observedAtMs, field::get_u64(v, "observedAtMs"));
  return r;
}

// Nothing here can be refused, yet the result is an expected because encodeList tests and unwraps
// what each element's encode returns.
std::expected<json::Ordered, std::string> StudyRoomObservation::encode() const {
  json::Ordered o = json::Ordered::object();
  o["id"] = id;
  o["policyId"] = policyId;
  o["sessionId"] = sessionId;
  o["kind"] = kind;
  o["observedAtMs"] = observedAtMs;
  return o;
}

// ---- StudyRoomObservationFile ----

std::expected<StudyRoomObservationFile, std::string> StudyRoomObservationFile::decode(const json::Value& v) {
  if (auto shape = requireObject(v, "observation file"); !shape) return std::unexpected(shape.error());
  StudyRoomObservationFile r;
  KH_ASSIGN(r.version, field::get_i64(v, "version"));
  KH_ASSIGN(r.events, getList<StudyRoomObservation>(v, "events"));
  return r;
}

std::expected<json::Ordered, std::string> StudyRoomObservationFile::encode() const {
  json::Ordered o = json::Ordered::object();
  o["version"] = version;
  KH_ASSIGN(o["events"], encodeList(events));
  return o;
}

// ---- StudyRoomReleaseState ----

std::expected<StudyRoomReleaseState, std::string> StudyRoomReleaseState::decode(const json::Value& v) {
  if (auto shape = requireObject(v, "release state"); !shape) return std::unexpected(shape.error());
  StudyRoomReleaseState r;
  KH_ASSIGN(r.version, field::get_i64(v, "version"));
  // The two ids are independent: both, one or neither may be set. An object holding just a version
  // decodes to neither, and encode then writes just the version again.
  KH_ASSIGN(r.releasedPolicyId, field::optional_string(v, "releasedPolicyId", true));
  KH_ASSIGN(r.expiredPolicyId, field::optional_string(v, "expiredPolicyId", true));
  return r;
}

std::expected<json::Ordered, std::string> StudyRoomReleaseState::encode() const {
  json::Ordered o = json::Ordered::object();
  o["version"] = version;
  if (releasedPolicyId) o["releasedPolicyId"] = *releasedPolicyId;
  if (expiredPolicyId) o["expiredPolicyId"] = *expiredPolicyId;
  return o;
}

}  // namespace helper
