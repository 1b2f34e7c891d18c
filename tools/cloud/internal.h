// What the route files of the local cloud service share: the service's inner state, the request
// context a route receives, replies, and the small checks every route needs.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "budgets.h"
#include "cloud_service.h"
#include "store.h"

namespace httplib {
struct Request;
}

namespace kelvane_cloud {

using Json = nlohmann::json;
using OJson = nlohmann::ordered_json;

struct Reply {
  int status = 200;
  std::string body;  // JSON text, or empty for 204
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers{};
  // A file streamed as the body in place of `body` (update archives), never read whole; the only
  // kind of reply that answers a Range.
  std::optional<std::filesystem::path> file{};
};

// A failure a route raises; the router turns it into {error, code} (and a Retry-After header
// when `retry_after_s` is set).
struct ApiError {
  int status;
  std::string message;
  std::string code;
  std::int64_t retry_after_s = 0;
};

// The service's budgets and its password-hash gate, sized by Options::limits. Keys: an address,
// a client (remote address), a purpose, an account or a funnel run, joined by "\n".
struct Guards {
  explicit Guards(const Limits& limits);
  Budget code_guesses;          // refused codes, by purpose, address and client
  Budget code_guesses_address;  // by purpose and address
  Budget code_guesses_client;   // by client
  Budget mails;                 // mailed codes, by address and client
  Budget mails_address;         // by address
  Budget mails_client;          // by client, also sign-ups
  Budget login_pair;            // wrong passwords, by address and client
  Budget login_address;
  Budget login_client;
  Budget login_device;          // wrong passwords from a device that signed in to the account before
  Budget sign_ins_address;      // hashed sign-ins (right or wrong), by address
  Budget sign_ins_client;       // by client
  Budget sign_ins_device;       // by account and a device that signed in to it before
  Budget sign_ins_known_client; // sign-ins from such devices, by client
  Budget funnel_runs;           // records per funnel run
  Budget funnel_clients;        // new funnel runs per client
  Budget funnel_all;            // new funnel runs from every client together (one key)
  Budget sign_ups_all;          // sign-ups from every client together (one key)
  Budget rooms;                 // rooms opened or joined, by account
  HashGate hashes;
};

struct User {
  std::string id;
  std::string email;
  bool email_verified = false;
  std::optional<std::string> token_device_id;  // the device that signed in with the token
};

enum class Access { open, token, verified };

struct Ctx;
using RouteFn = Reply (*)(Ctx&);

struct Route {
  const char* method;
  std::vector<std::string_view> pattern;  // segments after "/api"; ":x" captures one
  Access access;
  RouteFn fn;
};

struct Ctx {
  Service::Impl& svc;
  const httplib::Request& req;
  std::vector<std::string> params;  // captured segments, percent-decoded
  std::map<std::string, std::string> query;
  std::optional<User> user;
  std::int64_t now = 0;

  const User& me() const { return *user; }
  std::optional<std::string> header(const char* name) const;
  // The body as a JSON object; anything else is a 400.
  Json body_object() const;
};

// On the turn of a request that was put aside to wait for a password-hash slot, the reply of
// the route work it waited with (routes_account.cpp); nothing on any other turn.
std::optional<Reply> resume_hash_work(Ctx& c);

// Route tables, one per concern.
const std::vector<Route>& account_routes();
const std::vector<Route>& social_routes();
const std::vector<Route>& room_routes();
const std::vector<Route>& update_routes();

struct Held;

struct Service::Impl {
  Options options;
  std::unique_ptr<Store> store;
  std::filesystem::path mail_log;
  std::filesystem::path ca_certificate;
  int port = 0;

  std::atomic<std::int64_t> clock_shift{0};
  std::atomic<std::int64_t> lobby_ttl_ms{0};
  std::mutex settings_mutex;
  std::optional<std::int64_t> room_session_ms;

  mutable std::mutex control_mutex;
  std::condition_variable released;
  std::uint64_t release_generation = 0;
  bool stopping = false;
  std::vector<RouteOverride> overrides;
  std::atomic<std::size_t> scripted_count{0};  // overrides.size(), read without the mutex
  std::deque<LoggedRequest> log;

  std::unique_ptr<Guards> guards;
  // Rooms whose session ended up to this time have had their attempts dropped (routes_rooms.cpp).
  std::atomic<std::int64_t> rooms_swept_until{0};
  // The bytes of every stored funnel record together, read once at start, then kept up to date
  // by the funnel's writes (under the store's lock).
  std::atomic<std::int64_t> funnel_bytes{0};

  std::unique_ptr<struct ServerBox> server;

  std::int64_t now() const;
  std::optional<std::int64_t> session_override();
  // Waits until released, stopped or `ms` passed (ms < 0: no limit). False when stopping.
  bool hold(std::int64_t ms);
  void send_mail(const std::string& to, const std::string& kind, const std::string& code, std::int64_t ttl_ms);
};

// Helpers shared by the routes.
Reply json_reply(const Json& body, int status = 200);
Reply json_reply(const OJson& body, int status = 200);
[[noreturn]] void fail(int status, std::string message, std::string code);
[[noreturn]] void bad_request(std::string message);
// 429 TOO_MANY_REQUESTS with Retry-After: the wait in seconds, rounded up.
[[noreturn]] void too_many(std::string message, std::int64_t wait_ms);
// Milliseconds until an account may store `adding` more rows under a quota of `limit` rows per
// Limits::quota_window_ms; 0 when it may now. `newest_sql` lists the times of the account's rows
// newest first: ?1 the account, ?2 the start of the window, and "LIMIT 1 OFFSET ?3". The caller
// holds a lease of the store.
std::int64_t quota_wait(Service::Impl& svc, std::string_view newest_sql, const std::string& user_id, int limit,
                        std::int64_t adding, std::int64_t now);
// The client of the request, for its budgets: the network of its remote address (Options::client_key).
std::string client_of(const Ctx& c);
std::string random_hex_id();  // 24 lower-case hex digits
std::string random_token_part(std::size_t bytes);  // base64url, no padding
std::string hash_token(std::string_view token);
Json opt_json(const std::optional<std::string>& s);  // the text, or null
std::string iso_time(std::int64_t ms);  // "2026-12-16T12:00:00.000Z"
std::optional<std::int64_t> parse_rfc3339(std::string_view text);
std::size_t scalar_count(std::string_view utf8);
bool valid_utf8(std::string_view text);
std::string trim_ws(std::string_view text);
std::string normalise_email(std::string_view email);

// Member readers of a request body: absent and wrong kinds are 400s with the member's name.
std::string req_string(const Json& body, const char* key, std::size_t max_scalars, bool allow_empty = false);
std::optional<std::string> opt_string(const Json& body, const char* key, std::size_t max_scalars);
bool req_bool(const Json& body, const char* key);
std::int64_t req_int(const Json& body, const char* key, std::int64_t lo, std::int64_t hi);

}  // namespace kelvane_cloud
