#include "sounds.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <httplib.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "front.h"

namespace kelvane_cloud {

namespace {

constexpr std::string_view kPrefix = "/Sounds/";

void refuse(httplib::Response& res, int status, const char* message, const char* code) {
  res.status = status;
  res.set_content(nlohmann::json{{"error", message}, {"code", code}}.dump(), "application/json");
}

std::optional<std::string> percent_decode(std::string_view s) {
  auto hex = [](char h) -> int {
    if (h >= '0' && h <= '9') return h - '0';
    if (h >= 'a' && h <= 'f') return h - 'a' + 10;
    if (h >= 'A' && h <= 'F') return h - 'A' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    if (i + 2 >= s.size()) return std::nullopt;
    int hi = hex(s[i + 1]), lo = hex(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

const char* content_type(std::string_view name) {
  auto ends = [&](std::string_view ext) { return name.size() > ext.size() && name.ends_with(ext); };
  if (ends(".mp3")) return "audio/mpeg";
  if (ends(".m4a")) return "audio/mp4";
  if (ends(".ogg")) return "audio/ogg";
  if (ends(".wav")) return "audio/wav";
  return "application/octet-stream";
}

struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

}  // namespace

void serve_sound(const std::filesystem::path& dir, const httplib::Request& req, httplib::Response& res) {
  if (req.method != "GET" && req.method != "HEAD") {
    refuse(res, 405, "Method not allowed.", "METHOD_NOT_ALLOWED");
    return;
  }
  std::string_view raw = std::string_view(req.target).substr(0, req.target.find('?'));
  if (raw.find('\0') != std::string_view::npos || req.path.find('\0') != std::string::npos ||
      !raw.starts_with(kPrefix)) {
    refuse(res, 400, "The path is not valid.", "INVALID_PATH");
    return;
  }
  std::vector<std::string> segments;
  std::string_view rest = raw.substr(kPrefix.size());
  while (true) {
    std::size_t slash = rest.find('/');
    auto segment = percent_decode(rest.substr(0, slash));
    if (!segment || segment->find('\0') != std::string::npos) {
      refuse(res, 400, "The path is not valid.", "INVALID_PATH");
      return;
    }
    segments.push_back(std::move(*segment));
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  for (const std::string& s : segments) {
    // Dot-files, "." and ".." are never served, nor a name with an encoded "/".
    if (s.empty() || s.front() == '.' || s.find('/') != std::string::npos) {
      refuse(res, 404, "Not found.", "NOT_FOUND");
      return;
    }
  }

  auto at = std::make_shared<Fd>(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  for (std::size_t i = 0; i < segments.size() && at->fd >= 0; ++i) {
    bool last = i + 1 == segments.size();
    // No link is followed at any step; O_NONBLOCK keeps a FIFO from holding the request.
    int flags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | (last ? O_NONBLOCK : O_DIRECTORY);
    at = std::make_shared<Fd>(::openat(at->fd, segments[i].c_str(), flags));
  }
  struct stat st {};
  if (at->fd < 0 || ::fstat(at->fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    refuse(res, 404, "Not found.", "NOT_FOUND");
    return;
  }
  send_file(res, std::exchange(at->fd, -1), content_type(segments.back()));
}

void send_file(httplib::Response& res, int fd, const char* type) {
  if (!Front::reply_with_file(res, fd, type)) refuse(res, 404, "Not found.", "NOT_FOUND");
}

}  // namespace kelvane_cloud
