// The hardware fingerprint sent at sign-up and sign-in in "X-Kelvane-Fingerprint": the platform
// UUID, the root volume's UUID and up to four hardware addresses, as compact JSON in unpadded
// URL-safe Base64. Nothing is hashed: the service compares the values themselves.
//
// `collect` runs ioreg, diskutil and networksetup at once (device::run); the parsers are pure. Any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fingerprint {

struct Fingerprint {
  std::optional<std::string> mg;  // platform UUID, 36 characters, lower case
  std::optional<std::string> vs;  // root volume UUID, 32 lower-case hexadecimal digits
  std::vector<std::string> mac;   // up to 4 addresses, 12 lower-case hexadecimal digits, sorted
  bool hw = false;                // mg is present
  bool operator==(const Fingerprint&) const = default;
};

Fingerprint collect();

// {"mg","vs","mac","hw"} (absent members left out) as unpadded URL-safe Base64; nothing when mg
// and vs are absent and mac is empty.
std::optional<std::string> encode(const Fingerprint& f);

// The root volume UUID from `diskutil info -plist /`: the first <string> after the first
// VolumeUUID key, 36 bytes of hexadecimal digits and dashes, returned without dashes in lower case.
std::optional<std::string> parse_volume_uuid(std::string_view plist);

// The usable hardware addresses from `networksetup -listallhardwareports`: "Ethernet Address:"
// lines, six two-character hexadecimal parts; all-zero, group, locally administered and virtual
// machine vendors' addresses skipped; sorted, without duplicates, the first four.
std::vector<std::string> parse_hardware_ports(std::string_view output);

// Unpadded URL-safe Base64 of `bytes`.
std::string base64url(std::string_view bytes);

}  // namespace fingerprint
