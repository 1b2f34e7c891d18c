/*
 * Collects up to three identifiers of the Mac from system tools and packs them as Base64 text.
 * `collect` starts diskutil and networksetup, asks for the platform UUID before waiting for
 * either, then hands each tool's output to its parser. The parsers return nothing for a malformed
 * value, or leave that entry out, so one failed source does not cost the others. `encode` turns
 * whatever was found into compact JSON and passes it through `base64url`.
 */
#include "cloud/fingerprint.h"

#include <algorithm>
#include <array>
#include <cstdint>

#include "cloud/device.h"
#include "lib/base64.h"
#include "platform/json.h"

namespace fingerprint {

namespace {

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One address part: exactly two characters read as a hexadecimal byte; like an unsigned integer
// parser, a leading "+" sign before a single digit is accepted.
std::optional<std::uint8_t> parse_octet(std::string_view part) {
  if (part.size() != 2) return std::nullopt;
  if (part[0] == '+') {
    // "+5" gives 5, while "++" fails because hex_value answers -1 for the second sign.
    const int v = hex_value(part[1]);
    if (v < 0) return std::nullopt;
    return static_cast<std::uint8_t>(v);
  }
  const int hi = hex_value(part[0]), lo = hex_value(part[1]);
  if (hi < 0 || lo < 0) return std::nullopt;
  return static_cast<std::uint8_t>(hi * 16 + lo);
}

// Vendors of virtual machines' network adapters: such an address says nothing about the machine.
constexpr std::array<std::array<std::uint8_t, 3>, 7> kVirtualVendors = {{
    {0x00, 0x1C, 0x14},
    {0x08, 0x00, 0x27},
    {0x00, 0x0C, 0x29},
    {0x00, 0x16, 0x3E},
    {0x00, 0x50, 0x56},
    {0x00, 0x15, 0x5D},
    {0x00, 0x05, 0x69},
}};

}  // namespace

std::optional<std::string> parse_volume_uuid(std::string_view plist) {
  constexpr std::string_view kKey = "<key>VolumeUUID</key>";
  const auto key = plist.find(kKey);
  if (key == std::string_view::npos) return std::nullopt;
  std::string_view rest = plist.substr(key + kKey.size());
  // The search stops at the next VolumeUUID key, so a first key without a string of its own cannot
  // pick up the second key's value.
  if (const auto again = rest.find(kKey); again != std::string_view::npos) rest = rest.substr(0, again);
  const auto open = rest.find("<string>");
  if (open == std::string_view::npos) return std::nullopt;
  rest = rest.substr(open + 8);
  const auto close = rest.find("</string>");
  if (close == std::string_view::npos) return std::nullopt;
  const auto value = device::trim_space(rest.substr(0, close));
  if (value.size() != 36) return std::nullopt;
  std::string out;
  for (char c : value) {
    if (c == '-') continue;
    if (!is_hex(c)) return std::nullopt;
    out.push_back(c >= 'A' && c <= 'F' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  // 36 bytes went in and 32 digits must remain, so exactly four dashes were dropped; their
  // positions are not checked.
  if (out.size() != 32) return std::nullopt;
  return out;
}

std::vector<std::string> parse_hardware_ports(std::string_view output) {
  constexpr std::string_view kPrefix = "Ethernet Address:";
  std::vector<std::string> kept;
  std::size_t start = 0;
  while (start < output.size()) {
    const auto end = output.find('\n', start);
    const auto line =
        device::trim_space(output.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    start = end == std::string_view::npos ? output.size() : end + 1;
    if (line.size() < 17 || !line.starts_with(kPrefix)) continue;
    const auto address = device::trim_space(line.substr(kPrefix.size()));
    std::array<std::uint8_t, 6> bytes{};
    std::size_t count = 0;
    bool ok = true;
    std::size_t from = 0;
    for (;;) {
      const auto colon = address.find(':', from);
      const auto part = address.substr(from, colon == std::string_view::npos ? std::string_view::npos : colon - from);
      auto octet = parse_octet(part);
      // The count is tested before the write below, so a seventh part ends the loop instead of
      // running past the six-byte array. An empty part or a text such as "N/A" already fails in
      // parse_octet, which wants two characters.
      if (!octet || count == bytes.size()) {
        ok = false;
        break;
      }
      bytes[count++] = *octet;
      if (colon == std::string_view::npos) break;
      from = colon + 1;
    }
    if (!ok || count != 6) continue;
    if (std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; })) continue;
    // The two lowest bits of the first byte mark group (1) and locally administered (2) addresses:
    // 0x02 & 0x03 is 2 and is skipped, 0xF0 & 0x03 is 0 and is kept.
    if ((bytes[0] & 0x03) != 0) continue;
    const bool virtual_vendor = std::any_of(kVirtualVendors.begin(), kVirtualVendors.end(), [&](const auto& v) {
      return v[0] == bytes[0] && v[1] == bytes[1] && v[2] == bytes[2];
    });
    if (virtual_vendor) continue;
    static constexpr char kHex[] = "0123456789abcdef";
    std::string text;
    for (auto b : bytes) {
      text.push_back(kHex[b >> 4]);
      text.push_back(kHex[b & 0x0F]);
    }
    kept.push_back(std::move(text));
  }
  // std::unique drops only neighbouring duplicates, so the sort must come first. Cutting to four
  // after that keeps repeats from using up places and makes the result independent of the order
  // the ports were printed in.
  std::sort(kept.begin(), kept.end());
  kept.erase(std::unique(kept.begin(), kept.end()), kept.end());
  if (kept.size() > 4) kept.resize(4);
  return kept;
}

Fingerprint collect() {
  Fingerprint f;
  auto plist = device::at_once([] { return device::run("/usr/sbin/diskutil", {"info", "-plist", "/"}); });
  auto ports = device::at_once([] { return device::run("/usr/sbin/networksetup", {"-listallhardwareports"}); });
  if (auto mg = device::platform_uuid(); mg && mg->size() >= 8 && mg->size() <= 64) f.mg = *mg;
  if (auto text = plist.get()) f.vs = parse_volume_uuid(*text);
  if (auto text = ports.get()) f.mac = parse_hardware_ports(*text);
  f.hw = f.mg.has_value();
  return f;
}

std::string base64url(std::string_view bytes) {
  std::string text = base64::encode(bytes);
  while (!text.empty() && text.back() == '=') text.pop_back();
  for (char& c : text) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return text;
}

std::optional<std::string> encode(const Fingerprint& f) {
  // hw plays no part in this test, as it only repeats whether mg is there; once an identifier
  // exists it is written even when false.
  if (!f.mg && !f.vs && f.mac.empty()) return std::nullopt;
  json::Ordered doc = json::Ordered::object();
  if (f.mg) doc["mg"] = *f.mg;
  if (f.vs) doc["vs"] = *f.vs;
  if (!f.mac.empty()) doc["mac"] = f.mac;
  doc["hw"] = f.hw;
  return base64url(json::dump_compact(doc));
}

}  // namespace fingerprint
