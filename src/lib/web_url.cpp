/*
 * Reads a link from left to right: scheme, credentials, port, then host, narrowing a view over a
 * cleaned copy of the input. The host is settled last, as a bracketed IPv6 address, a name, or an
 * IPv4 address in one of its numeric spellings. Order matters there: percent-decoding comes first,
 * then the check for forbidden characters and lower-casing, and the finished text is what gets
 * tested for an IPv4 reading. A failure ends the parse with a reason, and the result owns its
 * strings, so nothing in it refers to the input.
 */
#include "lib/web_url.h"

#include <arpa/inet.h>

#include <array>
#include <vector>

namespace lib::web_url {

namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

// Having a default port marks a special scheme; "file" has none and is named separately. The
// comparison is exact, so the scheme must already be lower case.
bool is_special(std::string_view scheme) { return default_port(scheme).has_value() || scheme == "file"; }

// Code points that may not appear in a domain (after percent-decoding).
bool forbidden_in_domain(unsigned char c) {
  if (c <= 0x20 || c == 0x7f) return true;
  switch (c) {
    case '#': case '%': case '/': case ':': case '<': case '>': case '?':
    case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

std::string percent_decode(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    // Both digits must lie inside the text, so "%4" at the end is copied as it stands, as is
    // "%zz". "%41" gives 4 * 16 + 1 = 65, "A"; skipping its digits means decoded output is not
    // decoded again.
    if (in[i] == '%' && i + 2 < in.size()) {
      const int hi = hex_value(in[i + 1]);
      const int lo = hex_value(in[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(in[i]);
  }
  return out;
}

// Yields at least one part, even for empty text, so callers may use back() unchecked; "1.2." gives
// "1", "2" and an empty last part. The parts are views, valid only as long as the text behind `s`.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = s.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, dot - start));
    start = dot + 1;
  }
}

// One part of an IPv4 host: decimal, "0x" hexadecimal or "0" octal. Values are kept up to a
// little past 2^32 so that "too big" stays visible without overflow.
std::optional<std::uint64_t> ipv4_number(std::string_view in) {
  if (in.empty()) return std::nullopt;
  unsigned radix = 10;
  if (in.size() >= 2 && in[0] == '0' && (in[1] == 'x' || in[1] == 'X')) {
    radix = 16;
    // Nothing may be left after the prefix: "0x" alone reads as 0.
    in.remove_prefix(2);
  } else if (in.size() >= 2 && in[0] == '0') {
    radix = 8;
    in.remove_prefix(1);
  }
  std::uint64_t value = 0;
  for (char c : in) {
    int digit = hex_value(c);
    if (digit < 0 || static_cast<unsigned>(digit) >= radix) return std::nullopt;
    value = value * radix + static_cast<unsigned>(digit);
    // Capped at 2^40 after each digit, the value stays below 2^45 in the next step, so a part of
    // any length cannot wrap around into the valid range.
    if (value > (std::uint64_t{1} << 40)) value = std::uint64_t{1} << 40;
  }
  return value;
}

bool ends_in_a_number(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  if (!last.empty()) {
    bool digits = true;
    for (char c : last) digits = digits && is_digit(c);
    if (digits) return true;
  }
  return ipv4_number(last).has_value();
}

}  // namespace

std::expected<std::optional<std::uint32_t>, std::string> parse_ipv4(std::string_view host) {
  if (!ends_in_a_number(host)) return std::optional<std::uint32_t>{};
  auto parts = split_dots(host);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::unexpected("an address with more than four parts");
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto n = ipv4_number(part);
    if (!n) return std::unexpected("an address part that is not a number");
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::unexpected("an address part above 255");
  }
  const std::size_t n = numbers.size();
  // The last part fills all the bytes the earlier ones leave: 32 bits when it stands alone, 8 when
  // it is the fourth. "127.1" has n = 2, so the limit is 2^24 and the address (127 << 24) + 1 =
  // 2130706433, that is 127.0.0.1.
  const std::uint64_t limit = std::uint64_t{1} << (8 * (5 - n));
  if (numbers.back() >= limit) return std::unexpected("an address out of range");
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < n; ++i) address += numbers[i] << (8 * (3 - i));
  return std::optional<std::uint32_t>(static_cast<std::uint32_t>(address));
}

