/*
 * Builds a Settings value by starting from the compiled defaults and laying the checked keys of
 * one JSON file over them. load finds the file under HOME and hands it to load_from, which returns
 * plain defaults as soon as one of the strict keys fails; the two page hosts fall back one at a
 * time instead. sound_host_trust and page_settings then derive their answers from a finished
 * value. Nothing is cached between calls.
 */
#include "store/settings.h"

#include <cctype>
#include <cstdlib>
#include <optional>

#include "platform/host_name.h"
#include "platform/input_file.h"
#include "platform/json.h"
#include "platform/web_domain.h"
#include "store/log.h"

namespace settings {

namespace {

constexpr std::string_view kTarget = "kelvane_lib::settings";

std::vector<std::string> hosts_for(const std::string& domain) { return {domain, "www." + domain}; }

// "host" or "host:port" (port 1 to 65535, no leading zero): a page host may live on another port,
// as the local service of `make run` does. Lower-cased; none for anything else.
std::optional<std::string> host_and_port(std::string_view text) {
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return host_name::normalised(text);
  const auto port = text.substr(colon + 1);
  // The length limit keeps the sum below from overflowing: five digits reach at most 99999.
  // Refusing a leading zero also rules out port 0.
  if (port.empty() || port.size() > 5 || port.front() == '0') return std::nullopt;
  unsigned value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 65535) return std::nullopt;
  auto host = host_name::normalised(text.substr(0, colon));
  if (!host) return std::nullopt;
  return *host + ":" + std::string(port);
}

// A page host: its own default when absent, of the wrong kind or not a plain host name (with a port
// or not).
std::string page_host(const json::Value& doc, std::string_view key, std::string_view fallback,
                      const std::filesystem::path& file) {
  auto it = doc.find(key);
  if (it == doc.end()) return std::string(fallback);
  // A value of the wrong kind and a malformed host both end as an empty optional, so one warning
  // serves both.
  auto host = it->is_string() ? host_and_port(it->get_ref<const std::string&>()) : std::nullopt;
  if (!host) {
    klog::warn(kTarget, "{}: {} is not a host name; using {}", file.string(), key, fallback);
    return std::string(fallback);
  }
  return *host;
}

}  // namespace

std::string_view default_cloud_base_url() { return KELVANE_CLOUD_BASE_URL; }

std::optional<std::string> cloud_base_url_problem(std::string_view url) {
  constexpr std::string_view kScheme = "https://";
  if (url.size() < kScheme.size() || url.substr(0, kScheme.size()) != kScheme) return "not an https URL";
  // The bytes are read as unsigned: as signed char, UTF-8 bytes from 0x80 up would be negative and
  // pass for control characters.
  for (unsigned char c : url)
    if (c <= 0x20 || c == 0x7F) return "holds white space or a control character";
  const auto rest = url.substr(kScheme.size());
  if (rest.empty() || rest.front() == '/' || rest.front() == ':') return "has no host";
  if (rest.find_first_of("?#") != std::string_view::npos) return "holds a query or a fragment";
  return std::nullopt;
}

Settings defaults() {
  Settings s;
  s.web_domain = std::string(kDefaultWebDomain);
  s.link_hosts = hosts_for(s.web_domain);
  s.favicon_host = std::string(kDefaultFaviconHost);
  s.sound_host = std::string(kDefaultSoundHost);
  s.cloud_base_url = std::string(default_cloud_base_url());
  return s;
}

Settings load_from(const std::filesystem::path& file) {
  // Returns fresh defaults, so keys already laid over s are dropped with the rest of the file.
  auto ignored = [&](std::string_view why) {
    klog::warn(kTarget, "ignoring {}: {}", file.string(), why);
    return defaults();
  };
  auto text = platform::readInputFile(file);
  if (!text) {
    if (text.error() == platform::InputFileError::missing) return defaults();
    return ignored(text.error() == platform::InputFileError::tooLarge ? "file too large" : "file unreadable");
  }
  auto doc = platform::parseInputJson(*text);
  if (!doc) return ignored(doc.error());
  if (!doc->is_object()) return ignored("not a JSON object");

  Settings s = defaults();
  // An error here ends the load, while an empty optional means the key is absent and the default
  // stays.
  auto domain = json::field::optional_string(*doc, "webDomain");
  if (!domain) return ignored(domain.error());
  if (*domain) {
    // The helper applies the same rule to the same key: the two never disagree on the domain.
    auto checked = platform::checkWebDomain(**domain);
    if (!checked) return ignored(checked.error());
    s.web_domain = std::move(*checked);
    // Has to come before linkHosts is read, because an explicit list replaces these two derived
    // hosts completely; an empty array leaves none.
    s.link_hosts = hosts_for(s.web_domain);
  }
  if (auto it = doc->find("linkHosts"); it != doc->end()) {
    if (!it->is_array()) return ignored("linkHosts is not an array");
    std::vector<std::string> hosts;
    for (const auto& host : *it) {
      if (!host.is_string()) return ignored("linkHosts holds something other than a string");
      hosts.push_back(host.get<std::string>());
    }
    s.link_hosts = std::move(hosts);
  }
  auto base = json::field::optional_string(*doc, "cloudBaseUrl");
  if (!base) return ignored(base.error());
  if (*base) {
    std::string url = **base;
    while (url.ends_with('/')) url.pop_back();
    if (auto problem = cloud_base_url_problem(url)) return ignored("cloudBaseUrl " + *problem);
    s.cloud_base_url = std::move(url);
  }
  auto root = json::field::optional_string(*doc, "cloudRootCertificate");
  if (!root) return ignored(root.error());
  if (*root) {
    const std::filesystem::path pem(**root);
    if (!pem.is_absolute()) return ignored("cloudRootCertificate is not an absolute path");
    s.cloud_root_certificate = pem;
  }
  // Read last, after each key that can discard the file, so these fallbacks are warned about only
  // when the file is in use.
  s.favicon_host = page_host(*doc, "faviconHost", kDefaultFaviconHost, file);
  s.sound_host = page_host(*doc, "soundHost", kDefaultSoundHost, file);
  return s;
}

Settings load() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return defaults();
  return load_from(std::filesystem::path(home) / "Library" / "Application Support" / "in.kelvane.desktop" /
                   std::string(kFileName));
}

std::optional<std::filesystem::path> sound_host_trust(const Settings& s) {
  if (!s.cloud_root_certificate) return std::nullopt;
  constexpr std::string_view kScheme = "https://";
  std::string_view rest(s.cloud_base_url);
  if (!rest.starts_with(kScheme)) return std::nullopt;
  rest.remove_prefix(kScheme.size());
  auto authority = std::string(rest.substr(0, rest.find('/')));
  for (auto& c : authority) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (authority.ends_with(":443")) authority.resize(authority.size() - 4);
  if (authority != s.sound_host) return std::nullopt;
  return s.cloud_root_certificate;
}

json::Ordered page_settings(const Settings& s) {
  json::Ordered out = json::Ordered::object();
  out["webDomain"] = s.web_domain;
  out["faviconHost"] = s.favicon_host;
  out["soundHost"] = s.sound_host;
  return out;
}

}  // namespace settings
