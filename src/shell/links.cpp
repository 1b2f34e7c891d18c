#include "shell/links.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cctype>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "lib/base64.h"
#include "lib/utf8.h"
#include "lib/web_url.h"
#include "store/settings.h"

namespace lib {

namespace {

namespace fs = std::filesystem;

// C0 controls, DEL, and C1 controls (U+0080–U+009F, which UTF-8 writes as 0xC2 0x80–0x9F).
bool has_control_characters(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7f) return true;
    if (c == 0xc2 && i + 1 < s.size()) {
      const auto next = static_cast<unsigned char>(s[i + 1]);
      if (next >= 0x80 && next <= 0x9f) return true;
    }
  }
  return false;
}

std::string errno_text(int err) { return std::strerror(err); }

// The authority as a reader of the generic URL syntax sees it: after the scheme's ":" and the run
// of "/" and "\" the browser skips, up to the first "/", "?" or "#". (The browser also ends it at
// a "\"; the generic reader does not.)
std::string_view generic_authority(std::string_view url) {
  while (!url.empty() && static_cast<unsigned char>(url.front()) <= 0x20) url.remove_prefix(1);
  const std::size_t colon = url.find(':');
  if (colon == std::string_view::npos) return {};
  std::size_t i = colon + 1;
  while (i < url.size() && (url[i] == '/' || url[i] == '\\')) ++i;
  std::size_t end = i;
  while (end < url.size() && url[end] != '/' && url[end] != '?' && url[end] != '#') ++end;
  return url.substr(i, end - i);
}

// The link as it is handed on: rebuilt from what was checked ("https", the allowed host, no port),
// followed by the path, query and fragment with "\" in the path read as "/" (as the browser reads
// it) and every byte that some reader could take another way percent-encoded.
std::string serialise(std::string_view host, std::string_view rest) {
  std::string out = "https://";
  out += host;
  if (rest.empty() || rest.front() == '?' || rest.front() == '#') out += '/';
  enum class Part { path, query, fragment } part = Part::path;
  for (char ch : rest) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '?' && part == Part::path) {
      part = Part::query;
      out += '?';
    } else if (c == '#' && part != Part::fragment) {
      part = Part::fragment;
      out += '#';
    } else if (c == '\\' && part == Part::path) {
      out += '/';
    } else if (c <= 0x20 || c >= 0x7f || std::string_view("\"#<>\\^`{|}").find(ch) != std::string_view::npos) {
      out += fmt::format("%{:02X}", c);
    } else {
      out += ch;
    }
  }
  return out;
}

// Creates `path` as a new file, never following a symbolic link at its end; -1 with errno set
// when it cannot.
int create_new(const fs::path& path) {
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
}

constexpr std::string_view kPngSignature("\x89PNG\r\n\x1a\n", 8);

bool ends_with_png(std::string_view name) {
  if (name.size() < 4) return false;
  std::string tail(name.substr(name.size() - 4));
  for (char& c : tail) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return tail == ".png";
}

