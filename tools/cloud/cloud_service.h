// The local cloud service: the HTTPS API the desktop program's cloud client, study rooms and
// updater speak, on 127.0.0.1, with state in a folder (SQLite `cloud.db`, the TLS files under
// `tls/`, the "mail" it sends in `mail.log`). The program `kelvane-cloud` wraps it; tests run it
// in process:
//
//   auto svc = kelvane_cloud::Service::start({.state_dir = tmp, .test_control = true,
//                                            .fast_password_hashing = true});
//   (*svc)->base_url();        // "https://127.0.0.1:<port>/api"  (port 0 in Options: any free one)
//   (*svc)->ca_certificate();  // PEM path of the service's own CA: the client's extra root
//   (*svc)->seed_user("a@example.com", "pw-12345678");  // {id, email, token}, verified
//
// Requests are served on the service's own threads until `stop()` or destruction. Every public
// member may be called from any thread. Error replies are JSON {error, code}; see README.md here
// for the routes, the test-control API and which routes need a verified e-mail address.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvane_cloud {

// The service's budgets against guessing and flooding and its quotas on what an account stores
// (README.md lists them). A "client" is the network of the connection's remote address
// (Options::client_key). Windows slide; the clock is the service's own (Options::clock and the
// test control's shift).
struct Limits {
  int code_guesses_per_code = 5;      // wrong guesses that spend one verification or reset code
  // Refused code guesses per address and purpose, whatever codes were mailed: from one client,
  // and from every client together (more than one client can reach alone).
  int code_guesses_per_address = 10;
  int code_guesses_per_address_all_clients = 30;
  int code_guesses_per_client = 30;   // whatever the address
  // Codes mailed (registration, verification, reset) per address from one client, per address
  // from every client, and per client whatever the address (sign-ups count here, mail or not).
  int codes_mailed_per_address = 5;
  int codes_mailed_per_address_all_clients = 15;
  int codes_mailed_per_client = 20;
  std::int64_t code_window_ms = 60LL * 60 * 1000;
  int login_failures_per_address = 5;  // per address and client
  int login_failures_per_address_all_clients = 20;
  int login_failures_per_client = 30;
  int login_failures_per_device = 10;  // from a device that signed in to the account before
  // Sign-ins that run a hash, right or wrong: per address (also per account and device) and per
  // client, so that a burst of right passwords runs no more hashes than these.
  int sign_ins_per_address = 30;
  int sign_ins_per_client = 60;
  // Sign-ins from devices that signed in to their account before, per client whatever the
  // account: a table of its own, so that anonymous guessing from the owner's network never holds
  // the owner's devices back, while known devices of many accounts hash no more than this.
  int known_device_sign_ins_per_client = 60;
  std::int64_t login_window_ms = 15LL * 60 * 1000;
  int password_hashes_at_once = 4;    // Argon2id hashes and checks running together
  std::int64_t hash_wait_ms = 10'000;  // real time a request waits for a hash slot before 503
  // Requests waiting in line for a slot at once, each holding no worker; the next is 503 at once.
  int password_hash_waiters = 8;
  // What one client may hold of the slots and of the line, so that the others always find some.
  int password_hashes_per_client = 2;
  int password_hash_waiters_per_client = 4;
  std::size_t funnel_record_bytes = 16 * 1024;
  int funnel_records_per_run = 500;    // records one run may send within a day
  int funnel_runs_per_client = 100;    // new runs one client may start within a day
  int funnel_runs_per_day_all_clients = 2000;  // new runs every client together may start within a day
  std::size_t funnel_stored_bytes = 32u << 20;  // the records of every run together
  std::int64_t funnel_run_kept_ms = 30LL * 24 * 60 * 60 * 1000;  // a run not sent to for this long is dropped
  int sign_ups_per_hour_all_clients = 200;  // new accounts from every client together
  std::size_t budget_keys = 100'000;   // keys each budget table holds before pushing out the oldest
  std::size_t budget_bytes = 4u << 20; // memory each budget table's keys and times take at most
  // What one account may store within `quota_window_ms`.
  int focus_events_per_day = 1000;
  int feedback_posts_per_day = 20;
  int invitations_per_day = 500;
  int tokens_per_account = 100;        // the newest sessions an account keeps; older tokens end
  int rooms_per_day = 50;              // rooms opened or joined
  int room_attempts_per_member = 1000; // blocked attempts one member reports in one room
  // The attempts of a room are dropped this long after its shared session ended.
  std::int64_t ended_room_attempts_kept_ms = 24LL * 60 * 60 * 1000;
  std::int64_t quota_window_ms = 24LL * 60 * 60 * 1000;
  int pending_invites_listed = 50;     // the newest pending invitations a device is shown
};

