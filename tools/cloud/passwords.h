// Argon2id password hashes (libsodium), each telling a failure of the hash itself (no memory for
// it) apart from an answer about the password.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kelvane_cloud {

// Hashes `password` at the interactive cost (64 MiB, a fraction of a second) or, `fast`, at the
// lowest; nothing when the hash itself fails, with errno saying why. `fault` (tests): an errno
// value the library's call fails with instead of running.
std::optional<std::string> make_password_hash(std::string_view password, bool fast, int fault = 0);

// What checking a password against a stored hash found: the password, another one, or nothing
// (`failed`, errno saying why: the check's memory could not be had, another failure of the
// library, or a stored text that is no hash the service writes), which is no answer about the
// password and must never be taken for a mismatch.
enum class PasswordCheck { matches, differs, failed };
PasswordCheck check_password_hash(const std::string& stored, std::string_view password, int fault = 0);

}  // namespace kelvane_cloud
