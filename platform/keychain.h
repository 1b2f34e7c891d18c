// The keychain's generic passwords: one secret per (service, account) pair, read, created or
// replaced, and deleted. Two stores serve on Linux:
//
// - the Secret Service (libsecret; attributes "service" and "account", the generic schema, so
//   `secret-tool lookup service S account A` finds the same item), used when a Secret Service
//   answers a bounded probe with an unlocked default collection;
// - otherwise a file store: one file per item in ~/Library/Keychains/in.kelvane.desktop/ (folder
//   0700, files 0600, opened with O_NOFOLLOW, replaced through a temporary file and a rename).
//   It keeps the secret in the clear for anyone who can read the user's files, like any
//   0600 credentials file; it exists so the program works where no keyring runs. It holds
//   secrets of at most 64 KiB: a larger one is refused when stored, and reads as none.
//
// Every call is synchronous on the caller's thread and bounded (a keyring that stops answering
// fails the call). Never logs a secret. Safe to call from several threads at once.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// Why storing failed: the item (or its store) could not be opened, or the secret not written.
struct KeychainError {
  enum class Kind { open, write };
  Kind kind;
  std::string description;
};

class Keychain {
 public:
  virtual ~Keychain() = default;
  // The secret, or nothing when there is no item or the store refuses or cannot be read.
  virtual std::optional<std::string> read(std::string_view service, std::string_view account) = 0;
  // Creates the item or replaces its secret.
  virtual std::optional<KeychainError> store(std::string_view service, std::string_view account,
                                             std::string_view secret) = 0;
  // Deletes the item; a missing item or a failure is ignored.
  virtual void remove(std::string_view service, std::string_view account) = 0;
  // Which store this is, for the log: "secret service" or "file store at <folder>".
  virtual std::string describe() const = 0;
};

// The file store in `folder` (created 0700 when missing).
std::unique_ptr<Keychain> makeFileKeychain(const std::filesystem::path& folder);

// The Secret Service store when one answers the probe within `probe_ms` with an unlocked default
// collection; nothing otherwise.
std::unique_ptr<Keychain> makeSecretServiceKeychain(int probe_ms = 3000);

// ~/Library/Keychains/in.kelvane.desktop (nothing when HOME is not set).
std::optional<std::filesystem::path> defaultKeychainFolder();

// The process-wide keychain: the Secret Service when it answers, else the file store in the default
// folder (a store that refuses everything when HOME is not set). Chosen once, on first use.
Keychain& keychain();

}  // namespace platform
