// Text rules shared by the cloud commands: white space in the Unicode sense trimmed from both ends,
// and a cut after a number of Unicode scalar values. Both expect valid UTF-8 (the page's strings
// arrive as JSON text) and never split a character. Pure; any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace cloud::text {

std::string_view trim_white_space(std::string_view s);

// The first `n` scalar values of `s` (all of it when shorter).
std::string_view first_scalars(std::string_view s, std::size_t n);

}  // namespace cloud::text
