#include "blocking/hardlock.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>

#include "blocking/apps.h"
#include "platform/input_file.h"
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
    o["pauseAdjustment"] = std::move(p);
  }
  if (l.sealedBootSession) o["sealedBootSession"] = *l.sealedBootSession;
  if (l.sealedContinuousMs) o["sealedContinuousMs"] = *l.sealedContinuousMs;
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
  if (doc->contains("released")) {
    auto released = json::field::get_object(*doc, "released");
    if (!released) return std::unexpected(released.error());
    for (const auto& [id, value] : (*released)->items()) {
      if (!value.is_number() || !std::isfinite(value.get<double>()))
        return std::unexpected("key \"released\": expected numbers");
      f.released[id] = value.get<double>();
    }
  }
  auto all = json::field::optional_number(*doc, "releasedAllBeforeMs");
  if (!all) return std::unexpected(all.error());
  f.releasedAllBeforeMs = all->value_or(0);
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
  auto text = platform::readInputText(*dir / kSealFileName);
  if (!text) return {};
  auto file = decode_seal_file(*text);
  if (!file || file->version != 1) return {};
  return std::move(*file);
}

std::expected<void, std::string> write_seals(const SealFile& file) {
  auto dir = paths::support_dir();
  if (!dir) return std::unexpected(dir.error());
  auto bytes = encode_seal_file(file);
  if (!bytes) return std::unexpected("cannot serialize seals: " + bytes.error());
  const fs::path target = *dir / kSealFileName;
  if (auto present = platform::readInputText(target); present && *present == *bytes) return {};
  auto written = paths::write_atomic(target, *bytes);
  if (!written) return std::unexpected("cannot write seals: " + written.error());
  return {};
}

HelperState read_helper_state() {
  auto dir = paths::support_dir();
  if (!dir) return {};
  auto text = platform::readInputText(*dir / kHelperStateFileName, {.maxBytes = kHelperStateMaxBytes});
  if (!text) return {};
  auto doc = platform::parseInputJson(*text);
  if (!doc || !doc->is_object()) return {};
  auto unlocked = json::field::optional_number(*doc, "unlockedAtMs");
  auto remaining = json::field::optional_number(*doc, "unlockRemainingMs", /*null_is_absent=*/true);
  if (!unlocked || !remaining) return {};
  HelperState state{*remaining, unlocked->value_or(0), std::nullopt, {}, std::nullopt, std::nullopt};
  // Keys a newer helper adds: one of the wrong kind reads as absent, like an older helper's file.
  if (auto ids = json::field::get_string_array(*doc, "unlockedSeals")) state.unlockedSeals = std::move(*ids);
  if (auto it = doc->find("served"); it != doc->end() && it->is_object()) {
    for (auto e = it->begin(); e != it->end(); ++e)
      if (e->is_number() && std::isfinite(e->get<double>())) state.served.emplace(e.key(), e->get<double>());
  }
  if (auto it = doc->find("lastTick"); it != doc->end() && it->is_object()) {
    auto boot = it->find("bootSession");
    auto mono = it->find("continuousMs");
    if (boot != it->end() && boot->is_string() && mono != it->end() && mono->is_number() &&
        std::isfinite(mono->get<double>())) {
      state.lastTickBootSession = boot->get<std::string>();
      state.lastTickContinuousMs = mono->get<double>();
    }
  }
  return state;
}

// --- Merge ----------------------------------------------------------------------------------------

