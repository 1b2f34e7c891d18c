/*
 * Builds, compares and hashes the keys that name application launches and browser tabs, and
 * normalises hosts.
 */
#include "helper/process_identity.h"

namespace helper {

BlockedProcess BlockedProcess::of(const platform::RunningApplication& app) {
  return BlockedProcess{app.bundleIdentifier().value_or(""), static_cast<std::int32_t>(app.processIdentifier()),
                        app.launchDate()};
}

bool BlockedProcess::sameLaunch(const BlockedProcess& other) const {
  if (bundleID != other.bundleID || pid != other.pid) return false;
  // Not transitive: launches dated 10:00 and 11:00 both match an undated one but not each other,
  // so this test cannot replace == for hashed keys.
  if (!launchDate || !other.launchDate) return true;
  return *launchDate == *other.launchDate;
}

std::string siteOfHost(std::string_view host) {
  std::string site(host);
  for (char& c : site)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (site.starts_with("www.")) site.erase(0, 4);
  return site;
}

}  // namespace helper

namespace {
std::size_t mix(std::size_t seed, std::size_t h) { return seed ^ (h + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2)); }
}  // namespace

std::size_t std::hash<helper::BlockedProcess>::operator()(const helper::BlockedProcess& p) const noexcept {
  std::size_t h = std::hash<std::string>{}(p.bundleID);
  h = mix(h, std::hash<std::int32_t>{}(p.pid));
  // Two absent dates compare equal, so they must hash alike: a fixed number stands in for the
  // missing date.
  h = mix(h, p.launchDate ? std::hash<std::int64_t>{}(p.launchDate->time_since_epoch().count()) : 0x51u);
  return h;
}

std::size_t std::hash<helper::BrowserTabID>::operator()(const helper::BrowserTabID& t) const noexcept {
  std::size_t h = std::hash<std::string>{}(t.browserID);
  h = mix(h, std::hash<std::int32_t>{}(t.pid));
  h = mix(h, std::hash<std::string>{}(t.window));
  h = mix(h, std::hash<std::string>{}(t.tab));
  return h;
}
