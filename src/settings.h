// Settings a deployment may change without a new build: compiled defaults, overridden key by key
// by "Settings.json" in the support directory (a JSON object; keys below). A missing file means
// the defaults; a file that cannot be read or holds a key of the wrong kind is ignored as a
// whole, with a warning, so a typo never half-applies.
//
// Keys: "webDomain" (string): the product's own web domain; "linkHosts" (array of strings): the
// exact host names `open_url` may open, by default the web domain and "www." + the web domain.
//
// Reads the file on every call (it is small and read rarely); any thread.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace settings {

inline constexpr std::string_view kFileName = "Settings.json";
inline constexpr std::string_view kDefaultWebDomain = "kelvane.app";

struct Settings {
  std::string web_domain;
  std::vector<std::string> link_hosts;
};

Settings defaults();
// The settings from Settings.json in the support directory (not created when missing).
Settings load();
// The same from a given file.
Settings load_from(const std::filesystem::path& file);

}  // namespace settings
