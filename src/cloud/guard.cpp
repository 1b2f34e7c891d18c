/*
 * Compares a stored device identifier with the platform UUID read from the running machine.
 * `install_moved` collects a fingerprint and passes its UUID to `moved`, which answers true only
 * when both sides can be judged and differ.
 */
#include "cloud/guard.h"

#include <array>

#include "cloud/fingerprint.h"

namespace guard {

namespace {

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool uuid_shaped(std::string_view text) {
  constexpr std::array<std::size_t, 5> kLengths = {8, 4, 4, 4, 12};
  std::size_t part = 0, from = 0;
  for (;;) {
    const auto dash = text.find('-', from);
    const auto piece = text.substr(from, dash == std::string_view::npos ? std::string_view::npos : dash - from);
    // The part index is tested first, so a sixth group returns false before kLengths is read past
    // its end.
    if (part >= kLengths.size() || piece.size() != kLengths[part]) return false;
    for (char c : piece)
      if (!is_hex(c)) return false;
    ++part;
    if (dash == std::string_view::npos) break;
    from = dash + 1;
  }
  return part == kLengths.size();
}

}  // namespace

bool moved(std::string_view stored, const std::optional<std::string>& platform_uuid) {
  if (!platform_uuid || platform_uuid->empty()) return false;
  constexpr std::string_view kPrefix = "mac-";
  if (!stored.starts_with(kPrefix) || !uuid_shaped(stored.substr(kPrefix.size()))) return false;
  const std::string expected = std::string(kPrefix) + *platform_uuid;
  // A different length counts as moved, as does a different character below; case is ignored
  // there, so "mac-AB" and "mac-ab" would match.
  if (stored.size() != expected.size()) return true;
  for (std::size_t i = 0; i < stored.size(); ++i)
    if (lower(stored[i]) != lower(expected[i])) return true;
  return false;
}

bool install_moved(std::string_view stored) { return moved(stored, fingerprint::collect().mg); }

}  // namespace guard
