#include "blocking/hardlock.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <set>
#include <sstream>

#include "blocking/apps.h"
#include "lib/file_bound.h"
#include "platform/input_file.h"
#include "platform/release_scope.h"
#include "store/log.h"
#include "store/paths.h"

namespace hardlock {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLog = "kelvane_lib::hardlock";
// A seal stamped further ahead than this is refused.
constexpr double kFutureSlackMs = 300'000;
// Released ids are remembered this long.
constexpr double kKeepMs = 86'400'000;

// Continuous time in milliseconds, fractions kept, as the helper reads it.
double continuous_ms(const platform::Clock& clock) {
  return static_cast<double>(clock.continuousNs()) / 1'000'000.0;
}

// A time in the log: plain decimal, no fraction digits for a whole number.
std::string plain_ms(double ms) {
  if (std::isfinite(ms) && ms == std::trunc(ms)) return fmt::format("{:.0f}", ms);
  std::string shortest = fmt::format("{}", ms);
  if (shortest.find_first_of("eE") == std::string::npos) return shortest;
  return fmt::format("{:f}", ms);
}

std::expected<std::optional<PauseAdjustment>, std::string> pause_field(const json::Value& obj) {
  auto it = obj.find("pauseAdjustment");
  if (it == obj.end() || it->is_null()) return std::optional<PauseAdjustment>{};
  if (!it->is_object())
    return std::unexpected("key \"pauseAdjustment\": expected an object, found " +
                           std::string(json::field::kind_name(*it)));
  PauseAdjustment p;
  for (auto [key, slot] : {std::pair{"base", &p.base}, {"started", &p.started}, {"until", &p.until}}) {
    auto n = json::field::get_number(*it, key);
    if (!n) return std::unexpected("key \"pauseAdjustment\": " + n.error());
    *slot = *n;
  }
  auto continuous = json::field::optional_number(*it, "startedContinuousMs", /*null_is_absent=*/true);
  if (!continuous) return std::unexpected("key \"pauseAdjustment\": " + continuous.error());
  p.startedContinuousMs = *continuous;
  auto boot = json::field::optional_string(*it, "bootSession", /*null_is_absent=*/true);
  if (!boot) return std::unexpected("key \"pauseAdjustment\": " + boot.error());
  p.bootSession = std::move(*boot);
  auto ended = json::field::optional_bool(*it, "ended", /*null_is_absent=*/true);
  if (!ended) return std::unexpected("key \"pauseAdjustment\": " + ended.error());
  p.ended = ended->value_or(false);
  return std::optional<PauseAdjustment>{p};
}

void drop_own_apps(std::vector<std::string>& ids) { std::erase_if(ids, apps::is_self_bundle); }

void append_missing(std::vector<std::string>& into, const std::vector<std::string>& from) {
  for (const auto& id : from)
    if (std::find(into.begin(), into.end(), id) == into.end()) into.push_back(id);
}

json::Ordered lock_json(const HardLock& l) {
  json::Ordered o = json::Ordered::object();
  o["instanceId"] = l.instanceId;
  o["label"] = l.label;
  o["kind"] = l.kind;
  o["apps"] = l.apps;
  o["domains"] = l.domains;
  o["sealedAtMs"] = l.sealedAtMs;
  o["endsAtMs"] = l.endsAtMs;
  if (l.suspendUntilMs) o["suspendUntilMs"] = *l.suspendUntilMs;
  if (l.pauseAdjustment) {
    json::Ordered p = json::Ordered::object();
    p["base"] = l.pauseAdjustment->base;
    p["started"] = l.pauseAdjustment->started;
    p["until"] = l.pauseAdjustment->until;
    if (l.pauseAdjustment->startedContinuousMs) p["startedContinuousMs"] = *l.pauseAdjustment->startedContinuousMs;
    if (l.pauseAdjustment->bootSession) p["bootSession"] = *l.pauseAdjustment->bootSession;
    if (l.pauseAdjustment->ended) p["ended"] = true;
    o["pauseAdjustment"] = std::move(p);
  }
  if (l.sealedBootSession) o["sealedBootSession"] = *l.sealedBootSession;
  if (l.sealedContinuousMs) o["sealedContinuousMs"] = *l.sealedContinuousMs;
  if (l.untakenBreakMs) o["untakenBreakMs"] = *l.untakenBreakMs;
  return o;
}

json::Ordered optional_number(const std::optional<double>& v) { return v ? json::Ordered(*v) : json::Ordered(); }

}  // namespace

