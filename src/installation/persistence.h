// Keeping the enforcement helper running as a launchd job of the signed-in user: the background
// item registered through the application service, the legacy launch agent in.kelvane.desktop.helper
// as its fallback and its cover while approval is pending, and a direct start as the last resort;
// plus the open-at-login agent in.kelvane.desktop.app and the helper status the page reads.
//
// Files: the agents ~/Library/LaunchAgents/<label>.plist (written and deleted here) and
// SMAppServiceQuarantine.json in the support directory. Tools: `launchctl` and `id` from the search
// path, /usr/bin/pgrep, /bin/kill and /usr/bin/open, all through the machine's tool runner.
//
// Everything is synchronous and runs on the calling thread, sleeping there while it waits for
// launchd or the helper, except the hand-over after approval, which a status read starts on a
// thread of its own (`Machine::in_background`). No lock guards the launchd operations (launchd
// serialises job changes). `STATUS` is held only to copy or replace the record. The machine (tools, application service,
// helper probe, sleeps, timings) is passed in, so tests drive every road in milliseconds.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "blocking/helper_status.h"
#include "platform/app_service.h"
#include "platform/json.h"
#include "platform/system_tool.h"

namespace persistence {

namespace fs = std::filesystem;

inline constexpr std::string_view kHelperLabel = "in.kelvane.desktop.helper";
inline constexpr std::string_view kAppLabel = "in.kelvane.desktop.app";
inline constexpr std::string_view kAgentLabel = "in.kelvane.desktop.agent";
inline constexpr std::string_view kAgentPlistName = "in.kelvane.desktop.agent.plist";
inline constexpr std::string_view kQuarantineFileName = "SMAppServiceQuarantine.json";
inline constexpr std::string_view kQuarantineReason = "enabled but launchd never ran the job";
inline constexpr std::string_view kLoginItemsSettingsAddress =
    "x-apple.systempreferences:com.apple.LoginItems-Settings.extension";

// The bounded waits. The defaults are the real ones; tests shorten them.
struct Timings {
  std::chrono::milliseconds bootstrap_step{150};  // the n-th failed bootstrap sleeps n times this
  int bootstrap_tries = 5;
  std::chrono::milliseconds check_interval{200};
  int confirm_checks = 25;  // arming the legacy agent, confirming the background item
  int install_checks = 10;  // install_helper's wait for a directly started helper
};

// What these operations need of the machine.
struct Machine {
  platform::SystemTool& tools;
  platform::AppService& app_service;
  std::function<blocking::HelperProbe()> probe;
  // The pid named by a fresh heartbeat whose process is alive; none without one.
  std::function<std::optional<std::uint32_t>()> heartbeat_pid;
  std::function<void(std::chrono::milliseconds)> sleep;
  // The running desktop executable, as the system reports it; none when it cannot be had.
  std::function<std::expected<fs::path, std::string>()> executable;
  // The helper executable as located (paths::helper), not resolved.
  std::function<std::optional<fs::path>()> locate_helper;
  std::string version;  // this program's version
  pid_t self_pid = 0;
  Timings timings{};
  // Runs work that must not hold up its caller (the hand-over after approval) on a thread of its own.
  std::function<void(std::function<void()>)> in_background = [](std::function<void()> work) {
    std::thread(std::move(work)).detach();
  };
};
// The running program's machine (real tools, the simulated Mac's application service).
const Machine& system_machine();
// The real tools, probes and sleeps around a given application service, executable, helper and
// version: the running program's machine is this with its own, a benchmark's with a bundle of its own.
Machine machine_with(platform::AppService& service,
                     std::function<std::expected<fs::path, std::string>()> executable,
                     std::function<std::optional<fs::path>()> locate_helper, std::string version);

// This program's version, fixed at build time.
std::string_view program_version();

// ---- launch agents ------------------------------------------------------------------------------

// $HOME/Library/LaunchAgents/<label>.plist. Error: "HOME is not set".
std::expected<fs::path, std::string> agent_path(std::string_view label);
// "gui/" and the output of `id -u`, trimmed (empty when id cannot run or prints no UTF-8).
std::string gui_domain(const Machine& m = system_machine());
// "&" → "&amp;", then "<" → "&lt;", then ">" → "&gt;".
std::string xml_escape(std::string_view text);
// The twelve lines of an agent file.
std::string render_agent(std::string_view label, std::string_view program, bool keep_alive);
// The located helper, resolved to its canonical path. Errors: "helper binary not found beside the
// app", "helper binary not readable ({}): {}".
std::expected<fs::path, std::string> helper_path(const Machine& m = system_machine());
// Writes the agent in place, boots any loaded copy out, enables it and bootstraps it (five tries).
std::expected<void, std::string> write_agent(std::string_view label, std::string_view program, bool keep_alive,
                                             const Machine& m = system_machine());
// Boots the job out and deletes its file; a missing file is success.
std::expected<void, std::string> remove_agent(std::string_view label, const Machine& m = system_machine());
// `launchctl kickstart` on the job; the outcome is only logged.
void kickstart(std::string_view label, const Machine& m = system_machine());
// Whether the legacy helper agent's file runs this helper.
bool agent_points_at(const fs::path& helper, const Machine& m = system_machine());

std::expected<bool, std::string> set_login_item(bool enabled, const Machine& m = system_machine());
bool login_item_status();
std::expected<bool, std::string> set_app_login_item(bool enabled, const Machine& m = system_machine());
bool app_login_item_status();
// Once the background item runs: boots the legacy helper agent out and deletes its file.
void retire_legacy_agent(const Machine& m = system_machine());
// Makes sure the legacy agent runs a helper; true when one runs.
std::expected<bool, std::string> arm_legacy(const fs::path& helper, const Machine& m = system_machine());

// ---- background item ----------------------------------------------------------------------------

namespace smappservice {
std::unique_ptr<platform::AgentService> service(const Machine& m = system_machine());
// The class exists and the job description lies in the running bundle's
// Contents/Library/LaunchAgents.
bool available(const Machine& m = system_machine());
// Error "SMAppService unavailable" without a service object, else the service's own text.
std::expected<void, std::string> register_service(const Machine& m = system_machine());
std::expected<void, std::string> unregister_service(const Machine& m = system_machine());
}  // namespace smappservice

// "not-registered", "enabled", "requires-approval", "not-found"; "unknown" for anything else.
std::string_view approval_name(int status);
// The pid in `launchctl print` output: the first trimmed line "pid = N" with N a decimal
// unsigned 32-bit number (one leading "+" allowed).
std::optional<std::uint32_t> pid_from_print(std::string_view output);
std::optional<std::uint32_t> launchd_job_pid(const Machine& m = system_machine());
// Whether launchd runs the background item's helper: the job has a pid, a helper is alive, and a
// fresh heartbeat, when there is one, is that job's. Stops stray helpers and kickstarts the job
// once when it does not yet.
bool sm_job_confirmed_running(const Machine& m = system_machine());

std::expected<fs::path, std::string> sm_quarantine_path();
// The file's text for this version.
std::string quarantine_text(std::string_view version);
bool quarantine_in_force(const Machine& m = system_machine());
void write_sm_quarantine(const Machine& m = system_machine());
void clear_sm_quarantine();
// Error: "could not open Login Items settings: {}". A text when the settings are no window a user
// sees (the simulated Mac): what to do instead.
std::expected<std::optional<std::string>, std::string> open_login_items_settings(const Machine& m = system_machine());

// ---- helper status ------------------------------------------------------------------------------

struct HelperStatus {
  bool binaryFound = false;
  bool translocated = false;
  bool agentInstalled = false;
  bool agentCurrent = false;
  bool running = false;
  std::string approval = "unknown";
  std::optional<std::string> lastError;
  std::optional<std::string> helperPath;

