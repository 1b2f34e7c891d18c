/*
 * Lowercases a copy of the identifier before comparing; a longer one matches only past a dot, so
 * "in.kelvane.desktop2" does not.
 */
#include "apps.h"

#include <string>

namespace apps {

bool is_self_bundle(std::string_view id) {
  static constexpr std::string_view kOwn = "in.kelvane.desktop";
  std::string lower(id);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (lower == kOwn) return true;
  return lower.size() > kOwn.size() && lower.starts_with(kOwn) && lower[kOwn.size()] == '.';
}

}  // namespace apps