// --- Format ---------------------------------------------------------------------------------------

std::expected<HardLock, std::string> decode_lock(const json::Value& v) {
  if (!v.is_object()) return std::unexpected("expected an object, found " + std::string(json::field::kind_name(v)));
  HardLock l;
  for (auto [key, slot] : {std::pair{"instanceId", &l.instanceId}, {"label", &l.label}, {"kind", &l.kind}}) {
    auto s = json::field::get_string(v, key);
    if (!s) return std::unexpected(s.error());
    *slot = std::move(*s);
  }
  auto apps_list = json::field::get_string_array(v, "apps");
  if (!apps_list) return std::unexpected(apps_list.error());
  l.apps = std::move(*apps_list);
  auto domains = json::field::get_string_array(v, "domains");
  if (!domains) return std::unexpected(domains.error());
  l.domains = std::move(*domains);
  for (auto [key, slot] : {std::pair{"sealedAtMs", &l.sealedAtMs}, {"endsAtMs", &l.endsAtMs}}) {
    auto n = json::field::get_number(v, key);
    if (!n) return std::unexpected(n.error());
    *slot = *n;
  }
  auto suspend = json::field::optional_number(v, "suspendUntilMs", /*null_is_absent=*/true);
  if (!suspend) return std::unexpected(suspend.error());
  l.suspendUntilMs = *suspend;
  auto pause = pause_field(v);
  if (!pause) return std::unexpected(pause.error());
  l.pauseAdjustment = *pause;
  auto boot = json::field::optional_string(v, "sealedBootSession", /*null_is_absent=*/true);
  if (!boot) return std::unexpected(boot.error());
  l.sealedBootSession = std::move(*boot);
  auto continuous = json::field::optional_number(v, "sealedContinuousMs", /*null_is_absent=*/true);
  if (!continuous) return std::unexpected(continuous.error());
  l.sealedContinuousMs = *continuous;
  auto untaken = json::field::optional_number(v, "untakenBreakMs", /*null_is_absent=*/true);
  if (!untaken) return std::unexpected(untaken.error());
  l.untakenBreakMs = *untaken;
  return l;
}

std::expected<std::vector<HardLock>, std::string> decode_locks(const json::Value& v) {
  if (!v.is_array()) return std::unexpected("expected an array, found " + std::string(json::field::kind_name(v)));
  std::vector<HardLock> out;
  out.reserve(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) {
    auto l = decode_lock(v[i]);
    if (!l) return std::unexpected("element " + std::to_string(i) + ": " + l.error());
    out.push_back(std::move(*l));
  }
  return out;
}

std::expected<SealFile, std::string> decode_seal_file(std::string_view text) {
  auto doc = json::parse_strict(text);
  if (!doc) return std::unexpected(doc.error());
  if (!doc->is_object()) return std::unexpected("expected an object");
  SealFile f;
  auto version = json::field::get_u64(*doc, "version");
  if (!version) return std::unexpected(version.error());
  if (*version > std::numeric_limits<std::uint32_t>::max())
    return std::unexpected("key \"version\": integer out of range");
  f.version = static_cast<std::uint32_t>(*version);
  auto locks = json::field::get_array(*doc, "locks");
  if (!locks) return std::unexpected(locks.error());
  auto decoded = decode_locks(**locks);
  if (!decoded) return std::unexpected("key \"locks\": " + decoded.error());
  f.locks = std::move(*decoded);
  // An optional map of ids to finite times.
  auto id_times = [&](const char* key, std::map<std::string, double>& out) -> std::expected<void, std::string> {
    if (!doc->contains(key)) return {};
    auto map = json::field::get_object(*doc, key);
    if (!map) return std::unexpected(map.error());
    for (const auto& [id, value] : (*map)->items()) {
      if (!value.is_number() || !std::isfinite(value.get<double>()))
        return std::unexpected("key \"" + std::string(key) + "\": expected numbers");
      out[id] = value.get<double>();
    }
    return {};
  };
  if (auto r = id_times("released", f.released); !r) return std::unexpected(r.error());
  auto all = json::field::optional_number(*doc, "releasedAllBeforeMs");
  if (!all) return std::unexpected(all.error());
  f.releasedAllBeforeMs = all->value_or(0);
  if (auto r = id_times("ended", f.ended); !r) return std::unexpected(r.error());
  auto byId = json::field::optional_bool(*doc, "releasedById", /*null_is_absent=*/true);
  if (!byId) return std::unexpected(byId.error());
  f.releasedById = byId->value_or(false);
  return f;
}

