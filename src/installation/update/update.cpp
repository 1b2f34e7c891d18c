/*
 * Looks for updates in the background, installs them when nothing is enforcing, and settles the
 * result at the next start. A tick of evaluate checks the feed when due, waits for a long enough
 * quiet stretch, asks the feed again, installs and restarts. Progress lives in UpdateState's
 * `inner` under its mutex, which is released before feed calls, notifications and sleeps. A marker
 * file carries the attempt over the restart, where reconcile reads it to tell a finished update
 * from a failed one. The outside world is reached through Env, which program_env fills for the
 * running program.
 */
#include "installation/update/update.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <future>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "blocking/blocking.h"
#include "blocking/hardlock.h"
#include "cloud/client.h"
#include "friend_focus/friend_focus.h"
#include "installation/bundle.h"
#include "platform/input_file.h"
#include "platform/self_exe.h"
#include "shell/notify.h"
#include "shell/quit.h"
#include "shell/runtime.h"
#include "shell/test_control.h"
#include "store/log.h"
#include "store/paths.h"
#include "store/settings.h"

namespace update {

namespace {

constexpr std::string_view kTarget = "kelvane_lib::update";

// The wall clock can be set back; the unsigned difference would then wrap to a huge age and make
// intervals look elapsed, so it stops at 0.
std::uint64_t since(std::uint64_t now, std::uint64_t then) { return now > then ? now - then : 0; }
// An Env may leave `exiting` unset, which counts as not exiting.
bool exiting(const Env& env) { return env.exiting && env.exiting(); }

// Test builds can hold an installed update before its restart (the test control operation
// "updateHoldRestart"), to ask for a quit exactly there; the program's exit lets it go.
std::atomic<bool> restart_held{false};
std::uint64_t ms(milliseconds d) { return d.count() > 0 ? static_cast<std::uint64_t>(d.count()) : 0; }

// Takes no lock, so `in` must be a copy or the caller must hold the mutex. Unset members are
// written as null, which keeps every key present.
json::Ordered snapshot_of(const std::string& version, const Inner& in, bool blocked) {
  json::Ordered s = json::Ordered::object();
  s["current"] = version;
  s["stage"] = in.stage;
  s["available"] = in.available ? json::Ordered(*in.available) : json::Ordered(nullptr);
  s["error"] = in.error ? json::Ordered(*in.error) : json::Ordered(nullptr);
  s["blockedBySession"] = blocked;
  return s;
}

// Copies under the lock and emits after releasing it, so a slow listener does not hold up the
// state. Call it without holding state.mutex, which it takes itself.
void emit_status(const Env& env, UpdateState& state) {
  Inner copy;
  {
    std::lock_guard lock(state.mutex);
    copy = state.inner;
  }
  env.emit(snapshot_of(env.version, copy, false));
}

// The members of the marker in their order, for both of its forms.
constexpr const char* kMarkerKeys[] = {"stage", "to", "atMs", "fails", "wasVisible", "restarting"};

// `index` is the position in kMarkerKeys, so that array and these cases must change together: 0
// and 1 are texts, 2 and 3 unsigned numbers, the rest booleans. A value of the wrong type answers
// false, on which parse_marker drops the whole marker.
bool read_member(Marker& m, std::size_t index, const json::Value& v) {
  switch (index) {
    case 0:
    case 1:
      if (!v.is_string()) return false;
      (index == 0 ? m.stage : m.to) = v.get<std::string>();
      return true;
    case 2:
    case 3:
      if (!v.is_number_unsigned()) return false;
      (index == 2 ? m.atMs : m.fails) = v.get<std::uint64_t>();
      return true;
    default:
      if (!v.is_boolean()) return false;
      (index == 4 ? m.wasVisible : m.restarting) = v.get<bool>();
      return true;
  }
}

std::optional<fs::path> running_executable() {
  // Read once, before any update can move the file away under this process.
  static const std::optional<fs::path> exe = []() -> std::optional<fs::path> {
    auto p = platform::self_exe();
    if (!p) return std::nullopt;
    return *p;
  }();
  return exe;
}

const std::vector<std::string>& process_args() {
  static const std::vector<std::string> args = platform::self_args();
  return args;
}

bool main_window_visible(const shell::AppHandle& app) {
  // Shared with the posted closure, because that may run only after the wait below has timed out
  // and this function's locals are gone.
  auto answer = std::make_shared<std::promise<bool>>();
  auto future = answer->get_future();
  auto posted = app.run_on_main_thread([app, answer] {
    auto window = app.get_window("main");
    answer->set_value(window && window->is_visible());
  });
  if (!posted) return false;
  // A main loop that does not answer counts as "not visible".
  if (future.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return false;
  return future.get();
}

// Loads the settings at each call instead of keeping one updater. `bundle` stays unset when the
// path of the executable is unknown.
std::expected<std::unique_ptr<Updater>, std::string> build_program_updater(const shell::AppHandle& app) {
  const auto& config = app.config().updater;
  auto key = minisign::parse_config_key(config.public_key);
  if (!key) return std::unexpected(key.error());
  const settings::Settings s = settings::load();
  auto url = feed_url(s.cloud_base_url, config.endpoint_path, app.config().version);
  if (!url) return std::unexpected(url.error());
  FeedConfig c;
  c.feed_url = std::move(*url);
  c.key = *key;
  c.extra_root = s.cloud_root_certificate;
  c.current_version = app.config().version;
  if (auto exe = running_executable()) c.bundle = installation::app_bundle(*exe);
  return make_feed_updater(std::move(c));
}

// What updates left beside the application when the program ended during one; up to a few
// gigabytes, so it is removed on the loop thread rather than during start-up.
void remove_leftover_updates() {
  auto exe = running_executable();
  auto bundle = exe ? installation::app_bundle(*exe) : std::nullopt;
  if (!bundle) return;
  if (const std::size_t removed = remove_leftover_work(*bundle); removed > 0) {
    klog::info(kTarget, "removed {} unfinished update folder(s) beside the application", removed);
  }
}

}  // namespace

// ---- timings ------------------------------------------------------------------------------------

std::expected<Timings, std::string> timings_from_json(Timings t, const json::Value& doc) {
  // `t` comes in with the values in force, so `doc` need name only those to change. One unknown
  // name or bad value refuses the whole document, and since `t` is a copy nothing is half applied.
  if (!doc.is_object()) return std::unexpected(std::string("timings must be an object"));
  const std::pair<const char*, milliseconds Timings::*> fields[] = {
      {"firstWaitMs", &Timings::first_wait},         {"firstWaitStepMs", &Timings::first_wait_step},
      {"tickMs", &Timings::tick},                    {"checkIntervalMs", &Timings::check_interval},
      {"quietMs", &Timings::quiet},                  {"announceMs", &Timings::announce},
      {"backoffBaseMs", &Timings::backoff_base},     {"backoffCapMs", &Timings::backoff_cap},
      {"hiddenRestartMs", &Timings::hidden_restart}, {"recentMarkerMs", &Timings::recent_marker},
  };
  for (const auto& [key, value] : doc.items()) {
    auto field = std::find_if(std::begin(fields), std::end(fields), [&](const auto& f) { return key == f.first; });
    if (field == std::end(fields)) return std::unexpected(fmt::format("unknown timing {}", key));
    if (!value.is_number_integer() || value.get<std::int64_t>() < 0) {
      return std::unexpected(fmt::format("{} must be a non-negative integer", key));
    }
    t.*(field->second) = milliseconds(value.get<std::int64_t>());
  }
  return t;
}

Timings UpdateState::timings() const {
  std::lock_guard lock(timing_mutex_);
  return timings_;
}

void UpdateState::set_timings(Timings timings) {
  {
    std::lock_guard lock(timing_mutex_);
    timings_ = timings;
  }
  // Wakes the sleeps in sleep_measured, which then work out their end again from the new timings.
  timing_changed_.notify_all();
}

// Sleeps until `length` after a fixed start and asks `length` again at each wake, so changed
// timings reach a sleep under way. 20 s into a sleep of 60 s, a change to 10 s ends it at once and
// a change to 90 s leaves 70 s. An early wake only goes round the loop. `length` runs with
// timing_mutex_ held and must not call timings() or set_timings().
void UpdateState::sleep_measured(const std::function<milliseconds(const Timings&)>& length) {
  const auto start = std::chrono::steady_clock::now();
  std::unique_lock lock(timing_mutex_);
  for (;;) {
    const auto until = start + length(timings_);
    if (std::chrono::steady_clock::now() >= until) return;
    timing_changed_.wait_until(lock, until);
  }
}

// Takes the member rather than its value, so the sleep can read it again after a change.
void UpdateState::sleep_for(milliseconds Timings::*which) {
  sleep_measured([which](const Timings& t) { return t.*which; });
}

// The remainder gives 0 to 239 extra steps from the wall clock in milliseconds: at now = 1000 it
// is 40 steps on top of first_wait.
void UpdateState::sleep_first_wait(std::uint64_t now) {
  // Spread over installations, so they do not all ask the feed at the same moment.
  sleep_measured([now](const Timings& t) { return t.first_wait + t.first_wait_step * static_cast<std::int64_t>(now % 240); });
}

// ---- marker -------------------------------------------------------------------------------------

std::string marker_text(const Marker& m) {
  // A new member has to be added here as well as in kMarkerKeys and read_member; this function
  // does not go through the array.
  json::Ordered doc = json::Ordered::object();
  doc["stage"] = m.stage;
  doc["to"] = m.to;
  doc["atMs"] = m.atMs;
  doc["fails"] = m.fails;
  doc["wasVisible"] = m.wasVisible;
  doc["restarting"] = m.restarting;
  return json::dump_pretty(doc);
}

// Anything malformed gives a default Marker, so the callers treat a damaged file like a missing
// one.
Marker parse_marker(std::string_view text) {
  auto doc = json::parse_strict(text);  // a repeated key fails here
  if (!doc) return {};
  Marker m;
  if (doc->is_array()) {
    // The array form goes by position and may be short: ["installing", "1.2.0"] sets `stage` and
    // `to` and leaves the rest at their defaults. More values than keys are refused.
    if (doc->size() > std::size(kMarkerKeys)) return {};
    for (std::size_t i = 0; i < doc->size(); ++i) {
      if (!read_member(m, i, (*doc)[i])) return {};
    }
    return m;
  }
  if (!doc->is_object()) return {};
  for (std::size_t i = 0; i < std::size(kMarkerKeys); ++i) {
    auto it = doc->find(kMarkerKeys[i]);
    // A missing key keeps its default and an unknown key is ignored, but a known key of the wrong
    // type voids the marker.
    if (it != doc->end() && !read_member(m, i, *it)) return {};
  }
  return m;
}

std::optional<fs::path> marker_path() {
  auto dir = paths::support_dir();
  if (!dir) return std::nullopt;
  return *dir / kMarkerFileName;
}

Marker read_marker(const Env& env) {
  auto path = env.marker_path();
  if (!path) return {};
  // Anything but a readable file there (a folder too) is no marker.
  const auto text = platform::readInputText(*path, {.followLinks = true});
  if (!text) return {};
  return parse_marker(*text);
}

// A failed save is logged and not reported, so the callers carry on; the next start then judges
// whatever marker is on disk.
void write_marker(const Env& env, const Marker& m) {
  auto path = env.marker_path();
  if (!path) return;
  if (auto written = paths::write_atomic(*path, marker_text(m)); !written) {
    klog::warn(kTarget, "update marker save failed: {}", written.error());
  }
}

// ---- state --------------------------------------------------------------------------------------

std::uint64_t now_ms(const platform::Clock& clock) {
  const double ms = clock.wallMsWhole();
  // Converting a negative double to an unsigned type is undefined, so such a reading becomes 0.
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

// `blocked` is passed in so that the question of enforcement is settled before the mutex is taken.
json::Ordered snapshot(const Env& env, UpdateState& state, bool blocked) {
  std::lock_guard lock(state.mutex);
  return snapshot_of(env.version, state.inner, blocked);
}

json::Ordered snapshot(const shell::AppHandle& app, UpdateState& state, bool blocked) {
  std::lock_guard lock(state.mutex);
  return snapshot_of(app.config().version, state.inner, blocked);
}

bool enforcing_now(const shell::AppHandle& app) {
  if (blocking::blocking_status().active) return true;
  if (hardlock::seals_enforced()) return true;
  // A study room's policy lives outside the block configuration; restarting the program or its
  // helper in the middle of one would break the room's promise as much as a focus session's.
  return friend_focus::local_room_reserved(app);
}

// ---- the check ----------------------------------------------------------------------------------

void check_now(const Env& env, UpdateState& state) {
  {
    // One look at the feed, ending in the stage "error", "idle" or "available". last_check is set
    // in all three cases, so a failed check waits for the interval like a good one. Only the
    // version is stored; evaluate fetches the offer itself again before installing.
    std::lock_guard lock(state.mutex);
    state.inner.stage = "checking";
    state.inner.error.reset();
  }
  emit_status(env, state);
  std::expected<std::optional<Offer>, std::string> result = std::unexpected(std::string());
  if (auto updater = env.build_updater()) {
    result = (*updater)->check();
  } else {
    result = std::unexpected(updater.error());
  }
  const std::uint64_t now = now_ms(env.clock);
  if (!result) {
    klog::info(kTarget, "update check failed (will retry): {}", result.error());
    // `available` keeps its earlier value here; evaluate does not install from it, because it also
    // asks for the stage "available".
    std::lock_guard lock(state.mutex);
    state.inner.stage = "error";
    state.inner.error = result.error();
    state.inner.last_check = now;
  } else if (!*result) {
    std::lock_guard lock(state.mutex);
    state.inner.stage = "idle";
    state.inner.available.reset();
    state.inner.error.reset();
    state.inner.last_check = now;
  } else {
    klog::info(kTarget, "update available: {}", (*result)->version);
    std::lock_guard lock(state.mutex);
    state.inner.stage = "available";
    state.inner.available = (*result)->version;
    state.inner.error.reset();
    state.inner.last_check = now;
  }
  emit_status(env, state);
}

// Counts on from the marker on disk, so the count survives restarts: an attempt begun after two
// failures carries fails = 2 in its marker and becomes failure 3. The stage "failed" makes
// reconcile pass over it at the next start.
std::uint64_t record_failure(const Env& env, const std::string& failure) {
  const Marker previous = read_marker(env);
  const std::uint64_t count = previous.fails + 1;
  klog::warn(kTarget, "update attempt failed ({}); failure #{}", failure, count);
  write_marker(env, Marker{"failed", "", now_ms(env.clock), count, false, false});
  return count;
}

void arm_backoff(const Env& env, UpdateState& state, const std::string& failure) {
  const std::uint64_t count = record_failure(env, failure);
  const Timings t = env.timings();
  // The wait doubles with each failure up to the cap: with a base of 60000 ms the first failure
  // waits 120000 ms and the third 480000 ms. The exponent stops at 20, so a high count from the
  // marker cannot shift by more than the type's width.
  const std::uint64_t delay = std::min(ms(t.backoff_base) << std::min<std::uint64_t>(count, 20), ms(t.backoff_cap));
  {
    std::lock_guard lock(state.mutex);
    state.inner.stage = "error";
    state.inner.error = failure;
    // Held in memory only; the marker keeps the count but not this moment.
    state.inner.retry_at = now_ms(env.clock) + delay;
  }
  emit_status(env, state);
}

// ---- one tick -----------------------------------------------------------------------------------

void evaluate(const Env& env, UpdateState& state) {
  // A tick passes a row of gates: not exiting, no install under way, back-off over, nothing
  // enforcing, an offer available, quiet for long enough. One that is closed ends the tick, and
  // the next tick starts again from the stored state.
  if (exiting(env)) return;
  const std::uint64_t now = now_ms(env.clock);
  const Timings t = env.timings();
  {
    std::lock_guard lock(state.mutex);
    if (state.inner.installing || now < state.inner.retry_at) return;
  }
  const bool enforced = env.enforcing();
  bool first_quiet = false;
  std::uint64_t last_check = 0;
  {
    std::lock_guard lock(state.mutex);
    // True when no quiet stretch was being counted, as on the first tick after enforcement ended.
    // It forces a check at that moment even when the last one is recent.
    first_quiet = state.inner.quiet_since == 0;
    if (enforced) {
      state.inner.quiet_since = 0;
    } else if (state.inner.quiet_since == 0) {
      state.inner.quiet_since = now;
    }
    last_check = state.inner.last_check;
  }
  if (enforced) return;

  if (last_check == 0 || since(now, last_check) >= ms(t.check_interval) || first_quiet) check_now(env, state);

  std::string version;
  std::uint64_t quiet_since = 0;
  {
    std::lock_guard lock(state.mutex);
    // Goes by the shared state and not by a result of check_now, so an offer found on an earlier
    // tick or by a command counts as well.
    if (state.inner.stage != "available" || !state.inner.available) return;
    version = *state.inner.available;
    quiet_since = state.inner.quiet_since;
  }
  // A stretch that began on this tick has the age 0, so unless `quiet` is 0 the install waits for
  // a later tick.
  if (quiet_since == 0 || since(now, quiet_since) < ms(t.quiet)) return;

  // A second look right before installing: the offer may have been withdrawn meanwhile.
  auto updater = env.build_updater();
  if (!updater) {
    arm_backoff(env, state, fmt::format("re-check failed: {}", updater.error()));
    return;
  }
  auto offer = (*updater)->check();
  // A failed second look counts as a failed attempt and arms the back-off, unlike a failed check
  // in check_now, which is only repeated later.
  if (!offer) {
    arm_backoff(env, state, fmt::format("re-check failed: {}", offer.error()));
    return;
  }
  if (!*offer) {
    std::lock_guard lock(state.mutex);
    state.inner.stage = "idle";
    state.inner.available.reset();
    return;
  }

  if (auto shown = env.notify(fmt::format("Updating Kelvane to {}", version),
                              "It only takes a moment — Kelvane will reopen exactly as you left it.");
      !shown) {
    klog::info(kTarget, "update notification not shown: {}", shown.error());
  }
  env.sleep(&Timings::announce);
  // Asked again because a block may have begun during the announcement, after the question at the
  // top of the tick.
  if (env.enforcing()) {
    klog::info(kTarget, "a block started during the announcement; postponing {}", version);
    std::lock_guard lock(state.mutex);
    // Zeroed so that a full quiet stretch has to pass after the block, although the offer stays
    // available.
    state.inner.quiet_since = 0;
    return;
  }

  {
    std::lock_guard lock(state.mutex);
    state.inner.stage = "downloading";
  }
  emit_status(env, state);
  // Asked before the marker is written, because the answer goes into it and helps reconcile decide
  // whether the new build starts hidden.
  const bool visible = env.main_visible();
  // From the marker on, the program's exit waits for this attempt to leave the marker right.
  const ExitWait exit_waits_for_this;
  // Comes after the guard on purpose: a quit asked earlier is seen here, and a later one finds the
  // attempt already registered.
  if (exiting(env)) return;
  // The marker names the version actually being installed (the second look's).
  const std::string& installing = (*offer)->version;
  // Kept for its failure count, which the new markers carry on, and to be put back when a quit
  // stops the install.
  const Marker previous = read_marker(env);
  // Written before the install begins, so that a program ending in the middle leaves a trace for
  // reconcile. `restarting` stays false until the new build is in place.
  write_marker(env, Marker{"installing", installing, now_ms(env.clock), previous.fails, visible, false});
  {
    std::lock_guard lock(state.mutex);
    state.inner.stage = "installing";
    state.inner.installing = true;
  }
  emit_status(env, state);

  auto installed = (*updater)->download_and_install(**offer);
  if (!installed && exiting(env)) {
    // The user's quit stopped it: no failure, and nothing for the next start to judge.
    write_marker(env, previous);
    klog::info(kTarget, "the update to {} was stopped by the quit", installing);
    return;
  }
  if (!installed) {
    {
      std::lock_guard lock(state.mutex);
      // Must be cleared here, since arm_backoff does not do it; left set, it would make evaluate
      // return early for the rest of this run.
      state.inner.installing = false;
    }
    arm_backoff(env, state, fmt::format("download/install failed: {}", installed.error()));
    return;
  }
  // A quit asked meanwhile is not undone by a restart: the new build runs at the next start, which
  // finishes the update (and, not restarted by us, shows the window).
  const auto runs_next_start = [&] {
    // Sets `restarting` back to false: when the restart itself gives way to a quit, the marker
    // already says true, and reconcile could then start the program hidden.
    write_marker(env, Marker{"installing", installing, now_ms(env.clock), previous.fails, visible, false});
    klog::info(kTarget, "update to {} installed; it runs from the next start", installing);
  };
  if (exiting(env)) return runs_next_start();
  // Has to be on disk before env.restart(), since a restart that works does not come back here.
  // The fresh time also lets reconcile measure from the restart and not from the start of the
  // download.
  write_marker(env, Marker{"installing", installing, now_ms(env.clock), previous.fails, visible, true});
  klog::info(kTarget, "update to {} installed; restarting", installing);
  const std::string failed = env.restart();
  if (failed == kRestartQuit) return runs_next_start();
  // Still here: the new build is in place and the next start finishes the update. Until then the
  // installing flag keeps every tick idle.
  klog::error(kTarget, "could not restart into the update: {}", failed);
}

// ---- start-up -----------------------------------------------------------------------------------

Reconciled reconcile(const Env& env) {
  // Settles what the previous run left. Without an "installing" marker there is nothing to do;
  // when the running version equals `to` the update succeeded; otherwise a recent marker is left
  // for a later start and an older one is recorded as a failure.
  const Marker m = read_marker(env);
  if (m.stage != "installing") return {};
  const std::uint64_t now = now_ms(env.clock);
  const Timings t = env.timings();
  if (!m.to.empty() && m.to == env.version) {
    klog::info(kTarget, "update to {} completed", m.to);
    // The stage "done" keeps the notice from showing again at the next start, and the zero count
    // lets a later failure begin at the shortest back-off.
    write_marker(env, Marker{"done", "", 0, 0, false, false});
    if (auto shown = env.notify("Kelvane updated", fmt::format("You're now on version {}.", m.to)); !shown) {
      klog::info(kTarget, "update notification not shown: {}", shown.error());
    }
    // All three must hold, so a start by the user shows the window. With hidden_restart at 60 s, a
    // marker five minutes old does not hide it even if the window was hidden before.
    const bool hidden = since(now, m.atMs) < ms(t.hidden_restart) && m.restarting && !m.wasVisible;
    return {hidden, true};
  }
  if (since(now, m.atMs) < ms(t.recent_marker)) {
    klog::info(kTarget, "update marker present and recent; leaving it alone");
    return {};
  }
  (void)record_failure(env, "the install did not change the app version");
  return {};
}

Reconciled reconcile(const shell::AppHandle& app) {
  auto state = app.try_state<UpdateState>();
  // The state must be registered with `app` before this call; there is no fallback for a missing
  // one.
  if (!state) shell::fatal("state not managed: update state");
  return reconcile(program_env(app, *state));
}

// ---- helper refresh -----------------------------------------------------------------------------

namespace {

// Whether `pid` has ended (gone, or a zombie: a helper this process started before it replaced
// its image is still its child, and nobody else will reap it).
bool ended(pid_t pid) {
  int status = 0;
  // For an ended child waitpid answers its pid and reaps it. It answers 0 for a child still
  // running and fails for a process that is not our child; both go on to /proc.
  if (::waitpid(pid, &status, WNOHANG) == pid) return true;
  // The process may end between the open and the read: no text, ended.
  const auto text = platform::readProcFile("/proc/" + std::to_string(pid) + "/stat");
  if (!text || text->empty()) return true;
  // The command name stands in parentheses and may itself hold spaces or ")", so the search runs
  // from the end: in "42 (a) b) Z 1" the state letter is two places after the last ")". A text too
  // short for it counts as still running.
  const auto close = text->rfind(')');
  return close != std::string::npos && close + 2 < text->size() && (*text)[close + 2] == 'Z';
}

}  // namespace

// Moves the helper to the new build by the way it is being run: first the background item, then
// the login item, then a process started directly. The first that applies ends the function, also
// when it fails, so two ways never start a helper each. Failures are only logged.
void refresh_helper(const std::function<bool()>& enforcing, const persistence::Machine& m) {
  if (enforcing()) {
    klog::info(kTarget, "helper refresh postponed: something is enforcing");
    return;
  }
  auto service = persistence::smappservice::service(m);
  if (service && service->status() == platform::kAppServiceEnabled && persistence::launchd_job_pid(m)) {
    // The background item carries the helper: a rewritten legacy agent would only start a second
    // helper that gives way to the old one's lock.
    const std::string target = fmt::format("{}/{}", persistence::gui_domain(m), persistence::kAgentLabel);
    // `-k` ends the running instance first; without it launchctl would leave a job that already
    // runs as it is, still on the old build.
    auto ran = m.tools.run("launchctl", {"kickstart", "-k", target});
    if (ran && ran->succeeded()) {
      klog::info(kTarget, "enforcement helper restarted on the updated build");
    } else {
      klog::warn(kTarget, "could not restart the helper after the update: {}",
                 ran ? fmt::format("launchctl kickstart exited with {}", ran->exitCode.value_or(-1)) : ran.error());
    }
    return;
  }
  if (persistence::login_item_status()) {
    if (auto armed = persistence::set_login_item(true, m); armed) {
      klog::info(kTarget, "enforcement helper restarted on the updated build");
    } else {
      klog::warn(kTarget, "could not restart the helper after the update: {}", armed.error());
    }
    return;
  }
  // No job carries it: the helper was started directly. Stop the old build; the start-up
  // thread's own start that follows runs the new one.
  auto pid = m.heartbeat_pid ? m.heartbeat_pid() : std::nullopt;
  // kill reads 0 and negative numbers as process groups, and 1 is the system's first process, so
  // none of them may reach it. The last test keeps the program from stopping itself.
  if (!pid || *pid <= 1 || static_cast<pid_t>(*pid) == m.self_pid) return;
  const pid_t old = static_cast<pid_t>(*pid);
  if (::kill(old, SIGTERM) != 0) {
    klog::warn(kTarget, "could not restart the helper after the update: {}", std::strerror(errno));
    return;
  }
  // Waits for at most confirm_checks times check_interval, for example 5 s with 50 checks of 100
  // ms. A new helper started while the old one still holds its lock would give way to it.
  for (int i = 0; i < m.timings.confirm_checks && !ended(old); ++i) m.sleep(m.timings.check_interval);
  klog::info(kTarget, "stopped the enforcement helper of the old build; the updated build starts next");
}

void refresh_helper_after_update(const shell::AppHandle& app) {
  // Capturing `app` by reference is enough, as refresh_helper calls the function before it returns
  // and does not store it.
  refresh_helper([&app] { return enforcing_now(app); }, persistence::system_machine());
}

// ---- the program's world ------------------------------------------------------------------------

Env program_env(const shell::AppHandle& app, UpdateState& state) {
  (void)running_executable();  // pinned before anything can replace the bundle
  // The closures copy `app` but refer to `state`, which must therefore outlive the Env. The loop's
  // thread sees to that by holding the shared_ptr.
  return Env{
      .clock = platform::systemClock(),
      .sleep = [&state](milliseconds Timings::*which) { state.sleep_for(which); },
      .timings = [&state] { return state.timings(); },
      .build_updater = [app] { return build_program_updater(app); },
      .enforcing = [app] { return enforcing_now(app); },
      .notify = [](std::string_view title, std::string_view body) { return notify::post(title, body); },
      .main_visible = [app] { return main_window_visible(app); },
      .emit = [app](const json::Ordered& status) { (void)app.emit(kEvent, json::Value::parse(status.dump())); },
      .restart = []() -> std::string {
        auto exe = running_executable();
        if (!exe) return "the program's own path is unknown";
        while (restart_held && !shell::quit::asked()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return restart_into(*exe, process_args());
      },
      .exiting = [] { return update::exiting(); },
      .marker_path = [] { return marker_path(); },
      .version = app.config().version,
  };
}

void run_loop(const Env& env, UpdateState& state) {
  state.sleep_first_wait(now_ms(env.clock));
  // A quit is noticed between ticks and at the checks inside evaluate; it does not cut the tick's
  // sleep short.
  while (!exiting(env)) {
    evaluate(env, state);
    env.sleep(&Timings::tick);
  }
}

void spawn_update_loop(const shell::AppHandle& app, std::shared_ptr<UpdateState> state) {
  shell::test_control::add_op("updateTimings", [state](const shell::Json& request, shell::test_control::Reply reply) {
    // A request without "timings" reads as an empty object and changes nothing.
    auto changed = timings_from_json(state->timings(), request.value("timings", shell::Json::object()));
    if (!changed) return reply(std::unexpected(changed.error()));
    state->set_timings(*changed);
    reply(shell::Json::object());
  });
  shell::test_control::add_op("updateHoldRestart", [](const shell::Json& request, shell::test_control::Reply reply) {
    const auto hold = request.find("hold");
    if (hold == request.end() || !hold->is_boolean()) return reply(std::unexpected(std::string("hold must be a boolean")));
    restart_held = hold->get<bool>();
    reply(shell::Json::object());
  });
  try {
    std::thread([app, state] {
      // Runs before the first tick on the same thread, so it cannot remove the work folder of an
      // attempt this loop has begun.
      remove_leftover_updates();
      run_loop(program_env(app, *state), *state);
    }).detach();
  } catch (const std::system_error&) {
    shell::fatal("failed to spawn thread");
  }
}

// ---- commands -----------------------------------------------------------------------------------

json::Ordered update_status(const shell::AppHandle& app, UpdateState& state) {
  const bool blocked = enforcing_now(app);
  return snapshot(app, state, blocked);
}

std::expected<json::Ordered, std::string> check_for_updates(const shell::AppHandle& app, UpdateState& state) {
  {
    std::lock_guard lock(state.mutex);
    // A check asked for by command lifts the back-off, so the next tick may install straight away.
    // The failure count in the marker stays, and another failure waits longer still.
    state.inner.retry_at = 0;
  }
  // The task refers to `state`, which is sound because get() below waits for its end before this
  // function returns.
  auto task = rt::spawn_blocking([app, &state] { check_now(program_env(app, state), state); });
  try {
    task.get();
  } catch (const std::exception& e) {
    // Reached only by an exception; a feed that could not be read is a normal outcome and shows as
    // `error` in the status answered below.
    return std::unexpected(fmt::format("check failed: {}", e.what()));
  }
  return update_status(app, state);
}

void check_now(const shell::AppHandle& app, UpdateState& state) { check_now(program_env(app, state), state); }

}  // namespace update
