// The part of the web's URL parsing that deciding where a link goes needs: the scheme, the
// credentials, the host and the port of an absolute URL, read the way a browser reads them, so
// that the host checked here is the host the browser will contact.
//
// Special schemes (http, https, ws, wss, ftp) get the browser's authority rules: any run of "/" or
// "\" after the scheme, an authority ending at "/", "\", "?" or "#", credentials up to the last
// "@", the host percent-decoded and lower-cased, numeric IPv4 forms ("0x7f.1", "2130706433")
// read as addresses, a port dropped when it is the scheme's default. A host that is not ASCII
// after percent-decoding would need international-domain mapping, which is not done here: it is
// kept as it stands and marked, and callers refuse it. Other schemes are only split at their
// first ":"; "file" URLs are not read further.
//
// Pure functions; any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace lib::web_url {

enum class HostKind { none, domain, ipv4, ipv6 };

struct Url {
  std::string scheme;  // lower case
  std::string username;
  std::string password;
  HostKind host_kind = HostKind::none;
  // Domain: lower-cased ASCII after percent-decoding; IPv4: dotted decimal; IPv6: the text
  // between the brackets, lower case.
  std::string host;
  bool host_needs_idna = false;  // the decoded host holds bytes outside ASCII
  std::optional<std::uint16_t> port;  // absent also when it equals the scheme's default
  // Special schemes: what follows the authority, as written (empty, or from its first "/", "\",
  // "?" or "#").
  std::string rest;
};

// Parses `text` as an absolute URL. Error: why it is not one (for logs and tests; callers answer
// their own text).
std::expected<Url, std::string> parse(std::string_view text);

// The browser's IPv4 reading of a host ("127.1", "0x7f.0.0.1", "2130706433"): the address, none
// when the text does not end in a number, an error when it ends in one but is no valid address.
std::expected<std::optional<std::uint32_t>, std::string> parse_ipv4(std::string_view host);

}  // namespace lib::web_url
