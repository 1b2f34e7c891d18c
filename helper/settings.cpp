#include "helper/settings.h"

#include "helper/files.h"
#include "platform/host_name.h"
#include "platform/json.h"

namespace helper {

// One rule for both programs, so they never disagree on which web domain is valid.
std::optional<std::string> normalisedWebDomain(std::string_view text) { return host_name::normalised(text); }

HelperSettings loadHelperSettings(const std::filesystem::path& supportDir, const Environment& env) {
  const std::filesystem::path file = supportDir / std::string(kSettingsFileName);
  HelperSettings defaults;
  auto ignored = [&](std::string_view why) {
    env.log("ignoring " + file.string() + ": " + std::string(why));
    return defaults;
  };
  auto text = readFile(file, 1 << 20);
  if (!text) {
    if (text.error() == ReadError::missing) return defaults;
    return ignored(text.error() == ReadError::tooLarge ? "file too large" : "file unreadable");
  }
  auto doc = json::parse_strict(*text);
  if (!doc) return ignored(doc.error());
  if (!doc->is_object()) return ignored("not a JSON object");
  // The desktop program drops the whole file when "linkHosts" is malformed; so does the helper,
  // so that both keep the same web domain.
  if (auto it = doc->find("linkHosts"); it != doc->end()) {
    if (!it->is_array()) return ignored("linkHosts is not an array");
    for (const auto& host : *it)
      if (!host.is_string()) return ignored("linkHosts holds something other than a string");
  }
  auto domain = json::field::optional_string(*doc, "webDomain");
  if (!domain) return ignored(domain.error());
  HelperSettings settings;
  if (*domain) {
    auto normalised = normalisedWebDomain(**domain);
    if (!normalised) return ignored("webDomain is not a host name");
    settings.webDomain = *normalised;
  }
  return settings;
}

}  // namespace helper
