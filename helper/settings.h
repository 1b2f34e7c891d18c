// The helper's deployment settings: compiled defaults, overridden by "Settings.json" in the
// support directory, the same file and keys the desktop program reads. The helper reads it once at
// start-up (a changed file takes effect when the helper restarts).
//
// Key used here: "webDomain" (string), the product's own web domain: the host of the block page
// ("https://<webDomain>/blocked"), which is never blocked, and which the study-room store takes
// as the block page. A missing file means the defaults. A file that cannot be read or parsed, that
// is not an object, or that holds "webDomain" or "linkHosts" of the wrong kind is ignored as a
// whole, as the desktop program ignores it, so the two programs never disagree on the domain; a
// "webDomain" that platform/web_domain.h refuses (not a plain host name, a single label, a public
// suffix) is ignored too, as the desktop program ignores it. Each refusal is logged once.
//
// Pure apart from reading the file and logging; main thread at start-up.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "helper/environment.h"

namespace helper {

inline constexpr std::string_view kSettingsFileName = "Settings.json";

struct HelperSettings {
  std::string webDomain = std::string(kProductDomain);
};

// The settings from `supportDir`/Settings.json; refusals are logged through `env`.
HelperSettings loadHelperSettings(const std::filesystem::path& supportDir, const Environment& env);

}  // namespace helper
