// A URL taken apart the way the helper needs it: the scheme, the host (percent-decoded) and the
// path (percent-decoded) of an RFC 3986 URI reference. Like the platform's URL reader, it first
// percent-encodes characters a URL may not hold (a space, a quotation mark, a control character,
// a "%" not followed by two hex digits, ...), so a browser's URL with such characters still has a
// host. Text that is still no valid reference after that gives none.
//
// Pure; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace helper {

struct UrlComponents {
  std::optional<std::string> scheme;  // as written
  std::optional<std::string> host;    // none without an authority; may be empty ("file:///x")
  std::string path;
};

std::optional<UrlComponents> parseUrlComponents(std::string_view text);

// `text` with every character that may not stand in a URL percent-encoded (see above).
std::string encodeInvalidUrlCharacters(std::string_view text);

}  // namespace helper
