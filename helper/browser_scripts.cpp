/*
 * Builds AppleScript source as text; nothing is run here. What read's script returns (window, tab
 * key and URL) comes back to redirect as a BrowserTab, whose values become the guards that stop
 * the script if the front tab has changed since. Both pass their outside text through literal,
 * which walks it one UTF-8 sequence at a time with scalarLength, and an unquotable text ends the
 * build with no script.
 */
#include "helper/browser_scripts.h"

#include <cstdint>

namespace helper::BrowserScripts {

namespace {

std::string_view tabReference(Dialect d) { return d == Dialect::chromium ? "active tab" : "current tab"; }
// An index is a position, so another Safari tab can take over the same key; redirect therefore
// depends on its URL comparison too.
std::string_view tabKey(Dialect d) { return d == Dialect::chromium ? "id" : "index"; }

// Length of the UTF-8 sequence starting at `s[i]`, or 0 when it is not a valid scalar (overlong
// forms, surrogates and values above U+10FFFF included).
std::size_t scalarLength(std::string_view s, std::size_t i) {
  auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
  std::uint8_t b0 = byte(i);
  if (b0 < 0x80) return 1;
  std::size_t len = 0;
  std::uint32_t cp = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    cp = b0 & 0x0F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    cp = b0 & 0x07;
  } else {
    return 0;
  }
  // Must precede the loop, which would otherwise read past the end of a sequence cut short.
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    std::uint8_t b = byte(i + k);
    if ((b & 0xC0) != 0x80) return 0;
    // For C3 A9 the lead byte leaves 3, and 3 * 64 + 0x29 gives 0xE9.
    cp = (cp << 6) | (b & 0x3F);
  }
  // Two-byte forms need no minimum check, since a lead byte of C2 already gives at least 0x80. E0
  // 80 80 yields 0 and is refused.
  if ((len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
    return 0;
  return len;
}

std::string join(std::initializer_list<std::string> lines) {
  std::string out;
  for (const auto& line : lines) {
    if (!out.empty()) out += '\n';
    out += line;
  }
  return out;
}

}  // namespace

std::optional<std::string> literal(std::string_view text) {
  std::string out = "\"";
  out.reserve(text.size() + 2);
  for (std::size_t i = 0; i < text.size();) {
    std::size_t len = scalarLength(text, i);
    if (len == 0) return std::nullopt;
    if (len > 1) {
      out.append(text.substr(i, len));
      i += len;
      continue;
    }
    char c = text[i++];
    switch (c) {
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      default:
        if (static_cast<unsigned char>(c) < 32 || c == 127) return std::nullopt;
        out += c;
    }
  }
  out += '"';
  return out;
}

std::optional<std::string> read(std::string_view name, Dialect dialect) {
  auto app = literal(name);
  if (!app) return std::nullopt;
  // Window id and tab key are coerced to text so that redirect can compare them with quoted
  // literals.
  return join({
      "tell application " + *app,
      "  if (count windows) is 0 then return missing value",
      "  set w to front window",
      "  set t to " + std::string(tabReference(dialect)) + " of w",
      "  return {(id of w as text), (" + std::string(tabKey(dialect)) + " of t as text), URL of t}",
      "end tell",
  });
}

std::optional<std::string> redirect(std::string_view name, Dialect dialect, const BrowserTab& tab,
                                    std::string_view target) {
  auto app = literal(name);
  auto window = literal(tab.id.window);
  auto key = literal(tab.id.tab);
  auto url = literal(tab.url);
  auto to = literal(target);
  if (!app || !window || !key || !url || !to) return std::nullopt;
  // The guards sit directly before the change, so if the tab was switched or navigated after the
  // read, the script returns false and changes nothing.
  return join({
      "tell application " + *app,
      "  if (count windows) is 0 then return false",
      "  set w to front window",
      "  if (id of w as text) is not " + *window + " then return false",
      "  set t to " + std::string(tabReference(dialect)) + " of w",
      "  if (" + std::string(tabKey(dialect)) + " of t as text) is not " + *key + " then return false",
      "  if (URL of t) is not " + *url + " then return false",
      "  set URL of t to " + *to,
      "  return true",
      "end tell",
  });
}

std::string probe(std::string_view name) { return "tell application \"" + std::string(name) + "\" to count windows"; }

}  // namespace helper::BrowserScripts
