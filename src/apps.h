// Applications as the desktop program sees them: which bundle identifiers are the program's own
// (never blockable, dropped from every list written for the helper). Pure functions, any thread.
#pragma once

#include <string_view>

namespace apps {

// True for "in.kelvane.desktop" and every identifier under it ("in.kelvane.desktop.<...>"),
// ignoring ASCII case; false for the empty text.
bool is_self_bundle(std::string_view id);

}  // namespace apps
