// The dated schedule windows of the coming week, handed to the helper in Schedules.json (format
// owned here). The page sends the whole list at every reconcile; it is cleaned, ordered, capped and
// written only when the cleaned windows differ from what the file holds, so the helper keeps
// enforcing schedules while the desktop program is closed.
//
// Synchronous; runs on the command table's thread, which serialises calls. No state is kept in
// memory between calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.h"
#include "platform/exchange_files.h"
#include "platform/json.h"

namespace schedules {

inline constexpr std::string_view kFileName = exchange::kSchedules.name;
inline constexpr std::string_view kLogTarget = "kelvane_lib::schedules";
inline constexpr double kLongestWindowMs = 90'000'000;  // 25 hours
inline constexpr double kHorizonMs = 691'200'000;       // 8 days
inline constexpr std::size_t kMaxWindows = 500;

// One dated occurrence of a schedule. Fields in file order.
struct ScheduleWindow {
  std::string occId;
  std::string label;
  double startsAtMs = 0;
  double endsAtMs = 0;
  std::vector<std::string> apps;  // with the case the page sent
  std::vector<std::string> domains;
  bool hard = false;

  // Texts byte for byte, lists in order, numbers by value.
  friend bool operator==(const ScheduleWindow&, const ScheduleWindow&) = default;
};

// The content of Schedules.json.
struct WindowFile {
  std::uint32_t version = 1;
  double updatedAtMs = 0;
  std::vector<ScheduleWindow> windows;
};

// Decodes one window: all seven keys required, a wrong kind (or a non-finite number) is an error
// naming the key, unknown keys are ignored.
std::expected<ScheduleWindow, std::string> window_from_json(const json::Value& v);
// Parses the file text strictly (no key twice, nothing after the object, every key required).
std::expected<WindowFile, std::string> parse_file(std::string_view text);
// The file text: pretty-printed, no final newline, `version` as an integer, times as doubles.
std::expected<std::string, std::string> file_text(const WindowFile& file);

// Cleaning as a pure function of the list and `now` (desktop wall ms): drops the program's own
// bundle identifiers from each window, keeps windows with a non-empty occId, something to block,
// 0 < length <= 25 h, an end after now and a start within 8 days of now; orders them stably by
// start (IEEE total order) and keeps the first 500.
std::vector<ScheduleWindow> clean_windows(std::vector<ScheduleWindow> windows, double now);

// The command body: cleans the list and writes Schedules.json unless the file already holds a
// version-1 list of equal windows (its write time is not compared). An empty list is written too.
// Errors: the support directory's text, "cannot serialize windows: {}", "cannot write windows: {}".
std::expected<void, std::string> set_schedule_windows(std::vector<ScheduleWindow> windows,
                                                      const platform::Clock& clock = platform::systemClock());

// The IPC command `set_schedule_windows` {"windows": list of ScheduleWindow}: decodes the
// arguments (a failure names the key and the command, and the body does not run), runs the body
// and answers JSON null.
std::expected<json::Value, std::string> set_schedule_windows_command(
    const json::Value& args, const platform::Clock& clock = platform::systemClock());

}  // namespace schedules