struct Options {
  std::filesystem::path state_dir;
  int port = 0;  // 0: any free port; `Service::port()` says which
  // Serves /__test/ (seeding, faults, request log) and keeps the request log; without it no
  // request is recorded. Never on for `make run`.
  bool test_control = false;
  // Static files under /Sounds/ (the focus sounds); nothing is served there without it.
  std::optional<std::filesystem::path> sounds_dir;
  // Argon2id at its lowest cost instead of the interactive one: for tests that make many accounts.
  bool fast_password_hashing = false;
  // Called in a hash slot before each password hash or check runs: tests make hashes as slow as
  // they need with it.
  std::function<void()> before_hash;
  // Called in a hash slot before each password hash or check runs, after `before_hash`: an errno
  // value other than 0 makes that hash fail as the library fails when its memory cannot be had
  // (tests; a failed hash is 503 UNAVAILABLE and counts against nobody).
  std::function<int()> hash_fault;
  // Wall time in milliseconds since 1970; the system clock when empty.
  std::function<std::int64_t()> clock;
  // The client a request's remote address belongs to, for the budgets; its network when empty
  // (`client_key`, clients.h: all of 127.0.0.0/8 is one client). Tests that need several clients
  // on one machine tell them apart by address.
  std::function<std::string(std::string_view address)> client_key;
  std::int64_t lobby_ttl_ms = 60LL * 60 * 1000;     // a room's lobby stays open this long
  std::int64_t code_ttl_ms = 15LL * 60 * 1000;      // verification and reset codes
  std::int64_t token_ttl_ms = 90LL * 24 * 60 * 60 * 1000;
  int default_max_devices = 3;
  // The largest `cloud.db` may grow (0: as large as the disk allows). Past it, as on a full disk,
  // a write answers 507 INSUFFICIENT_STORAGE and whatever was committed before stays.
  std::uint64_t store_max_bytes = 0;
  int event_page_size = 100;  // events per page of a room's feed (at most 100)
  // One line per request (method, path without query, status) on stderr; never headers or bodies.
  bool log_requests = false;
  Limits limits;
  // Connections. Waiting for bytes holds no worker thread: the TLS handshake and the first request
  // must arrive within `handshake_timeout_ms` of connecting, a later request within
  // `request_timeout_ms` of its first byte (also the bound of each blocking read or write), and a
  // kept-alive connection idle for `idle_timeout_ms` is closed.
  std::int64_t handshake_timeout_ms = 5000;
  std::int64_t request_timeout_ms = 5000;
  std::int64_t idle_timeout_ms = 10000;
  // Threads that run requests (a held or delayed test-control request keeps its thread).
  int workers = 64;
  // Open connections, overall (lowered at start to what the open-file limit allows) and per client
  // address; past either, a new connection takes the place of the longest-waiting idle one.
  int max_connections = 8192;
  int max_connections_per_client = 1024;
  // A file reply (a sound, an update archive): the send buffer asked for its socket (the kernel
  // keeps twice this), and the rate in bytes a second a reader that is never cut keeps reading;
  // each `request_timeout_ms` it must acknowledge half of it (its acknowledgements lag its reads
  // by its own receive buffer), or be closed.
  int file_send_buffer_bytes = 32 * 1024;
  std::size_t file_min_bytes_per_s = 16 * 1024;
  // TLS handshakes one client (a network) may begin: `handshakes_per_s` a second, up to
  // `handshake_burst` at once, and `handshakes_in_flight` begun and not done; past them its
  // ClientHellos wait their turn.
  int handshakes_per_s = 500;
  int handshake_burst = 500;
  int handshakes_in_flight = 128;
};

