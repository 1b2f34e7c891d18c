/*
 * Lower-cases the text first, then walks its dot-separated labels, so the character test needs to
 * know no capitals.
 */
#include "platform/host_name.h"

namespace host_name {

namespace {

bool is_label_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; }

}  // namespace

std::optional<std::string> normalised(std::string_view text) {
  if (text.empty() || text.size() > 253) return std::nullopt;
  std::string out;
  out.reserve(text.size());
  for (char c : text) out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  std::size_t start = 0;
  // `<=` gives a trailing dot its empty last label: for "a." start reaches 2, the size, and the
  // name is refused.
  while (start <= out.size()) {
    std::size_t end = out.find('.', start);
    if (end == std::string::npos) end = out.size();
    std::string_view label(out.data() + start, end - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return std::nullopt;
    for (char c : label)
      if (!is_label_char(c)) return std::nullopt;
    start = end + 1;
  }
  return out;
}

}  // namespace host_name
