// Settings a deployment may change without a new build: compiled defaults, overridden key by key
// by "Settings.json" in the support directory (a JSON object; keys below). A missing file means
// the defaults; a file that cannot be read or holds a key of the wrong kind is ignored as a
// whole, with a warning, so a typo never half-applies.
//
// Keys: "webDomain" (string): the product's own web domain, lower-cased; a value that
// platform/web_domain.h refuses (no plain host name, a single label, a public suffix) makes the
// file ignored, as the helper ignores it; "linkHosts" (array of strings): the
// exact host names `open_url` may open, by default the web domain and "www." + the web domain;
// "cloudBaseUrl" (string): the cloud service's base URL, "https://" + host + "/api" (https only,
// a trailing "/" dropped), by default the build's KELVANE_CLOUD_BASE_URL (the local service of
// `make run`); "cloudRootCertificate" (string): an absolute path to a PEM file of root
// certificates trusted for the cloud service in addition to the system's roots.
//
// Reads the file on every call (it is small and read rarely); any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace settings {

inline constexpr std::string_view kFileName = "Settings.json";
inline constexpr std::string_view kDefaultWebDomain = "kelvane.app";
// The compiled default of "cloudBaseUrl".
std::string_view default_cloud_base_url();

struct Settings {
  std::string web_domain;
  std::vector<std::string> link_hosts;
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

}  // namespace settings
