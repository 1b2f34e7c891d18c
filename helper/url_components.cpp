#include "helper/url_components.h"

#include <boost/url/parse.hpp>

namespace helper {

namespace {

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Characters that may stand in a URL as they are (unreserved, sub-delims and the general
// delimiters other than the brackets, which only an authority may hold).
bool isAllowed(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-': case '.': case '_': case '~':
    case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',': case ';': case '=':
    case ':': case '/': case '?': case '#': case '@':
      return true;
    default:
      return false;
  }
}

void appendEncoded(std::string& out, char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  auto b = static_cast<unsigned char>(c);
  out += '%';
  out += kHex[b >> 4];
  out += kHex[b & 0xF];
}

}  // namespace

std::string encodeInvalidUrlCharacters(std::string_view text) {
  // Where the authority lies ("scheme://authority..."), the only place brackets may stand.
  std::size_t authorityBegin = std::string_view::npos;
  std::size_t authorityEnd = std::string_view::npos;
  if (auto sep = text.find("://"); sep != std::string_view::npos && text.find_first_of("/?#") > sep) {
    authorityBegin = sep + 3;
    authorityEnd = text.find_first_of("/?#", authorityBegin);
    if (authorityEnd == std::string_view::npos) authorityEnd = text.size();
  }
  std::string out;
  out.reserve(text.size());
  bool inFragment = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    bool inAuthority = authorityBegin != std::string_view::npos && i >= authorityBegin && i < authorityEnd;
    if (c == '%' && i + 2 < text.size() && isHex(text[i + 1]) && isHex(text[i + 2])) {
      out += c;
    } else if (c == '#') {
      // Only the first "#" starts the fragment; a later one is part of it.
      if (inFragment) appendEncoded(out, c);
      else out += c;
      inFragment = true;
    } else if ((c == '[' || c == ']') && inAuthority) {
      out += c;
    } else if (isAllowed(c)) {
      out += c;
    } else {
      appendEncoded(out, c);
    }
  }
  return out;
}

std::optional<UrlComponents> parseUrlComponents(std::string_view text) {
  const std::string encoded = encodeInvalidUrlCharacters(text);
  auto parsed = boost::urls::parse_uri_reference(encoded);
  if (!parsed) return std::nullopt;
  const boost::urls::url_view& url = *parsed;
  UrlComponents out;
  if (url.has_scheme()) out.scheme = std::string(url.scheme());
  if (url.has_authority()) out.host = url.host();
  out.path = url.path();
  return out;
}

}  // namespace helper
