// Semantic versions (major.minor.patch, an optional pre-release, optional build metadata) and
// their precedence, for telling whether an offered update is newer than this program.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace update::semver {

struct Version {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;  // dot-separated identifiers; empty for a release
};

// None when `text` is not a semantic version (leading zeros, empty identifiers, ...).
std::optional<Version> parse(std::string_view text);
// Precedence: negative when a comes first, 0 when equal (build metadata ignored), positive after.
int compare(const Version& a, const Version& b);

}  // namespace update::semver
