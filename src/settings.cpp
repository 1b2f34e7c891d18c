/*
 * Builds the settings by starting from the compiled defaults and laying the file's keys over them.
 * Each problem found in the content leads to one exit that logs the reason and returns fresh
 * defaults, so values already taken from the file are dropped with it.
 */
#include "settings.h"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>

#include "platform/json.h"
#include "shell/log.h"

namespace settings {

namespace {

constexpr std::string_view kTarget = "kelvane_lib::settings";

std::vector<std::string> hosts_for(const std::string& domain) { return {domain, "www." + domain}; }

}  // namespace

Settings defaults() {
  Settings s;
  s.web_domain = std::string(kDefaultWebDomain);
  s.link_hosts = hosts_for(s.web_domain);
  return s;
}

Settings load_from(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return defaults();
  // The extra parentheses keep this from being parsed as a function declaration.
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto doc = json::parse_strict(text);
  auto ignored = [&](std::string_view why) {
    klog::warn(kTarget, "ignoring {}: {}", file.string(), why);
    return defaults();
  };
  if (!doc) return ignored(doc.error());
  if (!doc->is_object()) return ignored("not a JSON object");

  Settings s = defaults();
  auto domain = json::field::optional_string(*doc, "webDomain");
  // Two layers: the outer one holds an error, the inner one is empty when the key is absent.
  if (!domain) return ignored(domain.error());
  if (*domain) {
    s.web_domain = **domain;
    s.link_hosts = hosts_for(s.web_domain);
  }
  // Read after "webDomain" because an explicit list replaces the hosts derived from the domain; an
  // empty array leaves no hosts.
  if (auto it = doc->find("linkHosts"); it != doc->end()) {
    if (!it->is_array()) return ignored("linkHosts is not an array");
    std::vector<std::string> hosts;
    for (const auto& host : *it) {
      if (!host.is_string()) return ignored("linkHosts holds something other than a string");
      hosts.push_back(host.get<std::string>());
    }
    s.link_hosts = std::move(hosts);
  }
  return s;
}

Settings load() {
  const char* home = std::getenv("HOME");
  // An empty HOME would make the path below relative to the working directory.
  if (home == nullptr || *home == '\0') return defaults();
  return load_from(std::filesystem::path(home) / "Library" / "Application Support" / "in.kelvane.desktop" /
                   std::string(kFileName));
}

}  // namespace settings
