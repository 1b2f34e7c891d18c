// The signed-in session's token and its local endings: the token kept in the keychain (service
// "in.kelvane.desktop", account "cloud-jwt"), the translation of a failed cloud call into a
// command's error text with its side effects (`map_api_err`), and the two local sign-outs.
//
// Contract for callers:
// - The token lives only in the keychain: read it with `load_token` when a command starts.
// - `map_api_err` is the one place a service answer ends the session: 401 signs out locally,
//   404 "ACCOUNT_NOT_FOUND" signs the deleted account out (its queued focus events dropped),
//   403 "EMAIL_NOT_VERIFIED" tells the page. A session ends only while the token the failed
//   request carried (`ApiErr::sent_token`) is still the stored one: a late answer about an old
//   session answers its message alone and touches nothing.
// - Sign-outs remove the token only; the `account` row, blocking and hard locks stay. They call the
//   study rooms' invalidation hooks first and emit "cloud-signed-out" with the reason.
// - Code that replaces or removes the token (sign-in, sign-out) holds `session_mutex()` around its
//   check and its change, so two of them never interleave; the token functions take it too.
//
// Threads: any thread except the main thread for the keychain calls (they block while the keyring
// answers). Never call `sign_out_account_gone` while holding the store's lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "cloud/client.h"

namespace platform {
class Keychain;
}
namespace shell {
class AppHandle;
}

namespace cloud {

// Moves by one on every change of the signed-in account or of its session token, under
// ACCOUNT_LOCK. Work done for an account (room passes, outbox flushes) reads it when it begins and
// drops its results when it has moved.
inline std::atomic<std::uint64_t> ACCOUNT_GENERATION{0};

// Serialises the account changes with the study rooms' local reconcile and the publishing of room
// policies (lock order: friend_focus/friend_focus.h).
inline std::mutex ACCOUNT_LOCK;

// What the account side asks of the study rooms, which are built on it and register these once,
// as the process starts (friend_focus/friend_focus.cpp): whether a room's hard lock holds, and the
// two invalidations. A missing function stands for no room: false, nothing to invalidate.
struct AccountHooks {
  std::function<bool(const shell::AppHandle&)> hard_lock_active;
  std::function<void(const shell::AppHandle&)> invalidate_transport;
  std::function<void(const shell::AppHandle&)> invalidate_account;
};
void register_room_hooks(AccountHooks hooks);
// A copy of the registered hooks; any thread.
AccountHooks room_hooks();

inline constexpr std::string_view kKeychainService = "in.kelvane.desktop";
inline constexpr std::string_view kKeychainAccount = "cloud-jwt";

// The keychain the token functions use (tests hand in a fake; nullptr: the platform's). The
// platform's store is named in the log on first use.
void configure_keychain(platform::Keychain* keychain);

// The token, or nothing when there is no item or the keychain cannot be read.
std::optional<std::string> load_token();
// Errors: "keyring: {}" (the item or its store cannot be opened), "keyring store failed: {}".
std::expected<void, std::string> store_token(std::string_view token);
// Removes the item; failures (a missing item included) are ignored.
void clear_token();

std::recursive_mutex& session_mutex();

// The command's error text for `err` ("email_not_verified", "unauthorized" or the message), after
// the side effects described above.
std::string map_api_err(const shell::AppHandle& app, ApiErr err);

// Invalidates the study rooms' transport, removes the token, logs a warning and emits
// "cloud-signed-out" with `reason`.
void sign_out_locally(const shell::AppHandle& app, std::string_view reason);
// Invalidates the study rooms' account, deletes the queued focus events of the account in the
// `account` row, then `sign_out_locally`.
void sign_out_account_gone(const shell::AppHandle& app, std::string_view reason);

}  // namespace cloud
