// The helper's deployment settings: compiled defaults, overridden by "Settings.json" in the
// support directory, the same file and keys the desktop program reads. The helper reads it once at
// start-up (a changed file takes effect when the helper restarts).
//
// Key used here: "webDomain" (string), the product's own web domain: the host of the block page
// ("https://<webDomain>/blocked"), which is never blocked, and which the study-room store takes
// as the block page. A missing file means the defaults. A file that cannot be read or parsed, that
// is not an object, or that holds "webDomain" or "linkHosts" of the wrong kind is ignored as a
// whole, as the desktop program ignores it, so the two programs never disagree on the domain; a
// "webDomain" that is not a plain host name (letters, digits, hyphens, dot-separated labels) is
// ignored too. Each refusal is logged once.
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

// `text` lower-cased when it is a plain host name: 1 to 253 characters, dot-separated labels of 1
// to 63 ASCII letters, digits or hyphens, no label beginning or ending with a hyphen. Else none.
std::optional<std::string> normalisedWebDomain(std::string_view text);

}  // namespace helper