std::expected<std::string, std::string> encode_seal_file(const SealFile& file) {
  json::Ordered o = json::Ordered::object();
  o["version"] = file.version;
  json::Ordered locks = json::Ordered::array();
  for (const auto& l : file.locks) locks.push_back(lock_json(l));
  o["locks"] = std::move(locks);
  json::Ordered released = json::Ordered::object();
  for (const auto& [id, at] : file.released) released[id] = at;
  o["released"] = std::move(released);
  o["releasedAllBeforeMs"] = file.releasedAllBeforeMs;
  if (file.releasedById) o["releasedById"] = true;
  if (!file.ended.empty()) {
    json::Ordered ended = json::Ordered::object();
    for (const auto& [id, at] : file.ended) ended[id] = at;
    o["ended"] = std::move(ended);
  }
  return json::dump_file_text(o);
}

json::Ordered to_json(const HardLockView& view) {
  json::Ordered o = json::Ordered::object();
  o["manualInstanceIds"] = view.manualInstanceIds;
  o["count"] = view.count;
  o["unlockedAtMs"] = view.unlockedAtMs;
  o["nextReleaseMs"] = optional_number(view.nextReleaseMs);
  o["labels"] = view.labels;
  o["unlockRemainingMs"] = optional_number(view.unlockRemainingMs);
  return o;
}

// --- File access ----------------------------------------------------------------------------------

SealFile read_seals() {
  auto dir = paths::support_dir();
  if (!dir) return {};
  auto text = platform::readInputText(*dir / kSealFileName, {.maxBytes = exchange::kHardLocks.maxBytes});
  if (!text) return {};
  auto file = decode_seal_file(*text);
  if (!file || file->version != 1) return {};
  // An older file released everything stamped at or before its cut-off: read once into ids, so
  // nothing compares a stamp with it again.
  if (!file->releasedById && file->releasedAllBeforeMs > 0) {
    const double cutoff = file->releasedAllBeforeMs;
    std::erase_if(file->locks, [&](const HardLock& l) {
      if (l.sealedAtMs > cutoff) return false;
      file->released.try_emplace(l.instanceId, cutoff);
      return true;
    });
  }
  file->releasedById = true;
  return std::move(*file);
}

std::expected<void, std::string> write_seals(const SealFile& file) {
  auto dir = paths::support_dir();
  if (!dir) return std::unexpected(dir.error());
  auto bytes = encode_seal_file(file);
  if (!bytes) return std::unexpected("cannot serialize seals: " + bytes.error());
  // Over the helper's bound the helper would take the file for damaged and drop every seal in it:
  // refused, and the seals written before stay as they are.
  std::size_t entries = 0;
  for (const auto& l : file.locks) entries += l.apps.size() + l.domains.size();
  if (auto fits = file_bound::check(exchange::kHardLocks, *bytes, {"The hard locks are", "sites and apps in all", entries});
      !fits)
    return std::unexpected(fits.error());
  const fs::path target = *dir / kSealFileName;
  if (auto present = platform::readInputText(target, {.maxBytes = exchange::kHardLocks.maxBytes});
      present && *present == *bytes)
    return {};
  auto written = paths::write_atomic(target, *bytes);
  if (!written) return std::unexpected("cannot write seals: " + written.error());
  return {};
}

