// Applications as the desktop program sees them: which bundle identifiers are the program's own
// (never blockable, dropped from every list written for the helper), and the installed
// applications the page offers for a block list.
//
// `is_self_bundle` is a pure function for any thread. `list_installed_apps` scans the application
// folders of the (simulated) Mac, runs `defaults` once per bundle and `sips` once per new icon,
// and keeps converted icons in the "icons" folder of the support directory; it runs on the calling
// thread, converts icons on short-lived worker threads and returns when all are done. Several
// listings may run at once: at worst one icon is converted twice into the same cache file.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.h"
#include "platform/system_tool.h"

namespace apps {

// True for "in.kelvane.desktop" and every identifier under it ("in.kelvane.desktop.<...>"),
// ignoring ASCII case; false for the empty text.
bool is_self_bundle(std::string_view id);

// One application of the listing.
struct InstalledApp {
  std::string bundleId;  // empty when the bundle's Info could not be read
  std::string name;      // the bundle's file name without ".app"
  std::string path;      // the bundle's full path; bytes that are not UTF-8 become U+FFFD
  std::optional<std::string> icon;  // "data:image/png;base64,..." or none
  bool operator==(const InstalledApp&) const = default;
};

// {"bundleId", "name", "path", "icon" (null when none)}, and a list of them: the reply of the
// command `list_installed_apps`.
json::Ordered to_json(const InstalledApp& app);
json::Ordered to_json(const std::vector<InstalledApp>& apps);

// The installed applications that can be blocked: the bundles directly inside /Applications,
// /System/Applications and ~/Applications, without the program's own bundles, one per bundle
// identifier (or, without one, per lower-cased name; the first found wins), sorted by lower-cased
// name, each with its icon when one can be had. Never fails.
std::vector<InstalledApp> list_installed_apps();

// The icon of the bundle at `bundle_path` as a PNG data URI, from the cache named after `key` or
// converted from the bundle's largest .icns file (then cached). None on any failure.
std::optional<std::string> icon_data_uri(const std::string& bundle_path, const std::string& key);

// The same with every input given, for tests.
namespace detail {

struct ScanInputs {
  std::vector<std::filesystem::path> folders;           // scanned in this order
  std::optional<std::filesystem::path> executable;      // the running program; its bundle is left out
  platform::SystemTool* tools = nullptr;                // runs `defaults` and `sips`
  unsigned workers = 4;                                 // icon threads
};
std::vector<InstalledApp> list_installed_apps(const ScanInputs& in);
std::optional<std::string> icon_data_uri(platform::SystemTool& tools, const std::string& bundle_path,
                                         const std::string& key);

// The icon threads for this process: the processors available to it (4 when unknown), at most 8.
unsigned icon_workers();
// The cache file name for a key: each character outside ASCII letters, digits, "-" and "." becomes
// "_"; when any did, "_" and the replaced code points in hexadecimal (joined by "-") follow, so two
// different keys never share a file. Then ".png".
std::string icon_cache_name(std::string_view key);
// The first ancestor of `executable` (itself included) whose extension is ".app".
std::optional<std::filesystem::path> running_bundle(const std::filesystem::path& executable);
// Full Unicode lower-casing of UTF-8 text.
std::string lower(std::string_view text);

}  // namespace detail
}  // namespace apps
