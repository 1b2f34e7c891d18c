// Whether a stored device identifier belongs to this Mac: one minted from another machine's
// platform UUID (application data copied or migrated) has "moved" and must be minted anew. Only
// identifiers of the form "mac-" + 8-4-4-4-12 hexadecimal digits are judged; anything else is kept.
//
// `install_moved` runs the fingerprint's tools (device::run); `moved` is its pure decision. Any
// thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace guard {

bool install_moved(std::string_view stored);

// The decision with this Mac's platform UUID given (nothing or empty: never moved).
bool moved(std::string_view stored, const std::optional<std::string>& platform_uuid);

}  // namespace guard