HelperState read_helper_state() {
  auto dir = paths::support_dir();
  if (!dir) return {};
  HelperState state;
  if (auto text = platform::readInputText(*dir / kHelperStateFileName, {.maxBytes = kHelperStateMaxBytes})) {
    auto doc = platform::parseInputJson(*text);
    if (doc && doc->is_object()) {
      auto unlocked = json::field::optional_number(*doc, "unlockedAtMs");
      auto remaining = json::field::optional_number(*doc, "unlockRemainingMs", /*null_is_absent=*/true);
      if (unlocked && remaining) {
        state.unlockRemainingMs = *remaining;
        state.unlockedAtMs = unlocked->value_or(0);
      }
    }
  }
  // The verdicts are taken whole or not at all: a file that does not read is no verdict.
  auto text = platform::readInputText(*dir / kVerdictsFileName, {.maxBytes = kHelperStateMaxBytes});
  if (!text) return state;
  auto doc = platform::parseInputJson(*text);
  if (!doc || !doc->is_object()) return state;
  auto mono = doc->find("continuousMs");
  auto seals = doc->find("seals");
  if (mono == doc->end() || !mono->is_number() || !std::isfinite(mono->get<double>()) || seals == doc->end() ||
      !seals->is_object())
    return state;
  std::map<std::string, Verdict> verdicts;
  for (auto e = seals->begin(); e != seals->end(); ++e) {
    if (!e->is_object()) return state;
    auto held = e->find("held");
    if (held == e->end() || !held->is_boolean()) return state;
    Verdict v{held->get<bool>(), 0, std::nullopt};
    if (v.held) {
      auto left = e->find("remainingMs");
      if (left == e->end() || !left->is_number() || !std::isfinite(left->get<double>())) return state;
      v.remainingMs = left->get<double>();
      if (auto p = e->find("pausedRemainingMs"); p != e->end() && p->is_number() && std::isfinite(p->get<double>()))
        v.pausedRemainingMs = p->get<double>();
    }
    verdicts.emplace(e.key(), v);
  }
  state.verdicts = std::move(verdicts);
  state.verdictsContinuousMs = mono->get<double>();
  if (auto boot = doc->find("bootSession"); boot != doc->end() && boot->is_string())
    state.verdictsBootSession = boot->get<std::string>();
  return state;
}

std::optional<double> held_for(const HelperState& helper, const HardLock& l, const MergeTime& time) {
  double left = 0;
  if (auto v = helper.verdicts.find(l.instanceId); v != helper.verdicts.end()) {
    if (!v->second.held) return std::nullopt;
    // What the helper left counts down on the continuous clock while the machine runs, also while
    // the helper sleeps or is stopped, as the helper's own judgement does. Across a restart of the
    // machine it stays as published until the helper judges it again.
    double since = 0;
    if (time.bootSession && helper.verdictsBootSession && *time.bootSession == *helper.verdictsBootSession) {
      const double d = time.continuousMs - helper.verdictsContinuousMs;
      if (std::isfinite(d) && d > 0) since = d;
    }
    left = v->second.remainingMs - since;
  } else if (l.sealedContinuousMs && l.sealedBootSession && time.bootSession &&
             *l.sealedBootSession == *time.bootSession) {
    // Not judged yet: elapsed time since its start in this boot.
    left = (l.endsAtMs - l.sealedAtMs) - (time.continuousMs - *l.sealedContinuousMs);
  } else {
    left = l.endsAtMs - time.now;
  }
  if (!(left > 0) || !std::isfinite(left)) return std::nullopt;
  return left;
}

// --- Merge ----------------------------------------------------------------------------------------

namespace {

bool over_by_helper(const HelperState& helper, const std::string& id) {
  auto v = helper.verdicts.find(id);
  return v != helper.verdicts.end() && !v->second.held;
}

}  // namespace

