// The windows and tabs of one simulated browser, kept in <root>/browsers/<bundle id>.json so that the
// scripting stand-in inside the helper and the control tool used by tests see the same browser.
//
// File format (strict: unknown keys, duplicate keys or wrong kinds make it unreadable):
//   {"windows": [{"id": 17, "activeTab": 1, "tabs": [{"id": 4, "url": "https://a.test/"}]}]}
// The first window is the front window; "activeTab" is the 1-based position of the tab shown in it;
// a "url" of null is a tab without a URL. A missing file is a browser with no window.
//
// Updates take an exclusive lock on <root>/browsers/.lock and replace the file atomically, so
// concurrent writers (the helper redirecting a tab while a test sets another URL) never lose an
// update and readers never see a partial file. Any thread; any process.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace macsim {

struct BrowserTab {
  std::uint64_t id = 0;
  std::optional<std::string> url;
  bool operator==(const BrowserTab&) const = default;
};

struct BrowserWindow {
  std::uint64_t id = 0;
  std::size_t activeTab = 1;  // 1-based
  std::vector<BrowserTab> tabs;
  bool operator==(const BrowserWindow&) const = default;
};

struct BrowserState {
  std::vector<BrowserWindow> windows;
  bool operator==(const BrowserState&) const = default;
};

std::expected<BrowserState, std::string> parseBrowserState(const std::string& text);
std::string serializeBrowserState(const BrowserState& state);

// The state of the browser with this bundle identifier under `root`; an empty state when the file
// does not exist.
std::expected<BrowserState, std::string> loadBrowserState(const std::filesystem::path& root,
                                                          const std::string& bundleId);

// Read-modify-write under the lock. `change` edits the state and returns an error to abandon the
// update, or true to write it (false leaves the file untouched).
using BrowserChange = std::function<std::expected<bool, std::string>(BrowserState&)>;
std::expected<void, std::string> updateBrowserState(const std::filesystem::path& root, const std::string& bundleId,
                                                    const BrowserChange& change);

}  // namespace macsim
