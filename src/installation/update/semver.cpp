/*
 * Parses semantic versions and orders them. parse cuts the text from the end: build metadata after
 * the first "+", then the pre-release after the first "-", then the three numbers that must
 * remain; one malformed piece refuses the whole text. Metadata is checked but not kept, so compare
 * cannot see it.
 */
#include "installation/update/semver.h"

#include <algorithm>
#include <tuple>

namespace update::semver {

namespace {

bool numeric(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<std::uint64_t> number(std::string_view s) {
  // At most 18 digits keep the value below 10^18, so stoull cannot overflow and throw.
  if (!numeric(s) || s.size() > 18 || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  return std::stoull(std::string(s));
}

bool identifier_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// Dot-separated non-empty identifiers; numeric ones without leading zeros when `strict_numbers`.
std::optional<std::vector<std::string>> identifiers(std::string_view text, bool strict_numbers) {
  std::vector<std::string> out;
  for (;;) {
    const auto dot = text.find('.');
    std::string_view id = text.substr(0, dot);
    if (id.empty() || !std::all_of(id.begin(), id.end(), identifier_char)) return std::nullopt;
    if (strict_numbers && numeric(id) && id.size() > 1 && id[0] == '0') return std::nullopt;
    out.emplace_back(id);
    if (dot == std::string_view::npos) return out;
    text.remove_prefix(dot + 1);
  }
}

}  // namespace

std::optional<Version> parse(std::string_view text) {
  // Cut before the dash is sought: in "1.0.0+a-b" the dash belongs to the metadata.
  if (const auto plus = text.find('+'); plus != std::string_view::npos) {
    if (!identifiers(text.substr(plus + 1), false)) return std::nullopt;
    text = text.substr(0, plus);
  }
  Version v;
  if (const auto dash = text.find('-'); dash != std::string_view::npos) {
    auto pre = identifiers(text.substr(dash + 1), true);
    if (!pre) return std::nullopt;
    v.pre = std::move(*pre);
    text = text.substr(0, dash);
  }
  std::uint64_t* parts[3] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    const auto dot = text.find('.');
    if ((i < 2) == (dot == std::string_view::npos)) return std::nullopt;
    auto n = number(text.substr(0, dot));
    if (!n) return std::nullopt;
    *parts[i] = *n;
    text = dot == std::string_view::npos ? std::string_view{} : text.substr(dot + 1);
  }
  return v;
}

int compare(const Version& a, const Version& b) {
  const auto ta = std::tie(a.major, a.minor, a.patch), tb = std::tie(b.major, b.minor, b.patch);
  if (ta != tb) return ta < tb ? -1 : 1;
  // A release ranks above its pre-releases.
  if (a.pre.empty() || b.pre.empty()) return a.pre.empty() == b.pre.empty() ? 0 : (a.pre.empty() ? 1 : -1);
  for (std::size_t i = 0; i < std::min(a.pre.size(), b.pre.size()); ++i) {
    const std::string &x = a.pre[i], &y = b.pre[i];
    if (x == y) continue;
    const bool nx = numeric(x), ny = numeric(y);
    // Without leading zeros the longer number is the larger, so "9" comes before "10" with no
    // conversion that could overflow.
    if (nx && ny) return x.size() != y.size() ? (x.size() < y.size() ? -1 : 1) : (x < y ? -1 : 1);
    if (nx != ny) return nx ? -1 : 1;
    return x < y ? -1 : 1;
  }
  // With all shared identifiers equal the shorter list comes first: "alpha" before "alpha.1".
  return a.pre.size() == b.pre.size() ? 0 : (a.pre.size() < b.pre.size() ? -1 : 1);
}

}  // namespace update::semver
