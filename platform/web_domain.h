// The one rule both programs apply to the product's web domain taken from Settings.json, so they
// never disagree on it: the block page's host, which is exempt from every block. A domain under
// which every host would be exempt is refused: a single label ("test") or a public suffix ("com",
// "co.uk", "github.io"), judged by the public suffix list (libpsl with the system's list, else the
// list built into libpsl). Only a plain host name qualifies: 1 to 253 characters, dot-separated
// labels of 1 to 63 ASCII letters, digits or hyphens, no label beginning or ending with a hyphen,
// no trailing dot.
//
// Pure (the list is loaded once); any thread.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace platform {

// The domain lower-cased, or why it is refused.
std::expected<std::string, std::string> checkWebDomain(std::string_view text);

}  // namespace platform