SealFile merge_seals(SealFile file, std::vector<HardLock> incoming, const HelperState& helper, const MergeTime& time) {
  const double now = time.now;
  const seal_pause::Clocks clocks{now, time.continuousMs, time.bootSession};
  for (auto& stored : file.locks) drop_own_apps(stored.apps);

  for (auto& in : incoming) {
    drop_own_apps(in.apps);
    if (file.released.contains(in.instanceId) || file.ended.contains(in.instanceId)) continue;
    if (over_by_helper(helper, in.instanceId)) continue;  // over, or released by the manual unlock
    if (in.sealedAtMs > now + kFutureSlackMs) {
      klog::warn(kLog, "seal {} refused: sealed in the future", in.instanceId);
      continue;
    }

    auto same = std::find_if(file.locks.begin(), file.locks.end(),
                             [&](const HardLock& l) { return l.instanceId == in.instanceId; });
    if (same != file.locks.end()) {
      HardLock& l = *same;
      append_missing(l.apps, in.apps);
      append_missing(l.domains, in.domains);
      // The pause arithmetic runs on the page's end; the end here never moves back from it: what
      // the page read as not taken of a break stays in the seal until the helper gives it back.
      const double untaken = std::max(l.untakenBreakMs.value_or(0), 0.0);
      seal_pause::Timing t = seal_pause::merge({l.endsAtMs - untaken, l.suspendUntilMs, l.pauseAdjustment},
                                               l.sealedAtMs, in.endsAtMs, in.suspendUntilMs, clocks);
      const double end = std::min(l.sealedAtMs + seal_pause::kMaxSealMs, std::max(l.endsAtMs, t.endsAtMs + untaken));
      l.untakenBreakMs.reset();
      if (end > t.endsAtMs) l.untakenBreakMs = end - t.endsAtMs;
      l.endsAtMs = end;
      l.suspendUntilMs = t.suspendUntilMs;
      l.pauseAdjustment = t.pause;
      l.label = std::move(in.label);
      l.kind = std::move(in.kind);
      continue;
    }

    seal_pause::Timing t = seal_pause::start(in.sealedAtMs, in.endsAtMs, in.suspendUntilMs, now);
    if (!(t.endsAtMs > now)) continue;  // over before it began: nothing to seal
    in.endsAtMs = t.endsAtMs;
    in.suspendUntilMs = t.suspendUntilMs;
    in.pauseAdjustment.reset();
    in.untakenBreakMs.reset();
    // The start placed on the continuous clock, read now, a moment after the page stamped it.
    in.sealedBootSession = time.bootSession;
    in.sealedContinuousMs.reset();
    if (time.bootSession) in.sealedContinuousMs = time.continuousMs - (now - in.sealedAtMs);
    klog::info(kLog, "sealing hard lock {} until {}", in.instanceId, plain_ms(in.endsAtMs));
    file.locks.push_back(std::move(in));
  }

  // A seal the helper gave over leaves the file; its id goes into `ended`, so the page cannot
  // seal it anew (the helper has seen it over, and forgets it once it is gone from here). Ended
  // ids are kept a day: a seal lasts at most twelve hours.
  std::erase_if(file.locks, [&](const HardLock& l) {
    if (!over_by_helper(helper, l.instanceId)) return false;
    file.ended[l.instanceId] = now;
    return true;
  });
  std::erase_if(file.ended, [&](const auto& entry) { return !(now - entry.second < kKeepMs); });
  return file;
}

// --- Commands -------------------------------------------------------------------------------------

std::expected<void, std::string> set_hard_locks(std::vector<HardLock> locks, const platform::Clock& clock) {
  const MergeTime time{clock.wallMsWhole(), continuous_ms(clock),
                       clock.bootSession()};
  SealFile file = read_seals();
  HelperState helper = read_helper_state();
  return write_seals(merge_seals(std::move(file), std::move(locks), helper, time));
}

std::expected<void, std::string> release_hard_lock(const std::string& instanceId, std::string_view reason,
                                                   const platform::Clock& clock) {
  SealFile file = read_seals();
  const double now = clock.wallMsWhole();
  auto removed = std::erase_if(file.locks, [&](const HardLock& l) { return l.instanceId == instanceId; });
  if (removed > 0) klog::info(kLog, "released hard lock {} (reason: {})", instanceId, reason);
  file.released[instanceId] = now;
  std::erase_if(file.released, [&](const auto& entry) {
    return entry.first != instanceId && now - entry.second >= kKeepMs;
  });
  return write_seals(file);
}

