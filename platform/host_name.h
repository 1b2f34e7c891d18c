// The one rule both programs apply to a host name taken from a setting (the product's web domain,
// the favicon and sound hosts): a plain DNS host name, so that "https://" + host + "/path" can only
// ever name that host. Pure; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace host_name {

// `text` lower-cased when it is a plain host name: 1 to 253 characters, dot-separated labels of 1
// to 63 ASCII letters, digits or hyphens, no label beginning or ending with a hyphen. Else none
// (a port, a path, a scheme, spaces or an empty label are never part of a host name).
std::optional<std::string> normalised(std::string_view text);

}  // namespace host_name
