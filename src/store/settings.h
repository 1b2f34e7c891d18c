// Settings a deployment may change without a new build: compiled defaults, overridden key by key
// by "Settings.json" in the support directory (a JSON object; keys below). A missing file means
// the defaults.
//
// Keys: "webDomain" (string): the product's own web domain (help and tutorial pages, the block
// page the helper sends tabs to); "linkHosts" (array of strings): the exact host names `open_url`
// may open, by default the web domain and "www." + the web domain; "faviconHost" (string): the
// host of the favicon service the page loads site icons from; "soundHost" (string): the host of the
// object store the page streams focus sounds from (both page hosts may carry a port, "host:8443"); "cloudBaseUrl" (string): the cloud service's
// base URL, "https://" + host + "/api" (https only, a trailing "/" dropped), by default the build's
// KELVANE_CLOUD_BASE_URL (the local service of `make run`); "cloudRootCertificate" (string): an
// absolute path to a PEM file of root certificates trusted for the cloud service in addition to
// the system's roots.
//
// A file that cannot be read, whose "webDomain", "linkHosts", "cloudBaseUrl" or
// "cloudRootCertificate" is of the wrong kind or malformed, or whose "webDomain" platform/web_domain.h
// refuses (not a plain host name, a single label, a public suffix; the helper applies the same rule) is ignored as a whole,
// with a warning, so a typo never half-applies. "faviconHost" and "soundHost" only concern the
// page: a value that is not a plain host name (with or without a port) falls back to that key's default alone, with a
// warning, and never costs the other keys. Host names are kept lower-cased.
//
// Reads the file on every call (it is small and read rarely); any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.h"

namespace settings {

inline constexpr std::string_view kFileName = "Settings.json";
inline constexpr std::string_view kDefaultWebDomain = "kelvane.app";
inline constexpr std::string_view kDefaultFaviconHost = "icons.kelvane.app";
inline constexpr std::string_view kDefaultSoundHost = "sounds.kelvane.app";
// The compiled default of "cloudBaseUrl".
std::string_view default_cloud_base_url();

struct Settings {
  std::string web_domain;
  std::vector<std::string> link_hosts;
  std::string favicon_host;
  std::string sound_host;
  std::string cloud_base_url;
  std::optional<std::filesystem::path> cloud_root_certificate;
};

// Whether `url` can serve as the cloud base URL: "https://", a host, no white space or control
// characters. The reason when it cannot.
std::optional<std::string> cloud_base_url_problem(std::string_view url);

Settings defaults();
// The settings from Settings.json in the support directory (not created when missing).
Settings load();
// The same from a given file.
Settings load_from(const std::filesystem::path& file);

// What the page may read of the settings, in this order: {"webDomain", "faviconHost",
// "soundHost"}, all strings.
json::Ordered page_settings(const Settings& s);

// The extra root to trust for the sound host: "cloudRootCertificate", when the sound host is the
// cloud service's own host and port (the local service of `make run` serves the sounds too).
std::optional<std::filesystem::path> sound_host_trust(const Settings& s);

}  // namespace settings
