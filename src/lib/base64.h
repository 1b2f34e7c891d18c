// Standard Base64 (RFC 4648: the alphabet with "+" and "/") in its canonical form: the length a
// multiple of four, "=" padding exactly where it belongs, and unused bits of the last symbol zero.
// Anything else is refused, so one text has one meaning. Pure functions; any thread.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace base64 {

// The decoded bytes, or what was wrong: "invalid symbol 0x20 at offset 4", "invalid length 5",
// "invalid padding", "invalid last symbol 0x52 at offset 1".
std::expected<std::string, std::string> decode(std::string_view text);

std::string encode(std::string_view bytes);

}  // namespace base64
