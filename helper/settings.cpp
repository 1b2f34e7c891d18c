#include "helper/settings.h"

#include "helper/files.h"
#include "platform/json.h"

namespace helper {

namespace {

bool isLabelChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
}

}  // namespace

std::optional<std::string> normalisedWebDomain(std::string_view text) {
  if (text.empty() || text.size() > 253) return std::nullopt;
  std::string out;
  out.reserve(text.size());
  for (char c : text) out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  std::size_t start = 0;
  while (start <= out.size()) {
    std::size_t end = out.find('.', start);
    if (end == std::string::npos) end = out.size();
    std::string_view label(out.data() + start, end - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return std::nullopt;
    for (char c : label)
      if (!isLabelChar(c)) return std::nullopt;
    start = end + 1;
  }
  return out;
}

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