namespace {

// The top-level JSON object of a file in the support directory; none when it cannot be had.
std::optional<json::Value> support_json(const fs::path& dir, std::string_view name) {
  auto text = platform::readInputText(dir / name);
  if (!text) return std::nullopt;
  auto doc = json::parse_strict(*text);
  if (!doc || !doc->is_object()) return std::nullopt;
  return std::move(*doc);
}

// The ids an account switch releases besides the seals of HardLocks.json: the helper's adopted
// occurrences, then what the shared release rule covers (release_scope.h). The files are read
// loosely: whatever names an id is released.
std::vector<std::string> other_ids_to_release(double now) {
  std::vector<std::string> ids;
  auto dir = paths::support_dir();
  if (!dir) return ids;
  if (auto adopted = support_json(*dir, kAdoptedFileName); adopted && adopted->contains("locks")) {
    for (const auto& l : (*adopted)["locks"])
      if (l.is_object() && l.contains("instanceId") && l["instanceId"].is_string())
        ids.push_back(l["instanceId"].get<std::string>());
  }
  auto number = [](const json::Value& o, const char* key) {
    auto it = o.find(key);
    return it != o.end() && it->is_number() ? std::optional<double>(it->get<double>()) : std::nullopt;
  };
  auto text = [](const json::Value& o, const char* key) {
    auto it = o.find(key);
    return it != o.end() && it->is_string() ? std::optional<std::string>(it->get<std::string>()) : std::nullopt;
  };
  std::vector<release_scope::Occurrence> occurrences;
  if (auto schedules = support_json(*dir, "Schedules.json"); schedules && schedules->contains("windows")) {
    for (const auto& w : (*schedules)["windows"]) {
      if (!w.is_object()) continue;
      auto occ = text(w, "occId");
      auto starts = number(w, "startsAtMs");
      if (occ && starts) occurrences.push_back({*occ, *starts});
    }
  }
  std::optional<release_scope::Room> room;
  if (auto file = support_json(*dir, "StudyRoom.json"); file && file->contains("policy")) {
    const auto& p = (*file)["policy"];
    if (p.is_object())
      if (auto session = text(p, "sessionId"))
        room = release_scope::Room{text(p, "policyId").value_or(""), *session, number(p, "startsAtMs").value_or(0)};
  }
  for (auto& id : release_scope::covered_ids(occurrences, room, now)) ids.push_back(std::move(id));
  return ids;
}

}  // namespace

std::expected<void, std::string> release_all_hard_locks(std::string_view reason, const platform::Clock& clock) {
  klog::info(kLog, "releasing all hard locks (reason: {})", reason);
  // Everything present now is released by its id, whatever its stamps say: a lock, window or room
  // written afterwards is enforced, even with the clock set back. The cut-off is still written for
  // older readers.
  const double now = clock.wallMsWhole();
  SealFile file = read_seals();
  SealFile out;
  out.released = file.released;
  out.ended = file.ended;
  for (const auto& l : file.locks) out.released[l.instanceId] = now;
  for (auto& id : other_ids_to_release(now)) out.released[id] = now;
  out.releasedAllBeforeMs = now;
  out.releasedById = true;
  return write_seals(out);
}

namespace {

// The seals of AdoptedLocks.json (the helper's format, read with the same rules); none when it is
// missing, unreadable or not version 1.
std::vector<HardLock> read_adopted() {
  auto dir = paths::support_dir();
  if (!dir) return {};
  auto text = platform::readInputText(*dir / kAdoptedFileName);
  if (!text) return {};
  auto file = decode_seal_file(*text);
  if (!file || file->version != 1) return {};
  return std::move(file->locks);
}

}  // namespace

std::vector<HardLock> sealed(const SealFile& file, const std::vector<HardLock>& adopted, const HelperState& helper) {
  std::vector<HardLock> out;
  std::set<std::string> seen;
  for (const auto* list : {&file.locks, &adopted})
    for (const auto& l : *list)
      if (seen.insert(l.instanceId).second) out.push_back(l);
  // A seal the helper holds that neither file shows here (a file this program cannot read): it
  // counts for the time the verdict left, without a label.
  for (const auto& [id, v] : helper.verdicts) {
    if (!v.held || seen.contains(id)) continue;
    HardLock l;
    l.instanceId = id;
    out.push_back(std::move(l));
  }
  return out;
}

HardLockView hard_lock_state(const platform::Clock& clock) {
  const MergeTime time{clock.wallMsWhole(), continuous_ms(clock), clock.bootSession()};
  SealFile file = read_seals();
  HelperState helper = read_helper_state();
  HardLockView view;
  for (const auto& l : sealed(file, read_adopted(), helper)) {
    auto left = held_for(helper, l, time);
    if (!left) continue;
    if (l.kind == "manual") view.manualInstanceIds.push_back(l.instanceId);
    if (!l.label.empty() || !l.kind.empty()) view.labels.push_back(l.label);
    ++view.count;
    const double release = time.now + *left;
    if (!view.nextReleaseMs || release < *view.nextReleaseMs) view.nextReleaseMs = release;
  }
  view.unlockedAtMs = helper.unlockedAtMs;
  view.unlockRemainingMs = helper.unlockRemainingMs;
  return view;
}

