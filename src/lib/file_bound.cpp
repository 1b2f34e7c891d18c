/*
 * Compares a text's byte count with its file's bound and words the refusal as an entry count that
 * would fit or as sizes in KiB.
 */
#include "lib/file_bound.h"

#include <fmt/format.h>

namespace file_bound {

namespace {
// Wide enough for any count times any bound.
__extension__ using Wide = unsigned __int128;
}  // namespace

std::string too_large(const Content& content, std::size_t bytes, std::size_t max_bytes) {
  // Also keeps a zero size out of the division below.
  if (content.entries == 0 || bytes == 0)
    return fmt::format("{} too large: {} KiB, at most {} KiB. Make it smaller and try again.", content.subject,
                       (bytes + 1023) / 1024, max_bytes / 1024);
  // With 40000 entries in 1200000 bytes and a bound of 1048576, this gives 34952.
  const auto fits = static_cast<std::size_t>(static_cast<Wide>(content.entries) * max_bytes / bytes);
  return fmt::format("{} too large: {} {}, at most about {}. Remove some and try again.", content.subject,
                     content.entries, content.unit, fits);
}

std::expected<void, std::string> check(const exchange::ExchangedFile& file, std::string_view text,
                                       const Content& content) {
  if (text.size() <= file.maxBytes) return {};
  return std::unexpected(too_large(content, text.size(), file.maxBytes));
}

}  // namespace file_bound