std::expected<Url, std::string> parse(std::string_view text) {
  // Leading and trailing blanks and controls do not count; tabs and line breaks inside are
  // skipped by the browser.
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
  std::string input;
  input.reserve(text.size());
  for (char c : text) {
    if (c != '\t' && c != '\n' && c != '\r') input.push_back(c);
  }

  Url url;
  if (input.empty() || !is_alpha(input[0])) return std::unexpected("no scheme");
  std::size_t i = 0;
  while (i < input.size() && (is_alpha(input[i]) || is_digit(input[i]) || input[i] == '+' || input[i] == '-' ||
                              input[i] == '.')) {
    url.scheme.push_back(lower(input[i]));
    ++i;
  }
  if (i >= input.size() || input[i] != ':') return std::unexpected("no scheme");
  ++i;
  if (!is_special(url.scheme) || url.scheme == "file") return url;

  // Authority: after any run of slashes up to the first "/", "\", "?" or "#".
  while (i < input.size() && (input[i] == '/' || input[i] == '\\')) ++i;
  std::size_t end = i;
  while (end < input.size() && input[end] != '/' && input[end] != '\\' && input[end] != '?' && input[end] != '#') ++end;
  std::string_view authority = std::string_view(input).substr(i, end - i);
  url.rest = input.substr(end);

  // In "a@b@c" the user name is "a@b" and the host "c". The first ":" splits the credentials,
  // leaving later colons to the password; both stay percent-encoded as written.
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    const std::string_view userinfo = authority.substr(0, at);
    const std::size_t colon = userinfo.find(':');
    url.username = std::string(userinfo.substr(0, colon));
    if (colon != std::string_view::npos) url.password = std::string(userinfo.substr(colon + 1));
    authority = authority.substr(at + 1);
    if (authority.empty()) return std::unexpected("credentials without a host");
  }

  // Host and port split at the first ":" outside brackets.
  std::size_t colon = std::string_view::npos;
  // Colons inside brackets belong to an IPv6 address: "[::1]:8080" splits after the "]".
  bool brackets = false;
  for (std::size_t k = 0; k < authority.size(); ++k) {
    if (authority[k] == '[') brackets = true;
    if (authority[k] == ']') brackets = false;
    if (authority[k] == ':' && !brackets) {
      colon = k;
      break;
    }
  }
  const std::string_view host_text = authority.substr(0, colon);
  if (host_text.empty()) return std::unexpected("no host");
  if (colon != std::string_view::npos) {
    const std::string_view port_text = authority.substr(colon + 1);
    // A ":" with nothing after it counts as no port.
    if (!port_text.empty()) {
      std::uint64_t port = 0;
      for (char c : port_text) {
        if (!is_digit(c)) return std::unexpected("a port that is not a number");
        port = port * 10 + static_cast<unsigned>(c - '0');
        // Checked after each digit, so a long run of digits cannot overflow the number.
        if (port > 65535) return std::unexpected("a port out of range");
      }
      if (default_port(url.scheme) != port) url.port = static_cast<std::uint16_t>(port);
    }
  }

  if (host_text.front() == '[') {
    if (host_text.back() != ']' || host_text.size() < 2) return std::unexpected("an unclosed address");
    const std::string inner(host_text.substr(1, host_text.size() - 2));
    std::array<unsigned char, 16> raw{};
    if (inet_pton(AF_INET6, inner.c_str(), raw.data()) != 1) return std::unexpected("an invalid IPv6 address");
    // Printing the parsed bytes gives one spelling per address: "0:0:0:0:0:0:0:1" becomes "::1".
    std::array<char, INET6_ADDRSTRLEN> shown{};
    inet_ntop(AF_INET6, raw.data(), shown.data(), shown.size());
    url.host_kind = HostKind::ipv6;
    url.host = shown.data();
    return url;
  }

  std::string domain = percent_decode(host_text);
  bool ascii = true;
  for (char& c : domain) {
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x80) {
      ascii = false;
      continue;
    }
    // Sees decoded bytes, so "%2F" is refused like a plain "/". A "%" left by a broken or doubled
    // escape is refused too.
    if (forbidden_in_domain(u)) return std::unexpected("a character a host may not hold");
    c = lower(c);
  }
  url.host_kind = HostKind::domain;
  url.host = std::move(domain);
  // Such a host skips the IPv4 test and keeps the kind `domain`; only its ASCII letters were
  // lower-cased.
  if (!ascii) {
    url.host_needs_idna = true;
    return url;
  }
  auto ipv4 = parse_ipv4(url.host);
  if (!ipv4) return std::unexpected(ipv4.error());
  if (*ipv4) {
    const std::uint32_t a = **ipv4;
    url.host_kind = HostKind::ipv4;
    url.host = std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 255) + "." + std::to_string((a >> 8) & 255) +
               "." + std::to_string(a & 255);
  }
  return url;
}

}  // namespace lib::web_url
