/*
 * Turns the page's list of schedule windows into the file the helper enforces. A command call
 * passes through three stages: each element is decoded, the list is cleaned against the current
 * wall time, and the result is compared with the file before anything is written. The same window
 * decoder serves both the page's arguments and the file text, so the two share one set of keys and
 * checks. Cleaning must come before the comparison, because the file holds cleaned windows only.
 */
#include "blocking/schedules.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>
#include <bit>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>

#include "blocking/apps.h"
#include "lib/file_bound.h"
#include "platform/input_file.h"
#include "store/log.h"
#include "store/paths.h"

namespace schedules {
namespace {

namespace fs = std::filesystem;

// Maps a double to an unsigned key whose order is the IEEE total order (-0 before +0).
std::uint64_t total_order_key(double d) {
  auto bits = std::bit_cast<std::uint64_t>(d);
  // A negative double has its sign bit set, and inverting all its bits makes larger magnitudes
  // sort lower; a positive one only gains the top bit, which puts it above every negative. So -0
  // becomes 0x7FFF'FFFF'FFFF'FFFF and +0 becomes 0x8000'0000'0000'0000, the very next key.
  return (bits & 0x8000'0000'0000'0000ULL) != 0 ? ~bits : bits | 0x8000'0000'0000'0000ULL;
}

// Starts from an explicit array so that an empty list is written as an empty array, the kind
// window_from_json requires when the file is read back.
json::Ordered string_array(const std::vector<std::string>& items) {
  json::Ordered arr = json::Ordered::array();
  for (const auto& s : items) arr.push_back(s);
  return arr;
}

}  // namespace

// Keys are read in a fixed order and the first failure ends the decoding, so an error names one
// key even when several are wrong. Only kinds are checked here: a window that ends before it
// starts decodes without error and is left to clean_windows.
std::expected<ScheduleWindow, std::string> window_from_json(const json::Value& v) {
  if (!v.is_object()) return std::unexpected("expected an object, found " + std::string(json::field::kind_name(v)));
  ScheduleWindow w;
  auto occ = json::field::get_string(v, "occId");
  if (!occ) return std::unexpected(occ.error());
  auto label = json::field::get_string(v, "label");
  if (!label) return std::unexpected(label.error());
  auto starts = json::field::get_number(v, "startsAtMs");
  if (!starts) return std::unexpected(starts.error());
  auto ends = json::field::get_number(v, "endsAtMs");
  if (!ends) return std::unexpected(ends.error());
  auto apps = json::field::get_string_array(v, "apps");
  if (!apps) return std::unexpected(apps.error());
  auto domains = json::field::get_string_array(v, "domains");
  if (!domains) return std::unexpected(domains.error());
  auto hard = json::field::get_bool(v, "hard");
  if (!hard) return std::unexpected(hard.error());
  w.occId = std::move(*occ);
  w.label = std::move(*label);
  w.startsAtMs = *starts;
  w.endsAtMs = *ends;
  w.apps = std::move(*apps);
  w.domains = std::move(*domains);
  w.hard = *hard;
  return w;
}

std::expected<WindowFile, std::string> parse_file(std::string_view text) {
  auto v = json::parse_strict(text);
  if (!v) return std::unexpected(v.error());
  if (!v->is_object()) return std::unexpected("expected an object, found " + std::string(json::field::kind_name(*v)));
  WindowFile f;
  auto version = json::field::get_u64(*v, "version");
  if (!version) return std::unexpected(version.error());
  // Checked before the narrowing cast, which would wrap: 4294967297 would become 1 and pass for a
  // version-1 file in set_schedule_windows.
  if (*version > std::numeric_limits<std::uint32_t>::max())
    return std::unexpected(std::string("key \"version\": integer out of range"));
  f.version = static_cast<std::uint32_t>(*version);
  auto updated = json::field::get_number(*v, "updatedAtMs");
  if (!updated) return std::unexpected(updated.error());
  f.updatedAtMs = *updated;
  auto windows = json::field::get_array(*v, "windows");
  if (!windows) return std::unexpected(windows.error());
  for (std::size_t i = 0; i < (*windows)->size(); ++i) {
    auto w = window_from_json((**windows)[i]);
    // The index counts from zero, so a fault in the third window reads "windows[2]: ...". One bad
    // window fails the whole file.
    if (!w) return std::unexpected("windows[" + std::to_string(i) + "]: " + w.error());
    f.windows.push_back(std::move(*w));
  }
  return f;
}

std::expected<std::string, std::string> file_text(const WindowFile& file) {
  json::Ordered windows = json::Ordered::array();
  for (const auto& w : file.windows) {
    // The keys must match those window_from_json reads. If they differed, set_schedule_windows
    // could not parse its own file and would write it anew on every call.
    json::Ordered j;
    j["occId"] = w.occId;
    j["label"] = w.label;
    j["startsAtMs"] = w.startsAtMs;
    j["endsAtMs"] = w.endsAtMs;
    j["apps"] = string_array(w.apps);
    j["domains"] = string_array(w.domains);
    j["hard"] = w.hard;
    windows.push_back(std::move(j));
  }
  json::Ordered doc;
  doc["version"] = file.version;
  doc["updatedAtMs"] = file.updatedAtMs;
  doc["windows"] = std::move(windows);
  return json::dump_file_text(doc);
}

std::vector<ScheduleWindow> clean_windows(std::vector<ScheduleWindow> windows, double now) {
  std::vector<ScheduleWindow> kept;
  for (auto& w : windows) {
    // Done before the emptiness test below: a window whose only content was the program's own
    // bundle is then empty and drops out.
    std::erase_if(w.apps, apps::is_self_bundle);
    // Written as comparisons that must hold, so that a NaN anywhere drops the window.
    const double length = w.endsAtMs - w.startsAtMs;
    // A start already past is fine as long as the end is ahead, so a running window stays. The
    // limits are inclusive: with now = 1,000,000 a start at 692,200,000 is kept and one at
    // 692,200,001 is dropped, while an end equal to now is dropped.
    const bool keep = length > 0 && length <= kLongestWindowMs && w.endsAtMs > now &&
                      w.startsAtMs <= now + kHorizonMs && !w.occId.empty() &&
                      (!w.apps.empty() || !w.domains.empty());
    if (keep) kept.push_back(std::move(w));
  }
  // Windows with the same start keep the order in which the page sent them, so an unchanged list
  // yields an equal result and no needless write.
  std::stable_sort(kept.begin(), kept.end(), [](const ScheduleWindow& a, const ScheduleWindow& b) {
    return total_order_key(a.startsAtMs) < total_order_key(b.startsAtMs);
  });
  // Cutting after the sort means the windows lost are those that start last.
  if (kept.size() > kMaxWindows) kept.resize(kMaxWindows);
  return kept;
}

std::expected<void, std::string> set_schedule_windows(std::vector<ScheduleWindow> windows,
                                                      const platform::Clock& clock) {
  auto dir = paths::support_dir();
  if (!dir) return std::unexpected(dir.error());
  const fs::path target = *dir / kFileName;

  // The result depends on the time as well as on the list: once a window has ended it drops out,
  // so the file is rewritten although the page sent the same list.
  std::vector<ScheduleWindow> kept = clean_windows(std::move(windows), clock.wallMsWhole());

  // The page sends the same list every second: equal windows leave the file (and its write time)
  // alone.
  if (auto text = platform::readInputText(target, {.maxBytes = exchange::kSchedules.maxBytes})) {
    // A file that cannot be read or parsed, or has another version, is no reason to stop: control
    // falls through and the file is replaced.
    auto old = parse_file(*text);
    if (old && old->version == 1 && old->windows == kept) return {};
  }

  WindowFile file{.version = 1, .updatedAtMs = clock.wallMsWhole(), .windows = std::move(kept)};
  auto text = file_text(file);
  if (!text) return std::unexpected("cannot serialize windows: " + text.error());
  // Over the helper's bound the helper would take the file for damaged and enforce none of it:
  // refused, and the windows written before stay as they are.
  std::size_t entries = 0;
  for (const auto& w : file.windows) entries += w.apps.size() + w.domains.size();
  if (auto fits = file_bound::check(exchange::kSchedules, *text,
                                    {"The scheduled blocks of the coming week are", "sites and apps in all", entries});
      !fits)
    return std::unexpected(fits.error());

  if (!paths::write_atomic(target, *text)) {
    // The removal's own result is ignored because the second write shows whether it helped; only
    // the second write's error is reported.
    std::error_code ignored;
    fs::remove(target, ignored);
    if (auto retry = paths::write_atomic(target, *text); !retry)
      return std::unexpected("cannot write windows: " + retry.error());
  }
  klog::info(kLogTarget, "set_schedule_windows: {} window(s)", file.windows.size());
  return {};
}

std::expected<json::Value, std::string> set_schedule_windows_command(const json::Value& args,
                                                                     const platform::Clock& clock) {
  // Prefixes decoding failures only. Errors from the body are passed on below with their own text.
  auto invalid = [](const std::string& why) {
    return std::unexpected("invalid args `windows` for command `set_schedule_windows`: " + why);
  };
  if (!args.is_object()) return invalid("expected an object of arguments, found " + std::string(json::field::kind_name(args)));
  auto list = json::field::get_array(args, "windows");
  if (!list) return invalid(list.error());
  std::vector<ScheduleWindow> windows;
  windows.reserve((*list)->size());
  // The whole list is decoded before the body runs, so one bad element leaves the file untouched.
  for (std::size_t i = 0; i < (*list)->size(); ++i) {
    auto w = window_from_json((**list)[i]);
    if (!w) return invalid("element " + std::to_string(i) + ": " + w.error());
    windows.push_back(std::move(*w));
  }
  auto done = set_schedule_windows(std::move(windows), clock);
  if (!done) return std::unexpected(done.error());
  return json::Value(nullptr);
}

}  // namespace schedules
