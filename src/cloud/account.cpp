/*
 * Begins, checks and ends the user's session with the cloud service. A session has two halves, a
 * token in the keychain and an account row in the local store. Registration and login get both
 * from the service through auth_call, adoption asks the service who owns a given token, and all
 * three meet in install_session. Installing, logging out and ending a deleted account's session
 * change the halves under the session mutex, while the requests for sign-in, adoption and deletion
 * go out before it is taken.
 */
#include "cloud/account.h"

#include <algorithm>
#include <limits>
#include <mutex>

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <fmt/format.h>

#include "cloud/devices.h"
#include "cloud/fingerprint.h"
#include "cloud/session.h"
#include "cloud/text.h"
#include "shell/app.h"
#include "store/db.h"
#include "store/log.h"

namespace cloud {

namespace {

constexpr std::string_view kTarget = "kelvane_lib::cloud";
constexpr std::string_view kHardLockActive = "hard_lock_active";
// Bounds both the token in a sign-in reply and one offered for adoption: 4096 bytes pass, 4097 do
// not.
constexpr std::size_t kMaxTokenBytes = 4096;

// Guards g_hooks only; the session has its own mutex.
std::mutex g_hooks_mutex;
std::optional<AccountHooks> g_hooks;

// Returns a copy, so the callbacks run without g_hooks_mutex held and a concurrent
// configure_account_hooks cannot change the set a caller is working with.
AccountHooks hooks() {
  {
    std::lock_guard lock(g_hooks_mutex);
    if (g_hooks) return *g_hooks;
  }
  return room_hooks();
}

// Used by auth_call for a reply that arrived but gives no usable session. Only the message is
// filled in, which is all that sign_in passes on.
ApiErr network_error(std::string_view description) {
  return ApiErr{fmt::format("network error: {}", description), std::nullopt, 0, std::nullopt};
}

// The account row; a row that cannot be read, or no store, counts as none.
std::optional<db::Account> read_account(const shell::AppHandle& app) {
  auto store = app.try_state<db::Db>();
  if (!store) return std::nullopt;
  auto conn = store->conn();
  return db::get_account(*conn);
}

// Unlike read_account, a store that is not open is an error here: install_session has to learn
// that the row was not written so that it can take the token back.
std::expected<void, std::string> write_account(const shell::AppHandle& app, const PublicUser& user) {
  auto store = app.try_state<db::Db>();
  if (!store) return std::unexpected(std::string("the local store is not open"));
  auto conn = store->conn();
  return db::set_account(*conn, user.id, user.email);
}

// Steps shared by sign-in and adoption once the service named the user. Runs under the session
// mutex, so a concurrent sign-in cannot store its token between this one's token and row.
std::expected<PublicUser, std::string> install_session(const shell::AppHandle& app, std::string_view token,
                                                       const PublicUser& user) {
  std::lock_guard lock(session_mutex());
  const auto row = read_account(app);
  // No row counts as a different account, so the hard lock check below also applies when nobody is
  // recorded as signed in.
  const bool same = row && row->user_id == user.id;
  const AccountHooks h = hooks();
  // Refused before any hook, token or row is touched, so the current session stays as it was.
  // Signing in again to the recorded account is allowed during a hard lock.
  if (!same && h.hard_lock_active(app)) return std::unexpected(std::string(kHardLockActive));
  // Renewing the same account's token invalidates only the transport; a change of account
  // invalidates the account as a whole. Either happens before the new token is stored.
  if (same) {
    h.invalidate_transport(app);
  } else {
    h.invalidate_account(app);
  }
  if (auto stored = store_token(token); !stored) return std::unexpected(std::move(stored.error()));
  if (auto written = write_account(app, user); !written) {
    // The new token has already replaced the stored one. Clearing it avoids keeping a token whose
    // account was never recorded; the user has to sign in again.
    clear_token();
    return std::unexpected(std::move(written.error()));
  }
  return user;
}

// Uses the root locale so that the result does not depend on the system language: under Turkish
// rules the "I" in "INFO" would become a dotless letter and the address would no longer match.
std::string lower_case(std::string_view s) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

// Common path of registration and login, which differ only in the endpoint. The device id is
// obtained first because auth_call sends it as a header with the credentials.
std::expected<json::Ordered, std::string> sign_in(const shell::AppHandle& app, std::string_view path,
                                                  std::string_view email, std::string_view password) {
  const std::string device_id = ensure_device_id(app);
  auto answer = auth_call(path, email, password, device_id);
  if (!answer) return std::unexpected(std::move(answer.error().message));
  auto user = finish_auth(app, *answer);
  if (!user) return std::unexpected(std::move(user.error()));
  // Runs only after a successful install, when install_session has released the session mutex. Its
  // outcome is not looked at here: the caller gets the user either way.
  claim_device_or_reject(app);
  return user->to_json();
}

// A verification call: "not signed in" without a token, the failure mapped, the reply read.
std::expected<json::Ordered, std::string> verification(const shell::AppHandle& app, std::string_view path,
                                                       const json::Value& body, bool with_expiry) {
  auto token = load_token();
  if (!token) return std::unexpected(std::string("not signed in"));
  auto reply = post_auth_json(path, *token, body);
  // The failure goes through map_api_err, unlike in sign_in, because this call was made with the
  // stored session's token.
  if (!reply) return std::unexpected(map_api_err(app, std::move(reply.error())));
  return read_verify_reply(*reply, with_expiry).to_json();
}

// Ends the session of a deleted account, unless the token the deletion carried is no longer the
// stored one (another session began meanwhile and is not this deletion's to end).
void signed_out_deleted(const shell::AppHandle& app, const std::string& sent_token, std::string_view reason) {
  // The mutex covers both the comparison and the sign-out, so install_session cannot store a new
  // token between them.
  std::lock_guard lock(session_mutex());
  auto now = load_token();
  if (!now || *now != sent_token) return;
  sign_out_account_gone(app, reason);
}

}  // namespace

json::Ordered PublicUser::to_json() const {
  json::Ordered o = json::Ordered::object();
  o["id"] = id;
  o["email"] = email;
  // Null means the service did not say, which is different from false.
  o["emailVerified"] = email_verified ? json::Ordered(*email_verified) : json::Ordered(nullptr);
  return o;
}

json::Ordered AuthStatus::to_json() const {
  json::Ordered o = json::Ordered::object();
  o["authenticated"] = authenticated;
  // A missing value is written as null, so the page finds the same three keys whether or not an
  // account is recorded.
  o["user_id"] = user_id ? json::Ordered(*user_id) : json::Ordered(nullptr);
  o["email"] = email ? json::Ordered(*email) : json::Ordered(nullptr);
  return o;
}

json::Ordered VerifyEmailReply::to_json() const {
  json::Ordered o = json::Ordered::object();
  o["alreadyVerified"] = already_verified;
  o["email"] = email ? json::Ordered(*email) : json::Ordered(nullptr);
  o["expiresInMinutes"] = expires_in_minutes ? json::Ordered(*expires_in_minutes) : json::Ordered(nullptr);
  return o;
}

// The id and email are required strings. An absent or null emailVerified leaves the field unset,
// but a value of another kind, such as the text "true", rejects the whole user.
std::optional<PublicUser> read_public_user(const json::Value& v) {
  if (!v.is_object()) return std::nullopt;
  auto id = v.find("id");
  auto email = v.find("email");
  if (id == v.end() || !id->is_string() || email == v.end() || !email->is_string()) return std::nullopt;
  PublicUser user{id->get<std::string>(), email->get<std::string>(), std::nullopt};
  if (auto verified = v.find("emailVerified"); verified != v.end() && !verified->is_null()) {
    if (!verified->is_boolean()) return std::nullopt;
    user.email_verified = verified->get<bool>();
  }
  return user;
}

// Checks only that both parts are there and of the right kind; the token's length and characters
// are checked by auth_call.
std::optional<AuthResponse> read_auth_response(const json::Value& v) {
  if (!v.is_object()) return std::nullopt;
  auto token = v.find("token");
  auto user = v.find("user");
  if (token == v.end() || !token->is_string() || user == v.end()) return std::nullopt;
  auto read = read_public_user(*user);
  if (!read) return std::nullopt;
  return AuthResponse{token->get<std::string>(), std::move(*read)};
}

// Cannot fail: a field that is missing or of the wrong kind keeps its default, so an odd body does
// not turn a successful verification into an error. For the expiry 15 is read, while 15.0, -1 and
// 4294967296 leave it unset.
VerifyEmailReply read_verify_reply(const json::Value& v, bool with_expiry) {
  VerifyEmailReply r;
  if (!v.is_object()) return r;
  if (auto it = v.find("alreadyVerified"); it != v.end() && it->is_boolean()) r.already_verified = it->get<bool>();
  if (auto it = v.find("email"); it != v.end() && it->is_string()) r.email = it->get<std::string>();
  if (with_expiry) {
    // Only a whole, non-negative number written without fraction or exponent; a value beyond 32
    // bits has no faithful answer and reads as none.
    if (auto it = v.find("expiresInMinutes"); it != v.end() && it->is_number_unsigned() &&
                                               it->get<std::uint64_t>() <= std::numeric_limits<std::uint32_t>::max())
      r.expires_in_minutes = static_cast<std::uint32_t>(it->get<std::uint64_t>());
  }
  return r;
}

// Passing no value removes the configured set and brings room_hooks back. An operation that
// already took its copy finishes with the old set.
void configure_account_hooks(std::optional<AccountHooks> h) {
  std::lock_guard lock(g_hooks_mutex);
  g_hooks = std::move(h);
}

// Sends the credentials and turns the answer into a session step by step: transport failure,
// status, JSON, required fields, then the token itself. Nothing is stored here, so a failure at
// any step leaves the current session alone.
std::expected<AuthResponse, ApiErr> auth_call(std::string_view path, std::string_view email,
                                              std::string_view password, std::string_view device_id) {
  Headers headers{{"X-Kelvane-Device-Id", std::string(device_id)}};
  // The fingerprint is optional: when it cannot be encoded the request goes out without the
  // header.
  if (auto print = fingerprint::encode(fingerprint::collect())) headers.emplace_back("X-Kelvane-Fingerprint", *print);
  json::Value body = json::Value::object();
  body["email"] = std::string(email);
  body["password"] = std::string(password);
  auto reply = client()->send("POST", path, headers, json::dump_compact(body), Client::BodyMode::read);
  if (!reply) return std::unexpected(std::move(reply.error()));
  // Everything outside 200 to 299 is an error, a redirect included, and its text is taken from the
  // body.
  if (reply->status < 200 || reply->status > 299) return std::unexpected(error_body(reply->status, reply->body));
  auto doc = decode_reply_body(reply->body);
  if (!doc) return std::unexpected(std::move(doc.error()));
  auto answer = read_auth_response(*doc);
  if (!answer) return std::unexpected(network_error("the reply is not a session (token and user)"));
  // The token goes into the keychain and then into every request's header: one that could not be
  // sent (a line break) or kept whole (the keychain's bound) is refused here, before anything is
  // stored, as an adopted token would be.
  if (answer->token.size() > kMaxTokenBytes)
    return std::unexpected(network_error(fmt::format("the reply's session token is longer than {} bytes", kMaxTokenBytes)));
  // The length was tested just above with its own message, so a failure here means an empty token,
  // a wrong number of dots or a character outside the allowed set.
  if (!token_shaped(answer->token)) return std::unexpected(network_error("the reply's session token is not a token"));
  return std::move(*answer);
}

std::expected<PublicUser, std::string> finish_auth(const shell::AppHandle& app, const AuthResponse& answer) {
  return install_session(app, answer.token, answer.user);
}

std::expected<json::Ordered, std::string> auth_register(const shell::AppHandle& app, std::string_view email,
                                                        std::string_view password) {
  return sign_in(app, "/auth/register", email, password);
}

std::expected<json::Ordered, std::string> auth_login(const shell::AppHandle& app, std::string_view email,
                                                     std::string_view password) {
  return sign_in(app, "/auth/login", email, password);
}

// Accepts the compact form of a JSON Web Token: three parts joined by two dots, in the URL-safe
// base64 alphabet without "=" padding. So "a.b.c" passes and "a.b" does not. Spaces and line
// breaks fail as well, which keeps the value fit for a header. It tests the shape only, not the
// signature or the expiry.
bool token_shaped(std::string_view token) {
  if (token.empty() || token.size() > kMaxTokenBytes) return false;
  if (std::count(token.begin(), token.end(), '.') != 2) return false;
  for (char c : token) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '.' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::expected<json::Ordered, std::string> auth_adopt_token(const shell::AppHandle& app, std::string_view token) {
  // A view into the caller's text, so that text must outlive the call. The trimmed form is what
  // gets checked, sent and stored.
  const std::string_view trimmed = text::trim_white_space(token);
  if (!token_shaped(trimmed)) return std::unexpected(std::string("not a token"));
  // The service is asked with the candidate token before anything is stored, so a token it refuses
  // never replaces the current one. The reply also supplies the user that install_session compares
  // with the recorded account.
  auto reply = get_auth("/me", trimmed);
  if (!reply) return std::unexpected(std::move(reply.error().message));
  std::optional<PublicUser> user;
  // The profile sits under "user" in the reply. A missing or malformed one leaves the optional
  // empty and ends the adoption below.
  if (reply->is_object()) {
    if (auto it = reply->find("user"); it != reply->end()) user = read_public_user(*it);
  }
  if (!user) return std::unexpected(std::string("the server did not return a profile"));
  auto installed = install_session(app, trimmed, *user);
  if (!installed) return std::unexpected(std::move(installed.error()));
  klog::info(kTarget, "adopted the front-end's session token into the keychain");
  return installed->to_json();
}

std::expected<json::Ordered, std::string> auth_verify_email(const shell::AppHandle& app, std::string_view code) {
  json::Value body = json::Value::object();
  // White space picked up when the code was pasted is removed; the code is otherwise sent as
  // given.
  body["code"] = std::string(text::trim_white_space(code));
  return verification(app, "/auth/verify-email", body, false);
}

// Asks for a new code, so there is nothing to send but an empty object, and this is the one
// verification call whose reply is read for an expiry.
std::expected<json::Ordered, std::string> auth_verify_email_request(const shell::AppHandle& app) {
  return verification(app, "/auth/verify-email/request", json::Value::object(), true);
}

// Needs no session, so it goes through the client directly without a token. Success carries no
// data: a reply body matters only on failure, where error_body draws the message from it.
std::expected<void, std::string> auth_password_reset_request(std::string_view email) {
  json::Value body = json::Value::object();
  body["email"] = lower_case(text::trim_white_space(email));
  auto reply = client()->send("POST", "/auth/password/reset-request", {}, json::dump_compact(body),
                              Client::BodyMode::discard_on_2xx);
  if (!reply) return std::unexpected(std::move(reply.error().message));
  if (reply->status < 200 || reply->status > 299) return std::unexpected(error_body(reply->status, reply->body).message);
  return {};
}

// Deletes the account at the service first and ends the local session only when the service
// confirms that the account is gone. The token is kept for the whole call so that
// signed_out_deleted can tell whether the session is still the same one.
std::expected<void, std::string> account_delete(const shell::AppHandle& app) {
  auto token = load_token();
  if (!token) return std::unexpected(std::string("not_authenticated"));
  auto r = delete_auth("/me", *token);
  if (r) {
    signed_out_deleted(app, *token, "account deleted by user");
    return {};
  }
  // An account already deleted, say from another device, has reached the wanted state, so this
  // counts as success. The code is compared too, because a 404 alone could have another cause;
  // such an error goes through map_api_err.
  if (r.error().status == 404 && r.error().code == "ACCOUNT_NOT_FOUND") {
    signed_out_deleted(app, *token, "account delete: already gone");
    return {};
  }
  return std::unexpected(map_api_err(app, std::move(r.error())));
}

std::expected<void, std::string> auth_logout(const shell::AppHandle& app) {
  std::lock_guard lock(session_mutex());
  const AccountHooks h = hooks();
  // Tested under the session mutex and before any change, so a refused logout leaves both the
  // token and the row in place.
  if (h.hard_lock_active(app)) return std::unexpected(std::string(kHardLockActive));
  // The hook runs while the token and the row still exist; they are removed only afterwards.
  h.invalidate_account(app);
  // The token goes first. Should the row then fail to clear, auth_status finds no token and still
  // reports the user as not authenticated.
  clear_token();
  if (auto store = app.try_state<db::Db>()) {
    auto conn = store->conn();
    (void)db::clear_account(*conn);
  }
  return {};
}

// Answers from local storage without a request, so it tells what is stored, not whether the
// service would still accept the token.
AuthStatus auth_status(const shell::AppHandle& app) {
  AuthStatus s;
  const auto row = read_account(app);
  // Without a row there is no session whatever the keychain holds, and the keychain is not asked:
  // the page asks this on the main thread before its first screen, and a keyring coming up can
  // take seconds to answer.
  if (!row) return s;
  // A stored token no request could carry (one kept by an older version) is no session.
  const auto token = load_token();
  // The id and email are filled in even when the token is missing or unusable, so the page can get
  // authenticated = false together with a known email.
  s.authenticated = token && token_shaped(*token);
  s.user_id = row->user_id;
  s.email = row->email;
  return s;
}

}  // namespace cloud
