// The user's cloud account on this Mac: signing up and in, taking over a token the page still
// holds, e-mail verification, the password-reset request, deleting the account, signing out and
// the status the page shows. A session is the keychain token together with the single `account`
// row of the store.
//
// Contract for callers:
// - Every change of the session (sign-in, sign-up, adoption, sign-out) runs under the session
//   mutex (session.h), so two of them never interleave and the token and the row always name the
//   same user afterwards. The mutex is taken before the study rooms' hooks and the store's lock and
//   is never held across a request.
// - The study rooms are told before the token or the row change; a change that would leave the
//   account of a running study-room Hard Lock is refused with "hard_lock_active".
// - Only `verify_email`, `verify_email_request` and `account_delete` let a failure end the
//   session (map_api_err); a refused password never signs anybody out.
// - The asynchronous bodies block on the network (run them as runtime tasks); `auth_logout` and
//   `auth_status` make no request and run on the main thread.
// - Neither passwords nor tokens are ever logged.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "cloud/client.h"
#include "cloud/session.h"
#include "platform/json.h"

namespace shell {
class AppHandle;
}

namespace cloud {

// The cloud user as the service describes it.
struct PublicUser {
  std::string id;
  std::string email;
  std::optional<bool> email_verified;  // absent or null: the service said nothing
  bool operator==(const PublicUser&) const = default;
  json::Ordered to_json() const;  // {id, email, emailVerified}
};

// The service's answer to sign-up and sign-in.
struct AuthResponse {
  std::string token;
  PublicUser user;
};

struct AuthStatus {
  bool authenticated = false;
  std::optional<std::string> user_id;
  std::optional<std::string> email;
  json::Ordered to_json() const;  // {authenticated, user_id, email}
};

struct VerifyEmailReply {
  bool already_verified = false;
  std::optional<std::string> email;
  std::optional<std::uint32_t> expires_in_minutes;
  json::Ordered to_json() const;  // {alreadyVerified, email, expiresInMinutes}
};

// Strict readers: a key given twice (already refused by the strict parser), a missing `id` or
// `email`, or a value of the wrong kind makes the whole record unreadable.
std::optional<PublicUser> read_public_user(const json::Value& v);
std::optional<AuthResponse> read_auth_response(const json::Value& v);
// {false, null, null} for a reply that is not an object; `expiresInMinutes` read only when asked.
VerifyEmailReply read_verify_reply(const json::Value& v, bool with_expiry);

// The study rooms' hooks this module calls (cloud/session.h; tests replace them here; nothing: the
// registered ones).
void configure_account_hooks(std::optional<AccountHooks> hooks);

// The shared request of sign-up and sign-in: POST `path` with the device id, the fingerprint when
// there is one, and {email, password} exactly as given.
std::expected<AuthResponse, ApiErr> auth_call(std::string_view path, std::string_view email,
                                              std::string_view password, std::string_view device_id);

// Installs a new session: the same-account test, the Hard Lock refusal, the study rooms told, the
// token stored, the row written (the token removed again when the row cannot be written).
std::expected<PublicUser, std::string> finish_auth(const shell::AppHandle& app, const AuthResponse& answer);

// Command bodies.
std::expected<json::Ordered, std::string> auth_register(const shell::AppHandle& app, std::string_view email,
                                                        std::string_view password);
std::expected<json::Ordered, std::string> auth_login(const shell::AppHandle& app, std::string_view email,
                                                     std::string_view password);
std::expected<json::Ordered, std::string> auth_adopt_token(const shell::AppHandle& app, std::string_view token);
std::expected<json::Ordered, std::string> auth_verify_email(const shell::AppHandle& app, std::string_view code);
std::expected<json::Ordered, std::string> auth_verify_email_request(const shell::AppHandle& app);
std::expected<void, std::string> auth_password_reset_request(std::string_view email);
std::expected<void, std::string> account_delete(const shell::AppHandle& app);
std::expected<void, std::string> auth_logout(const shell::AppHandle& app);
AuthStatus auth_status(const shell::AppHandle& app);

// Whether `token` (already trimmed) has the shape of a session token: 1 to 4,096 bytes, exactly two
// dots, only ASCII letters, digits, "-", "." and "_".
bool token_shaped(std::string_view token);

}  // namespace cloud
