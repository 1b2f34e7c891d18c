// UTF-8 text: decoding to Unicode scalar values, well-formedness, the lossy repair of ill-formed
// bytes, the Unicode White_Space set, trimming and counting by scalar values. Pure; any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace utf8 {

// The scalar values of `s`; every byte of an ill-formed sequence decodes as U+FFFD.
std::vector<char32_t> decode(std::string_view s);
void append(char32_t cp, std::string& out);
// True when `s` is well-formed UTF-8 (no surrogates, no overlong forms).
bool valid(std::string_view s);

// `bytes` as well-formed UTF-8: each maximal ill-formed part replaced by one U+FFFD, the
// replacement the Unicode standard recommends (and ICU applies), for text met outside the
// program: tool output, file names.
std::string lossy(std::string_view bytes);

// Unicode White_Space (U+0009–U+000D, U+0020, U+0085, U+00A0, U+1680, U+2000–U+200A, U+2028,
// U+2029, U+202F, U+205F, U+3000).
bool is_white_space(char32_t c);
// `s` without leading and trailing White_Space characters.
std::string trim_white_space(std::string_view s);
// The number of Unicode scalar values in `s`.
std::size_t scalar_count(std::string_view s);

}  // namespace utf8
