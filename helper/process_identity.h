// How the helper names one launch of a running application and one browser tab. Plain values,
// used as keys by BlockEvents, the enforcer and the study-room store.
//
// Any thread (values only).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/workspace.h"

namespace helper {

// One launch of a running application. Equality and hashing cover all three fields (two absent
// launch dates are equal); `sameLaunch` is the looser test the counters use.
struct BlockedProcess {
  std::string bundleID;  // empty when the application reports none
  std::int32_t pid = 0;
  std::optional<std::chrono::system_clock::time_point> launchDate;

  static BlockedProcess of(const platform::RunningApplication& app);

  // Same identifier (exact) and process id, and either launch date absent or both equal: a
  // process whose launch date is unknown matches any launch with the same identifier and id.
  bool sameLaunch(const BlockedProcess& other) const;

  friend bool operator==(const BlockedProcess&, const BlockedProcess&) = default;
};

// One tab of one browser process, as the browser reported it.
struct BrowserTabID {
  std::string browserID;  // the browser's bundle identifier
  std::int32_t pid = 0;   // the browser's process id
  std::string window;     // the front window's id, as text
  std::string tab;        // the front tab's id (chromium family) or index (Safari), as text

  friend bool operator==(const BrowserTabID&, const BrowserTabID&) = default;
};

// A tab and the URL it showed, exactly as the browser returned it.
struct BrowserTab {
  BrowserTabID id;
  std::string url;
};

// The site of a host: lower-cased (ASCII letters), then one leading "www." removed.
std::string siteOfHost(std::string_view host);

}  // namespace helper

template <>
struct std::hash<helper::BlockedProcess> {
  std::size_t operator()(const helper::BlockedProcess& p) const noexcept;
};

template <>
struct std::hash<helper::BrowserTabID> {
  std::size_t operator()(const helper::BrowserTabID& t) const noexcept;
};
