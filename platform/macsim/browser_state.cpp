/*
 * Turns JSON text into the windows and tabs of one browser and back, and loads or updates the file
 * that keeps them. Parsing stops at the first fault, so a caller gets a whole state or an error
 * text, not a part. An update holds a lock while it loads, lets the callback edit, serializes and
 * replaces the file. A plain load takes no lock, because the replacement is a rename.
 */
#include "platform/macsim/browser_state.h"

#include <initializer_list>
#include <string_view>

#include "platform/json.h"
#include "platform/macsim/file_util.h"
#include "platform/macsim/layout.h"

namespace macsim {
namespace {

// Only surplus keys are refused here; a listed key that is missing passes. A tab {"id": 4,
// "title": "x"} gives: tab: unknown key "title".
std::expected<void, std::string> onlyKeys(const json::Value& obj, std::initializer_list<std::string_view> keys,
                                          std::string_view where) {
  for (const auto& [key, value] : obj.items()) {
    bool known = false;
    for (auto k : keys) known = known || key == k;
    if (!known) return std::unexpected(std::string(where) + ": unknown key \"" + key + "\"");
  }
  return {};
}

}  // namespace

std::expected<BrowserState, std::string> parseBrowserState(const std::string& text) {
  auto doc = json::parse_strict(text);
  if (!doc) return std::unexpected(doc.error());
  if (!doc->is_object()) return std::unexpected("browser state is not an object");
  if (auto ok = onlyKeys(*doc, {"windows"}, "browser state"); !ok) return std::unexpected(ok.error());
  auto windows = json::field::get_array(*doc, "windows");
  if (!windows) return std::unexpected(windows.error());
  BrowserState state;
  for (const auto& w : **windows) {
    if (!w.is_object()) return std::unexpected("a window is not an object");
    if (auto ok = onlyKeys(w, {"id", "activeTab", "tabs"}, "window"); !ok) return std::unexpected(ok.error());
    BrowserWindow window;
    auto id = json::field::get_u64(w, "id");
    auto active = json::field::get_u64(w, "activeTab");
    auto tabs = json::field::get_array(w, "tabs");
    if (!id) return std::unexpected(id.error());
    if (!active) return std::unexpected(active.error());
    if (!tabs) return std::unexpected(tabs.error());
    window.id = *id;
    for (const auto& t : **tabs) {
      if (!t.is_object()) return std::unexpected("a tab is not an object");
      if (auto ok = onlyKeys(t, {"id", "url"}, "tab"); !ok) return std::unexpected(ok.error());
      auto tabId = json::field::get_u64(t, "id");
      if (!tabId) return std::unexpected(tabId.error());
      // serializeBrowserState writes null for a tab without a URL, so null has to read back as no
      // URL for a state to survive the round trip.
      auto url = json::field::optional_string(t, "url", /*null_is_absent=*/true);
      if (!url) return std::unexpected(url.error());
      window.tabs.push_back(BrowserTab{*tabId, *url});
    }
    // An empty window would fail the next check as well, since no number fits 1..0, but with a
    // message blaming activeTab.
    if (window.tabs.empty()) return std::unexpected("window " + std::to_string(window.id) + " has no tab");
    // The bound is the number of tabs, so this waits until they are read: with 3 tabs, 1 to 3
    // pass, 0 and 4 fail. Comparing before the cast means a huge value cannot be narrowed into
    // range.
    if (*active < 1 || *active > window.tabs.size())
      return std::unexpected("window " + std::to_string(window.id) + ": activeTab out of range");
    window.activeTab = static_cast<std::size_t>(*active);
    state.windows.push_back(std::move(window));
  }
  return state;
}

std::string serializeBrowserState(const BrowserState& state) {
  json::Ordered windows = json::Ordered::array();
  for (const auto& w : state.windows) {
    json::Ordered tabs = json::Ordered::array();
    for (const auto& t : w.tabs) {
      json::Ordered tab = json::Ordered::object();
      tab["id"] = t.id;
      tab["url"] = t.url ? json::Ordered(*t.url) : json::Ordered(nullptr);
      tabs.push_back(std::move(tab));
    }
    json::Ordered window = json::Ordered::object();
    window["id"] = w.id;
    window["activeTab"] = w.activeTab;
    window["tabs"] = std::move(tabs);
    windows.push_back(std::move(window));
  }
  json::Ordered doc = json::Ordered::object();
  doc["windows"] = std::move(windows);
  return json::dump_pretty(doc) + "\n";
}

std::expected<BrowserState, std::string> loadBrowserState(const std::filesystem::path& root,
                                                          const std::string& bundleId) {
  // The identifier becomes part of the file path, so it is checked before the path is built.
  if (!isSafeBundleId(bundleId)) return std::unexpected("not a usable bundle identifier: " + bundleId);
  const auto path = browserStateFile(root, bundleId);
  auto bytes = readFileIfExists(path);
  if (!bytes) return std::unexpected(bytes.error());
  // Two layers: the outer one carries a read error, the inner one is empty for a missing file.
  // Returning an empty state lets the first update create the file.
  if (!*bytes) return BrowserState{};
  auto state = parseBrowserState(**bytes);
  if (!state) return std::unexpected(path.string() + ": " + state.error());
  return state;
}

std::expected<void, std::string> updateBrowserState(const std::filesystem::path& root, const std::string& bundleId,
                                                    const BrowserChange& change) {
  if (!isSafeBundleId(bundleId)) return std::unexpected("not a usable bundle identifier: " + bundleId);
  // Taken before the load, or two writers could start from the same state and one change would be
  // lost. The lock has its own file because the state file is replaced, and a lock on it would
  // stay with the old one. All browsers under a root share it, so `change` must not call
  // updateBrowserState for the same root: it would wait for itself.
  auto lock = FileLock::acquire(browsersDir(root) / ".lock");
  if (!lock) return std::unexpected(lock.error());
  auto state = loadBrowserState(root, bundleId);
  if (!state) return std::unexpected(state.error());
  auto write = change(*state);
  if (!write) return std::unexpected(write.error());
  if (!*write) return {};
  return writeFileAtomic(browserStateFile(root, bundleId), serializeBrowserState(*state));
}

}  // namespace macsim
