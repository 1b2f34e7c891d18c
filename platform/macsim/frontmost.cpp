/*
 * Keeps one pid in a small text file that names the front application. Writing goes through an
 * atomic replacement and reading undoes it: "412\n" comes back as 412, and an empty file as none.
 */
#include "platform/macsim/frontmost.h"

#include <charconv>

#include "platform/macsim/file_util.h"
#include "platform/macsim/layout.h"

namespace macsim {

std::expected<std::optional<pid_t>, std::string> readFrontmostPid(const std::filesystem::path& root) {
  auto bytes = readFileIfExists(frontmostFile(root), 64);
  if (!bytes) return std::unexpected(bytes.error());
  if (!*bytes) return std::optional<pid_t>{};
  std::string text = **bytes;
  // Just one line feed is dropped; other whitespace stays and fails the parse below.
  if (!text.empty() && text.back() == '\n') text.pop_back();
  if (text.empty()) return std::optional<pid_t>{};
  pid_t pid = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), pid);
  // Comparing p with the end rejects trailing text: "12x" parses as 12 but stops before the x.
  if (ec != std::errc() || p != text.data() + text.size() || pid <= 0)
    return std::unexpected("frontmost file does not name a pid: \"" + text + "\"");
  return std::optional<pid_t>(pid);
}

std::expected<void, std::string> writeFrontmostPid(const std::filesystem::path& root, std::optional<pid_t> pid) {
  return writeFileAtomic(frontmostFile(root), pid ? std::to_string(*pid) + "\n" : std::string());
}

}  // namespace macsim