bool seals_enforced(const blocking::Machine& machine) {
  return hard_lock_state(machine.clock).count != 0 && blocking::helper_alive(machine);
}

std::expected<void, std::string> request_unlock() {
  auto dir = paths::support_dir();
  if (!dir) return std::unexpected(dir.error());
  // The temporary file's hidden name does not begin with "UNLOCK", and it is removed when the
  // write fails, so a failed request never leaves anything the helper would count as a marker.
  if (auto written = paths::write_atomic(*dir / kUnlockMarker, kUnlockMarkerText); !written) {
    return std::unexpected("cannot start the unlock: " + written.error());
  }
  klog::info(kLog, "manual unlock requested");
  return {};
}

std::expected<void, std::string> cancel_unlock() {
  auto dir = paths::support_dir();
  if (!dir) return std::unexpected(dir.error());

  // The names that would still count as a marker; nothing when the folder cannot be listed.
  auto markers = [&]() {
    std::vector<fs::path> out;
    std::error_code ec;
    fs::directory_iterator it(*dir, ec), end;
    for (; !ec && it != end; it.increment(ec))
      if (it->path().filename().string().starts_with(kUnlockMarker)) out.push_back(it->path());
    return out;
  };

  std::map<fs::path, std::string> failures;
  for (const auto& p : markers()) {
    std::error_code ec;
    fs::remove(p, ec);  // a file, a link, or an empty folder
    if (ec) failures[p] = ec.message();
  }
  // Whatever is still there keeps the helper counting down: the unlock is not cancelled.
  auto left = markers();
  if (left.empty()) return {};
  auto why = failures.find(left.front());
  return std::unexpected("cannot cancel the unlock: " + left.front().filename().string() + ": " +
                         (why != failures.end() ? why->second : std::string("still present")));
}

// --- IPC bindings ---------------------------------------------------------------------------------

namespace command {
namespace {

std::expected<const json::Value*, ArgumentError> argument(const json::Value& args, std::string_view key) {
  if (!args.is_object()) return std::unexpected(ArgumentError{std::string(key), "expected an object of arguments"});
  auto it = args.find(key);
  if (it == args.end()) return std::unexpected(ArgumentError{std::string(key), "missing required key"});
  return &*it;
}

std::expected<std::string, ArgumentError> string_argument(const json::Value& args, std::string_view key) {
  auto v = argument(args, key);
  if (!v) return std::unexpected(v.error());
  if (!(*v)->is_string())
    return std::unexpected(ArgumentError{std::string(key), "expected a string, found " +
                                                               std::string(json::field::kind_name(**v))});
  return (*v)->get<std::string>();
}

Reply null_or(std::expected<void, std::string> r) {
  if (!r) return std::unexpected(Failure{std::move(r.error())});
  return json::Ordered();
}

}  // namespace

Reply set_hard_locks(const json::Value& args) {
  auto v = argument(args, "locks");
  if (!v) return std::unexpected(Failure{v.error()});
  auto locks = decode_locks(**v);
  if (!locks) return std::unexpected(Failure{ArgumentError{"locks", locks.error()}});
  return null_or(hardlock::set_hard_locks(std::move(*locks)));
}

Reply release_hard_lock(const json::Value& args) {
  auto id = string_argument(args, "instanceId");
  if (!id) return std::unexpected(Failure{id.error()});
  auto reason = string_argument(args, "reason");
  if (!reason) return std::unexpected(Failure{reason.error()});
  return null_or(hardlock::release_hard_lock(*id, *reason));
}

Reply release_all_hard_locks(const json::Value& args) {
  auto reason = string_argument(args, "reason");
  if (!reason) return std::unexpected(Failure{reason.error()});
  return null_or(hardlock::release_all_hard_locks(*reason));
}

Reply hard_lock_state(const json::Value& /*args*/) { return to_json(hardlock::hard_lock_state()); }

Reply request_unlock(const json::Value& /*args*/) { return null_or(hardlock::request_unlock()); }

Reply cancel_unlock(const json::Value& /*args*/) { return null_or(hardlock::cancel_unlock()); }

}  // namespace command
}  // namespace hardlock
