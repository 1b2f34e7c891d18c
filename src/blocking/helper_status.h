// The desktop program's read-back of what the enforcement helper reports, and its two ways of
// helping the user grant the helper the Automation permission for browsers.
//
// Reads, from the support directory: the heartbeat HelperHealth.json, the blocked-attempt counters
// BlockStats.json and the per-browser permission states AutomationStatus.json (all written by the
// helper). Writes AutomationProbe.json, whose format this module owns. Nothing is kept between
// calls: every operation re-reads its file and re-runs its tools (`kill`, `pgrep`, `mdfind`,
// `open`, through platform/system_tool.h). Nothing here writes to the log.
//
// Every operation is synchronous and blocks its calling thread while its tools run; calls from
// several threads are independent. The clock and the tool runner are passed in (`Machine`), so
// tests control time and what the tools answer.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.h"
#include "platform/exchange_files.h"
#include "platform/json.h"
#include "platform/system_tool.h"

namespace blocking {

inline constexpr std::string_view kHealthFileName = "HelperHealth.json";
inline constexpr std::string_view kStatsFileName = "BlockStats.json";
inline constexpr std::string_view kAutomationStatusFileName = "AutomationStatus.json";
inline constexpr std::string_view kAutomationProbeFileName = exchange::kAutomationProbe.name;

// A heartbeat older than this is stale.
inline constexpr double kHeartbeatWindowMs = 8000;
// The helper stamps its heartbeat with a fraction of a millisecond while this program's now is
// truncated to whole milliseconds, so a heartbeat written in the current millisecond reads up to
// (not including) this much from the future.
inline constexpr double kHelperClockLeadMs = 1;
// The most of HelperHealth.json that is read; the helper writes well under 1 KiB, and the study
// rooms' reader of the same file stops at the same size.
inline constexpr std::uintmax_t kHealthMaxBytes = 16 * 1024;

// What the read-back needs of the machine: the wall clock and the runner of command-line tools.
struct Machine {
  const platform::Clock& clock;
  platform::SystemTool& tools;
};
// The running program's clock and tools.
Machine system_machine();

// The heartbeat as read here: six keys of HelperHealth.json, every other key ignored.
struct HelperHealth {
  std::optional<std::string> version;
  double updatedAtMs = 0;  // absent: 0
  std::optional<std::uint32_t> pid;
  bool ownerProjectionV2 = false;  // absent: false
  std::optional<std::string> appliedEpoch;
  std::optional<std::uint64_t> appliedGeneration;

  friend bool operator==(const HelperHealth&, const HelperHealth&) = default;
};

// Decodes the heartbeat. Every key may be missing; the four optional ones also take null. Not
// JSON, not an object, a key twice, a wrong kind, a pid or generation that is fractional (123.0),
// negative or too large, or null for updatedAtMs or ownerProjectionV2: the whole file is refused.
std::expected<HelperHealth, std::string> parse_helper_health(std::string_view text);

// The two heartbeat time tests, `now` being this program's whole-millisecond wall time.
// Fresh (for the protocol-2 gate): the age now − updatedAtMs is above −kHelperClockLeadMs and
// below kHeartbeatWindowMs.
bool heartbeat_in_fresh_window(const HelperHealth& health, double now);
// Recent (for the liveness probe): stamped after 1970 and the age below kHeartbeatWindowMs, with
// no lower bound (a heartbeat from the future passes).
bool heartbeat_in_probe_window(const HelperHealth& health, double now);

// Whether a process with this id runs: `/bin/kill -0 <pid>` exits with status 0. Process id 0 and
// ids beyond the largest process id are never alive (kill would read them as process groups or
// every process and succeed).
bool pid_alive(std::uint32_t pid, platform::SystemTool& tools);

// The heartbeat when it is fresh and its pid alive; none when the support directory, the file or
// its decoding fails, or the heartbeat is stale.
std::optional<HelperHealth> fresh_health(const Machine& machine = system_machine());

// Whether the helper is alive, and its version when that came from the heartbeat.
struct HelperProbe {
  bool alive = false;
  std::optional<std::string> version;
  friend bool operator==(const HelperProbe&, const HelperProbe&) = default;
};
// A recent heartbeat with a live pid, else a running process named exactly "kelvane-helper"
// (`/usr/bin/pgrep -x kelvane-helper` exits 0 and prints something; no version then).
HelperProbe helper_probe(const Machine& machine = system_machine());
bool helper_alive(const Machine& machine = system_machine());

// Blocked-attempt counters, handed to the page as they are.
struct BlockStats {
  double updatedAtMs = 0;
  std::map<std::string, std::uint32_t> apps;
  std::map<std::string, std::uint32_t> domains;
  friend bool operator==(const BlockStats&, const BlockStats&) = default;
  // {"updatedAtMs", "apps", "domains"} in that order.
  json::Ordered to_json() const;
};
// All three keys required (other keys ignored), counts unsigned 32-bit integers; anything else
// refuses the whole file.
std::expected<BlockStats, std::string> parse_block_stats(std::string_view text);
// The counters in BlockStats.json, or the empty counters when the file is missing or refused.
BlockStats block_stats();

// One browser whose Automation permission the page shows.
struct BrowserPermission {
  std::string bundleId;
  std::string name;
  bool installed = false;
  std::string status;
  friend bool operator==(const BrowserPermission&, const BrowserPermission&) = default;
  // {"bundleId", "name", "installed", "status"} in that order.
  json::Ordered to_json() const;
};

struct SupportedBrowser {
  std::string_view bundleId;
  std::string_view name;
};
// The browsers whose permission the page shows, in display order.
inline constexpr SupportedBrowser kSupportedBrowsers[] = {
    {"com.apple.Safari", "Safari"},          {"com.google.Chrome", "Google Chrome"},
    {"company.thebrowser.Browser", "Arc"},   {"com.microsoft.edgemac", "Microsoft Edge"},
    {"com.brave.Browser", "Brave"},          {"com.operasoftware.Opera", "Opera"},
};

// The state recorded for one browser in the decoded AutomationStatus.json: the string under its
// identifier, else "unknown".
std::string automation_state(const json::Value& statuses, std::string_view bundle_id);
// The installed supported browsers (found by `mdfind` through their bundle identifier), in table
// order, each with its recorded permission state; empty when none is installed.
std::vector<BrowserPermission> automation_status(const Machine& machine = system_machine());

// AutomationProbe.json's text: the identifiers as given, as one compact JSON array.
std::expected<std::string, std::string> automation_probe_text(const std::vector<std::string>& bundle_ids);
// Asks the helper to raise the Automation consent prompt for these browsers by writing
// AutomationProbe.json in place. Errors: the support directory's text; "cannot write probe: {}".
std::expected<void, std::string> request_automation(const std::vector<std::string>& bundle_ids);

// The address of the Automation pane of the privacy settings.
inline constexpr std::string_view kAutomationSettingsAddress =
    "x-apple.systempreferences:com.apple.preference.security?Privacy_Automation";
// Starts `/usr/bin/open` on the Automation pane without waiting for it. Error: "could not open
// Automation settings: {}" when it cannot be started.
std::expected<void, std::string> open_automation_settings(platform::SystemTool& tools = platform::systemTool());

}  // namespace blocking