  friend bool operator==(const HelperStatus&, const HelperStatus&) = default;
  json::Ordered to_json() const;
};

void store_status(HelperStatus status);
HelperStatus stored_status();
// The stored record with `running` probed now and, unless the legacy agent carries the job, the
// approval read afresh from the application service. When that approval turns the record's
// "requires-approval" into "enabled", it also starts the hand-over below in the background.
HelperStatus current_status(const Machine& m = system_machine());
// The user approved the background item while the legacy agent covered for it: launchd now runs
// the item's job, whose helper exits at every start because the cover's helper holds the helper's
// lock. Moves the job to the background item: the cover is booted out, the item's job kickstarted
// at once, and the cover's agent file deleted only once the item's own helper runs; when launchd
// never runs it, the item is quarantined and the cover re-armed, and the helper is started directly
// when even that fails. Does nothing unless the stored record still awaits approval and
// the item reads "enabled". Stores the record of the road taken.
void hand_over_to_background_item(const Machine& m = system_machine());

// Makes sure launchd keeps a helper running; true when it does. Stores the record on every road.
bool ensure_login_item(const Machine& m = system_machine());
// The legacy road with the record built so far.
bool ensure_via_launchctl(HelperStatus status, const fs::path& helper, const Machine& m = system_machine());
// Ensure; when that fails, start the helper directly and wait for it; then report.
HelperStatus install_helper(const Machine& m = system_machine());

// The start-up thread's body: the refresh after an update (when `just_updated`), then ensure, then
// a direct start when ensure answered false.
void startup(bool just_updated, const std::function<void()>& refresh_after_update,
             const Machine& m = system_machine());

// Starts the located helper (paths::helper) directly as a child, without arguments, and returns
// its pid. The child is reaped when it ends, so a helper that exits never lingers as a zombie that
// liveness checks would count as running. Failures are logged.
std::optional<pid_t> spawn_helper(const Machine& m = system_machine());
// The same for a given executable.
std::optional<pid_t> spawn_helper_at(const fs::path& executable);

}  // namespace persistence
