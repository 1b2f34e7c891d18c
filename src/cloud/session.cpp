/*
 * Holds the session token in the keychain and ends the session on this Mac when a service answer
 * calls for it. A failed call enters map_api_err, which compares tokens under the session mutex
 * and may start a sign-out; the one for a deleted account does its extra work and then runs the
 * plain one. The keychain override and the room hooks are process-wide.
 */
#include "cloud/session.h"

#include <atomic>

#include "platform/keychain.h"
#include "shell/app.h"
#include "store/db.h"
#include "store/log.h"

namespace cloud {

namespace {

constexpr std::string_view kTarget = "kelvane_lib::cloud";

std::atomic<platform::Keychain*> g_keychain{nullptr};

platform::Keychain& keychain() {
  if (platform::Keychain* k = g_keychain.load()) return *k;
  // The static initialiser runs once, on the first call without an override, so the log line
  // appears once.
  static platform::Keychain& chosen = [] -> platform::Keychain& {
    platform::Keychain& k = platform::keychain();
    klog::info(kTarget, "session token kept in the {}", k.describe());
    return k;
  }();
  return chosen;
}

}  // namespace

void configure_keychain(platform::Keychain* k) { g_keychain.store(k); }

namespace {

std::mutex g_room_hooks_mutex;

AccountHooks& registered_room_hooks() {
  static AccountHooks hooks;
  return hooks;
}

}  // namespace

void register_room_hooks(AccountHooks hooks) {
  std::lock_guard lock(g_room_hooks_mutex);
  registered_room_hooks() = std::move(hooks);
}

AccountHooks room_hooks() {
  std::lock_guard lock(g_room_hooks_mutex);
  return registered_room_hooks();
}

std::recursive_mutex& session_mutex() {
  // Recursive because map_api_err holds it while the sign-outs and clear_token lock it again on
  // the same thread; a plain mutex would deadlock.
  static std::recursive_mutex m;
  return m;
}

// Takes no lock, so code that acts on the answer must hold session_mutex() itself.
std::optional<std::string> load_token() { return keychain().read(kKeychainService, kKeychainAccount); }

std::expected<void, std::string> store_token(std::string_view token) {
  std::lock_guard lock(session_mutex());
  auto failure = keychain().store(kKeychainService, kKeychainAccount, token);
  if (!failure) return {};
  if (failure->kind == platform::KeychainError::Kind::open)
    return std::unexpected("keyring: " + failure->description);
  return std::unexpected("keyring store failed: " + failure->description);
}

void clear_token() {
  std::lock_guard lock(session_mutex());
  keychain().remove(kKeychainService, kKeychainAccount);
}

void sign_out_locally(const shell::AppHandle& app, std::string_view reason) {
  std::lock_guard lock(session_mutex());
  if (auto invalidate = room_hooks().invalidate_transport) invalidate(app);
  clear_token();
  klog::warn(kTarget, "cloud session ended ({}) — token cleared, local enforcement kept",
             klog::quoted(reason));
  (void)app.emit("cloud-signed-out", json::Value(std::string(reason)));
}

void sign_out_account_gone(const shell::AppHandle& app, std::string_view reason) {
  std::lock_guard lock(session_mutex());
  if (auto invalidate = room_hooks().invalidate_account) invalidate(app);
  if (auto store = app.try_state<db::Db>()) {
    auto conn = store->conn();
    // Best effort: a failure here does not stop the sign-out. Without an account row the subquery
    // is NULL and no event is deleted.
    if (auto stmt = db::Statement::prepare(
            *conn, "DELETE FROM focus_event_outbox_v2 WHERE owner_user_id=(SELECT user_id FROM account WHERE id=1)")) {
      (void)stmt->run();
    }
  }
  sign_out_locally(app, reason);
}

std::string map_api_err(const shell::AppHandle& app, ApiErr err) {
  // Whether the session the failed request spoke for is still the stored one.
  auto same_session = [&] {
    // An error without a token cannot be compared and counts as current. If A was sent and B or
    // nothing is stored now, the answer is false.
    if (!err.sent_token) return true;
    auto now = load_token();
    return now && *now == *err.sent_token;
  };
  if (err.status == 403 && err.code == "EMAIL_NOT_VERIFIED") {
    (void)app.emit("email-not-verified", json::Value(nullptr));
    return "email_not_verified";
  }
  if (err.status == 404 && err.code == "ACCOUNT_NOT_FOUND") {
    // Held across the check and the sign-out; otherwise a token stored between them would be
    // cleared.
    std::lock_guard lock(session_mutex());
    if (!same_session()) return err.message;
    sign_out_account_gone(app, "account deleted");
    return "unauthorized";
  }
  if (err.status == 401) {
    std::lock_guard lock(session_mutex());
    if (!same_session()) return err.message;
    sign_out_locally(app, err.message);
    return "unauthorized";
  }
  return err.message;
}

}  // namespace cloud
