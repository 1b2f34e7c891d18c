// Background updates: a loop thread that looks for an update every 15 minutes and at the start of
// every quiet period, and installs one only after 3 minutes in which nothing was enforced, after a
// second look and a 10-second announcement; failures back off exponentially (2 minutes doubling up
// to 12 hours). The marker UpdateState.json in the support directory outlives the restart, so the
// next start can tell whether the update took, say so, restart the helper on the new build and
// keep a hidden window hidden. The page reads the state with update_status, asks for a check with
// check_for_updates and hears every change through the event "update-event".
//
// Threads: the loop thread runs `evaluate` (checks, waits and the install block it); the manual
// check runs `check_now` on a blocking-pool thread; `reconcile` runs on the main thread during
// setup; `refresh_helper_after_update` on the helper start-up thread. `UpdateState.mutex` is held
// only to read or change fields, never across a check, a sleep, a notification, the download or an
// event.
//
// Everything the logic needs of the world (clock, sleeps, the updater, enforcement, notification,
// window, events, restart, the marker's place, the timings) comes through `Env`, so tests drive it
// with a manual clock and a fake updater.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "installation/persistence.h"
#include "installation/update/updater.h"
#include "platform/clock.h"
#include "platform/json.h"
#include "shell/app.h"

namespace update {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

inline constexpr std::string_view kMarkerFileName = "UpdateState.json";
inline constexpr std::string_view kEvent = "update-event";

// Every wait of the updater. The defaults are the real ones; a test build changes them through
// its test control socket ("updateTimings"), unit tests directly.
struct Timings {
  milliseconds first_wait{60'000};      // before the first tick ...
  milliseconds first_wait_step{1'000};  // ... plus this times (ms since 1970 modulo 240)
  milliseconds tick{60'000};
  milliseconds check_interval{900'000};
  milliseconds quiet{180'000};
  milliseconds announce{10'000};
  milliseconds backoff_base{60'000};    // shifted left by the failure count (at most 20)
  milliseconds backoff_cap{43'200'000};
  milliseconds hidden_restart{120'000};  // a restart this recent keeps a hidden window hidden
  milliseconds recent_marker{600'000};   // an unchanged version this recent is left alone
};
// Changes the timings named in `doc` ({"tickMs": 500, ...}: the field names in lowerCamelCase
// with "Ms"); unknown keys and values that are not non-negative integers are refused.
std::expected<Timings, std::string> timings_from_json(Timings base, const json::Value& doc);

struct Inner {
  std::string stage = "idle";  // idle, checking, available, downloading, installing, error
  std::optional<std::string> available;
  std::optional<std::string> error;
  std::uint64_t last_check = 0;   // ms since 1970 of the end of the last check; 0: never
  std::uint64_t quiet_since = 0;  // first tick with nothing enforced; 0 while something is
  std::uint64_t retry_at = 0;     // no tick works before this instant
  bool installing = false;
};

// The shared state of the updater, managed by the shell.
struct UpdateState {
  std::mutex mutex;
  Inner inner;  // guarded by `mutex`

  Timings timings() const;
  // Replaces the timings and wakes the loop, which measures its current wait again.
  void set_timings(Timings timings);
  // Waits until the given timing has passed since the call, re-reading it whenever it changes.
  void sleep_for(milliseconds Timings::*which);
  void sleep_first_wait(std::uint64_t now_ms);

 private:
  void sleep_measured(const std::function<milliseconds(const Timings&)>& length);
  mutable std::mutex timing_mutex_;
  std::condition_variable timing_changed_;
  Timings timings_;
};

// The update marker, UpdateState.json.
struct Marker {
  std::string stage;  // "installing", "failed", "done"; empty: none
  std::string to;
  std::uint64_t atMs = 0;
  std::uint64_t fails = 0;
  bool wasVisible = false;
  bool restarting = false;
  friend bool operator==(const Marker&, const Marker&) = default;
};
// Pretty JSON, two-space indentation, keys in declared order.
std::string marker_text(const Marker& m);
// Lenient: missing keys take their defaults, other keys are ignored, the six values may come as
// an array in key order; anything unreadable (a wrong kind, a repeated key) is the default marker.
Marker parse_marker(std::string_view text);

struct Reconciled {
  bool start_hidden = false;  // an update restarted the program while its window was hidden
  bool just_updated = false;  // the update was applied by this start
};

// What the logic needs of the world.
struct Env {
  const platform::Clock& clock;
  // Waits for one of the timings (the loop's own sleeps, the announcement).
  std::function<void(milliseconds Timings::*)> sleep;
  std::function<Timings()> timings;
  std::function<std::expected<std::unique_ptr<Updater>, std::string>()> build_updater;
  std::function<bool()> enforcing;
  std::function<std::expected<void, std::string>(std::string_view title, std::string_view body)> notify;
  std::function<bool()> main_visible;
  std::function<void(const json::Ordered& status)> emit;
  // Ends the process in the new build; answers only when that failed, with why (kRestartQuit when
  // the program's exit came first).
  std::function<std::string()> restart;
  // Whether the program's exit has begun: no update starts, and none that it stops counts as a
  // failure. Absent: never.
  std::function<bool()> exiting;
  std::function<std::optional<fs::path>()> marker_path;
  std::string version;
};

// The program's world around `app`.
Env program_env(const shell::AppHandle& app, UpdateState& state);

// Milliseconds since 1970, 0 when the clock reads earlier.
std::uint64_t now_ms(const platform::Clock& clock = platform::systemClock());

std::optional<fs::path> marker_path();
Marker read_marker(const Env& env);
void write_marker(const Env& env, const Marker& m);

// UpdateStatus: {current, stage, available, error, blockedBySession}.
json::Ordered snapshot(const Env& env, UpdateState& state, bool blocked);
json::Ordered snapshot(const shell::AppHandle& app, UpdateState& state, bool blocked);

void evaluate(const Env& env, UpdateState& state);
void check_now(const Env& env, UpdateState& state);
void check_now(const shell::AppHandle& app, UpdateState& state);
void arm_backoff(const Env& env, UpdateState& state, const std::string& failure);
std::uint64_t record_failure(const Env& env, const std::string& failure);
Reconciled reconcile(const Env& env);
Reconciled reconcile(const shell::AppHandle& app);

// Whether something is enforced now: a live block, a live hard lock, or a study room reserving
// the blocker.
bool enforcing_now(const shell::AppHandle& app);

// After an update: restarts the job that carries the helper so that it runs the new build —
// the background item's job with `launchctl kickstart -k`, else the legacy agent rewritten and
// bootstrapped again, else (a directly started helper) the old helper is stopped and the start-up
// thread's own start runs the new one. Nothing while something is enforced.
void refresh_helper(const std::function<bool()>& enforcing, const persistence::Machine& m);
void refresh_helper_after_update(const shell::AppHandle& app);

// The loop: the first wait, then forever a tick and a wait.
void run_loop(const Env& env, UpdateState& state);
// Starts the loop thread; a thread that cannot start ends the program ("failed to spawn thread").
void spawn_update_loop(const shell::AppHandle& app, std::shared_ptr<UpdateState> state);

// The command bodies.
json::Ordered update_status(const shell::AppHandle& app, UpdateState& state);
std::expected<json::Ordered, std::string> check_for_updates(const shell::AppHandle& app, UpdateState& state);

}  // namespace update
