// Checking update archives against the build's signing key. Signatures are minisign files: a
// signature over the archive (Ed25519 of its BLAKE2b-512 digest, tag "ED", or of the bytes
// themselves, the legacy tag "Ed"), a trusted comment, and a global signature over both that binds
// the comment to the key. Everything else — another key, another algorithm, a wrong length,
// trailing lines — is refused before a byte of the archive is used.
//
// Pure functions; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace update::minisign {

struct PublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

// The key as the configuration holds it: the Base64 of a whole public-key file (comment line,
// then the key line). Errors name what is wrong.
std::expected<PublicKey, std::string> parse_config_key(std::string_view base64_file);
// The key line of a public-key file (Base64 of "Ed" ‖ key id ‖ key).
std::expected<PublicKey, std::string> parse_key_line(std::string_view line);

// Verifies the archive at `file` (streamed, never held whole in memory) against the text of its
// signature file. Answers the trusted comment.
std::expected<std::string, std::string> verify_file(const std::filesystem::path& file, std::string_view signature,
                                                    const PublicKey& key);
// The same for bytes in memory.
std::expected<std::string, std::string> verify_bytes(std::string_view data, std::string_view signature,
                                                     const PublicKey& key);

}  // namespace update::minisign