struct SeededUser {
  std::string id;
  std::string email;
  std::string token;
};

// A scripted fault for the requests it matches, checked before the route runs: first the delay,
// then the hang (held until `clear_overrides` or the service stops), then, when `status` is set,
// that reply instead of the route's (`body` sent as is). `stall_after_bytes` sends the headers and
// that many bytes of the body, then holds the rest back the same way. `times` > 0 retires the
// override after so many matches; the first `skip` matching requests pass to the route untouched.
struct RouteOverride {
  std::string method = "*";  // or "GET", "POST", ...
  std::string path;          // the raw path, "/api/devices"; a trailing "*" matches a prefix
  std::optional<int> status;
  std::string body;
  std::string content_type = "application/json";
  int delay_ms = 0;
  bool hang = false;
  std::optional<std::size_t> stall_after_bytes;
  int times = 0;
  int skip = 0;
};

// One request as the service saw it. The Authorization header's token is replaced by
// "<redacted>", and so are the values of "password" and "token" members of a JSON body.
struct LoggedRequest {
  std::string method;
  std::string path;   // raw, without the query
  std::string query;  // raw, without "?"
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  std::int64_t at_ms = 0;
};

class Service {
 public:
  static std::expected<std::unique_ptr<Service>, std::string> start(Options options);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  int port() const;
  std::string origin() const;    // "https://127.0.0.1:<port>"
  std::string base_url() const;  // origin() + "/api"
  std::filesystem::path ca_certificate() const;
  std::filesystem::path mail_log() const;
  void stop();

  // Test control; the same operations are served under /__test/ when `test_control` is set.
  // A seeded user who already exists keeps the account and gets a new token.
  std::expected<SeededUser, std::string> seed_user(const std::string& email, const std::string& password,
                                                   bool verified = true,
                                                   std::optional<int> max_devices = std::nullopt);
  int revoke_tokens_of(const std::string& email);  // the number of tokens revoked
  bool revoke_token(const std::string& token);
  void add_override(RouteOverride override);
  void clear_overrides();  // also releases every held request
  std::vector<LoggedRequest> requests() const;  // empty unless `test_control` is set
  void clear_requests();
  // Rooms started from now on run this long instead of their duration (nothing: the duration).
  void set_room_session_ms(std::optional<std::int64_t> ms);
  void set_lobby_ttl_ms(std::int64_t ms);
  // Moves the service's clock; lobbies, codes and invitations expire by it.
  void shift_clock_ms(std::int64_t delta);
  // The code of the newest mail of that kind ("verify-email" or "password-reset") to the address.
  std::optional<std::string> latest_mail_code(const std::string& email, const std::string& kind) const;

  struct Impl;

 private:
  explicit Service(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// One update offered by the feed: the archive is copied into `<state>/updates/`, the signature
// is the text of its minisign signature file. A newer `publish` of the same version replaces it.
struct PublishedUpdate {
  std::string target = "linux";
  std::string arch = "x86_64";
  std::string version;
  std::optional<std::string> notes;
  std::filesystem::path archive;
  std::filesystem::path signature;
};
std::expected<void, std::string> publish_update(const std::filesystem::path& state_dir, const PublishedUpdate& update,
                                                std::int64_t now_ms);

}  // namespace kelvane_cloud
