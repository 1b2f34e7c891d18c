/*
 * Checks the shape of a name before asking libpsl about it, so the suffix list is consulted only
 * for a lower-cased name of at least two well-formed labels. The first check that fails decides
 * the error text.
 */
#include "platform/web_domain.h"

#include <libpsl.h>

namespace platform {

namespace {

bool isLabelChar(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; }

const psl_ctx_t* suffixList() {
  // The newer of the system's list and the one built into the library; never freed.
  static const psl_ctx_t* list = [] {
    const psl_ctx_t* latest = psl_latest(nullptr);
    return latest != nullptr ? latest : psl_builtin();
  }();
  return list;
}

}  // namespace

std::expected<std::string, std::string> checkWebDomain(std::string_view text) {
  const std::string notHost = "webDomain is not a host name";
  if (text.empty() || text.size() > 253) return std::unexpected(notHost);
  std::string out;
  out.reserve(text.size());
  // Only ASCII capitals change here. Other bytes pass through and are refused by `isLabelChar`
  // below.
  for (char c : text) out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  std::size_t labels = 0;
  std::size_t start = 0;
  // The bound is inclusive so that a trailing dot is caught. "a.com." has size 6, and after "com"
  // `start` is 6, which yields an empty label and a refusal. For "a.com" `start` ends at 6, past
  // size 5.
  while (start <= out.size()) {
    std::size_t end = out.find('.', start);
    if (end == std::string::npos) end = out.size();
    std::string_view label(out.data() + start, end - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-')
      return std::unexpected(notHost);
    for (char c : label)
      if (!isLabelChar(c)) return std::unexpected(notHost);
    ++labels;
    start = end + 1;
  }
  if (labels < 2) return std::unexpected("webDomain has a single label: every host under it would be exempt");
  const psl_ctx_t* list = suffixList();
  if (list == nullptr) return std::unexpected(std::string("webDomain cannot be checked: no public suffix list"));
  if (psl_is_public_suffix(list, out.c_str()) != 0)
    return std::unexpected("webDomain is a public suffix: every host under it would be exempt");
  return out;
}

}  // namespace platform