namespace {

bool unlocked_by_helper(const HelperState& helper, const HardLock& l) {
  if (helper.unlockedSeals)
    return std::find(helper.unlockedSeals->begin(), helper.unlockedSeals->end(), l.instanceId) !=
           helper.unlockedSeals->end();
  return helper.unlockedAtMs > 0 && helper.unlockedAtMs >= l.sealedAtMs;
}

// Whether the helper is done with a seal: it served the seal's length, or an unlock released it.
// A seal's wall end says nothing of this once the clock has moved.
bool finished_by_helper(const HelperState& helper, const HardLock& l) {
  if (helper.unlockedSeals && unlocked_by_helper(helper, l)) return true;
  auto served = helper.served.find(l.instanceId);
  return served != helper.served.end() && served->second >= l.endsAtMs - l.sealedAtMs;
}

// Elapsed time since the helper's last tick, when that tick was in this boot: the helper's seals
// ran on meanwhile (asleep, or the helper stopped), and its next tick finds them that much older.
// Across a restart of the machine the downtime counts nothing, as for the helper.
double since_helper_tick(const HelperState& helper, const platform::Clock& clock) {
  if (!helper.lastTickContinuousMs || !helper.lastTickBootSession) return 0;
  auto boot = clock.bootSession();
  if (!boot || *boot != *helper.lastTickBootSession) return 0;
  const double since = continuous_ms(clock) - *helper.lastTickContinuousMs;
  return since > 0 && std::isfinite(since) ? since : 0;
}

// When a seal the helper is not done with is released, as seen from `now`; none once it is over.
// The helper holds a seal it has served until it has served the rest of its length, whatever the
// wall clock did meanwhile (moved ahead, or a restart of the machine whose downtime it does not
// count). A seal it has never met is judged on its wall end, as the helper judges it on meeting it.
std::optional<double> release_by_helper(const HelperState& helper, const HardLock& l, double now, double sinceTick) {
  if (finished_by_helper(helper, l)) return std::nullopt;
  auto served = helper.served.find(l.instanceId);
  if (served != helper.served.end()) {
    const double left = l.endsAtMs - l.sealedAtMs - served->second - sinceTick;
    if (!(left > 0)) return std::nullopt;
    if (std::isfinite(now + left)) return now + left;  // a damaged file's extremes fall back on the wall end
  }
  if (!(l.endsAtMs > now)) return std::nullopt;
  return l.endsAtMs;
}

}  // namespace

SealFile merge_seals(SealFile file, std::vector<HardLock> incoming, const HelperState& helper, const MergeTime& time) {
  const double now = time.now;
  const seal_pause::Clocks clocks{now, time.continuousMs, time.bootSession};
  for (auto& stored : file.locks) drop_own_apps(stored.apps);

  for (auto& in : incoming) {
    drop_own_apps(in.apps);
    if (unlocked_by_helper(helper, in)) continue;  // released by the manual unlock
    if (file.released.contains(in.instanceId)) continue;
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
      seal_pause::Timing t = seal_pause::merge({l.endsAtMs, l.suspendUntilMs, l.pauseAdjustment}, l.sealedAtMs,
                                               in.endsAtMs, in.suspendUntilMs, clocks);
      l.endsAtMs = t.endsAtMs;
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
    // The start placed on the continuous clock, read now, a moment after the page stamped it.
    in.sealedBootSession = time.bootSession;
    in.sealedContinuousMs.reset();
    if (time.bootSession) in.sealedContinuousMs = time.continuousMs - (now - in.sealedAtMs);
    klog::info(kLog, "sealing hard lock {} until {}", in.instanceId, plain_ms(in.endsAtMs));
    file.locks.push_back(std::move(in));
  }

  std::erase_if(file.locks, [&](const HardLock& l) { return finished_by_helper(helper, l); });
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

std::expected<void, std::string> release_all_hard_locks(std::string_view reason, const platform::Clock& clock) {
  klog::info(kLog, "releasing all hard locks (reason: {})", reason);
  SealFile empty;
  empty.releasedAllBeforeMs = clock.wallMsWhole();
  return write_seals(empty);
}

HardLockView hard_lock_state(const platform::Clock& clock) {
  const double now = clock.wallMsWhole();
  SealFile file = read_seals();
  HelperState helper = read_helper_state();
  const double sinceTick = since_helper_tick(helper, clock);
  HardLockView view;
  for (const auto& l : file.locks) {
    auto release = release_by_helper(helper, l, now, sinceTick);
    if (!release) continue;
    if (l.kind == "manual") view.manualInstanceIds.push_back(l.instanceId);
    view.labels.push_back(l.label);
    ++view.count;
    if (!view.nextReleaseMs || *release < *view.nextReleaseMs) view.nextReleaseMs = *release;
  }
  view.unlockedAtMs = helper.unlockedAtMs;
  view.unlockRemainingMs = helper.unlockRemainingMs;
  return view;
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