bool write_all(int fd, std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

std::expected<std::string, std::string> check_url(std::string_view url, const std::vector<std::string>& allowed_hosts) {
  if (url.size() > kMaxUrlBytes) return std::unexpected("url is too long");
  if (has_control_characters(url)) return std::unexpected("url contains control characters");
  auto parsed = web_url::parse(url);
  if (!parsed) return std::unexpected("url is not a valid absolute URL");
  if (parsed->scheme != "https") return std::unexpected("only https URLs are allowed");
  const std::string_view generic = generic_authority(url);
  if (!parsed->username.empty() || !parsed->password.empty() || std::ranges::count(generic, '@') > 1) {
    return std::unexpected("url must not carry credentials");
  }
  // "https://kelvane.app\@evil.example/": the browser's reading stops the host at the "\", a
  // reader of the generic syntax takes evil.example.
  if (generic.find('\\') != std::string_view::npos) return std::unexpected("url has an ambiguous host");
  if (parsed->host_kind == web_url::HostKind::none) return std::unexpected("url has no host");

  std::string_view host = parsed->host;
  while (!host.empty() && host.back() == '.') host.remove_suffix(1);

  bool address = parsed->host_kind == web_url::HostKind::ipv4 || parsed->host_kind == web_url::HostKind::ipv6;
  if (!address && !parsed->host_needs_idna) {
    auto ipv4 = web_url::parse_ipv4(host);
    address = ipv4 && ipv4->has_value();
  }
  if (address) return std::unexpected("url must name a host, not an address");
  if (parsed->port && *parsed->port != 443) return std::unexpected("url names an unexpected port");
  // A host that is not plain ASCII would first need the browser's international-domain mapping;
  // the list holds plain names, so such a host is never one of them.
  if (parsed->host_needs_idna || std::find(allowed_hosts.begin(), allowed_hosts.end(), host) == allowed_hosts.end()) {
    return std::unexpected("url host is not one we open");
  }
  return serialise(host, parsed->rest);
}

std::expected<void, std::string> open_url_checked(std::string_view url, platform::Opener& opener,
                                                  const std::vector<std::string>& allowed_hosts) {
  auto checked = check_url(url, allowed_hosts);
  if (!checked) return std::unexpected(checked.error());
  if (auto opened = opener.open(*checked); !opened) {
    return std::unexpected(fmt::format("could not open the link: {}", opened.error()));
  }
  return {};
}

std::expected<void, std::string> open_url_checked(std::string_view url) {
  return open_url_checked(url, system_opener(), settings::load().link_hosts);
}

std::expected<void, std::string> open_notification_settings(platform::Opener& opener) {
  if (auto opened = opener.open(kNotificationSettingsAddress); !opened) {
    return std::unexpected(fmt::format("could not open Notification settings: {}", opened.error()));
  }
  return {};
}

std::expected<void, std::string> open_notification_settings() { return open_notification_settings(system_opener()); }

std::string clean_file_name(std::string_view name) {
  std::string out;
  for (char c : name) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.') {
      out.push_back(c);
    }
  }
  return out;
}

std::expected<std::string, std::string> save_png(std::string_view data_url, std::string_view filename,
                                                 platform::Opener& opener) {
  constexpr std::string_view kMarker = "base64,";
  const std::size_t marker = data_url.find(kMarker);
  if (marker == std::string_view::npos) return std::unexpected("not a base64 data URL");
  auto bytes = base64::decode(data_url.substr(marker + kMarker.size()));
  if (!bytes) return std::unexpected(fmt::format("bad image data: {}", bytes.error()));
  // Only an image goes into Downloads, never a script or a desktop entry the page made up.
  if (!std::string_view(*bytes).starts_with(kPngSignature)) return std::unexpected("bad image data: not a PNG image");

  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return std::unexpected("HOME is not set");
  const fs::path folder = fs::path(home) / "Downloads";

  // Whatever name the page gives, the file is a ".png": "evil.desktop" is saved as
  // "evil.desktop.png", which nothing runs.
  const std::string name = clean_file_name(filename);
  std::string_view stem = name;
  while (ends_with_png(stem)) stem.remove_suffix(4);

  // The first name that can be created afresh. An existing entry of any kind, a dangling link
  // included, is taken; a name that cleans to nothing starts at the numbered names.
  fs::path candidate = stem.empty() ? folder / "-2.png" : folder / fmt::format("{}.png", stem);
  int fd = -1;
  for (std::uint64_t counter = 2;; ++counter) {
    fd = create_new(candidate);
    if (fd >= 0) break;
    const int err = errno;
    if (err != EEXIST && err != EISDIR) return std::unexpected(fmt::format("cannot save the image: {}", errno_text(err)));
    candidate = folder / fmt::format("{}-{}.png", stem, stem.empty() ? counter + 1 : counter);
  }
  const bool written = write_all(fd, *bytes);
  const int write_err = errno;
  const bool closed = ::close(fd) == 0;
  const int close_err = errno;
  if (!written || !closed) {
    ::unlink(candidate.c_str());
    return std::unexpected(fmt::format("cannot save the image: {}", errno_text(!written ? write_err : close_err)));
  }
  (void)opener.reveal(candidate);
  return utf8::lossy(candidate.string());
}

std::expected<std::string, std::string> save_png(std::string_view data_url, std::string_view filename) {
  return save_png(data_url, filename, system_opener());
}

platform::Opener& system_opener() {
  static const std::shared_ptr<platform::Opener> opener = platform::makeSystemOpener();
  return *opener;
}

}  // namespace lib
