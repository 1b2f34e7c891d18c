// The cloud service's HTTPS client: one process-wide `Client` (libcurl) whose connections and TLS
// sessions every request shares, the request functions that carry the session token, and the
// reading of a failed reply into an `ApiErr`.
//
// Contract for callers:
// - Every request is bounded as a whole (connect, send, wait, read) by the client's total timeout
//   (20 s in the program), or by a shorter per-request bound; a cancel hook can abort it early.
// - TLS verification is always on: the system's roots, plus the extra root of the configuration.
//   Only https URLs are sent; redirects are never followed, so the token never reaches another
//   host. Header values holding CR, LF or NUL are refused before anything is sent.
// - The functions block the calling thread until the reply (run them in runtime tasks, never on
//   the main thread). None retries, none logs, none ends the session: callers decide what a
//   failure means (session.h's `map_api_err`).
// - 2xx replies are read strictly as JSON (duplicate keys refused) where a value is expected; an
//   empty or undecodable 2xx body is a status-0 "network error: ..." like a transport failure.
//   `post_auth` and `delete_auth` succeed on a 2xx status alone and never read the body.
//
// Thread-safe: any number of requests may run at once on the shared client.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/json.h"

namespace settings {
struct Settings;
}

namespace cloud {

inline constexpr std::chrono::milliseconds kTotalTimeout{20'000};

// What a client is built from; tests hand in their own (loopback service, milliseconds).
struct Config {
  std::string base_url;                               // "https://host/api", no trailing slash
  std::optional<std::filesystem::path> extra_root;    // PEM file of roots trusted besides the system's
  std::chrono::milliseconds total_timeout = kTotalTimeout;
};

// The configuration the program's settings give (Settings.json or the compiled defaults).
Config config_from(const settings::Settings& s);

// The failure of one cloud call.
struct ApiErr {
  std::string message;              // the service's "error", "HTTP {status}" or "network error: {}"
  std::optional<std::string> code;  // the service's machine code
  std::uint16_t status = 0;         // 0: no reply, or a 2xx reply that did not decode
  // The session token the failed request carried, so that a late answer about an old session
  // never ends a newer one (see map_api_err). A secret: never shown, logged or compared in a way
  // that leaks it. Absent for requests without a token.
  std::optional<std::string> sent_token;
};

// Per-request needs beyond the client's own.
struct RequestOptions {
  std::optional<std::chrono::milliseconds> bound;  // a whole-request limit tighter than the client's
  // Asked every 50 ms while the request runs; true abandons it ("network error: request cancelled").
  std::function<bool()> cancelled;
};

using Headers = std::vector<std::pair<std::string, std::string>>;

// A reply with its status (any status) and, unless discarded, its body.
struct Reply {
  std::uint16_t status = 0;
  std::string body;
};

class Client {
 public:
  enum class BodyMode {
    read,            // read the whole body
    discard_on_2xx,  // on a 2xx status, return at once without reading the body
  };

  // A client for `config`. Errors: "invalid base URL: {}", "cannot read root certificate {}: {}",
  // "cannot set up the HTTP client: {}".
  static std::expected<std::shared_ptr<Client>, std::string> make(Config config);
  // The stand-in kept when building fails: the base URL alone, system roots, no overall timeout.
  static std::shared_ptr<Client> fallback(std::string base_url);

  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const Config& config() const { return config_; }

  // Sends `method` to base URL + `path` (which starts with "/" and may carry a query) with the
  // headers and, when given, `json_body` as "application/json". Fails only when no status arrived
  // (status-0 ApiErr "network error: ..."); any status is a Reply.
  std::expected<Reply, ApiErr> send(std::string_view method, std::string_view path, const Headers& headers,
                                    const std::optional<std::string>& json_body, BodyMode mode,
                                    const RequestOptions& options = {});

  // Connections this client has opened so far (a reused connection counts once).
  std::uint64_t connections_opened() const { return connections_.load(); }

 private:
  struct Impl;
  Client(Config config, std::unique_ptr<Impl> impl);
  Config config_;
  std::unique_ptr<Impl> impl_;
  std::atomic<std::uint64_t> connections_{0};
};

// The process-wide client (`CLIENT`): built on first use from the settings; callers arriving during
// the build wait for it. A failed build is logged and replaced by `Client::fallback`.
std::shared_ptr<Client> client();
// Replaces the process-wide client (tests; nullptr: build from the settings again on next use).
void configure(std::shared_ptr<Client> replacement);

// Reads a failed reply: message = its "error" member when a JSON string, else "HTTP {status}";
// code = its "code" member when a JSON string. A body that is not JSON has neither.
ApiErr error_body(std::uint16_t status, std::string_view body);

// The request functions. `token` is the session token (load_token); the "Authorization" header
// is "Bearer " + token.
std::expected<json::Value, ApiErr> get_auth(std::string_view path, std::string_view token,
                                            const RequestOptions& options = {});
// Also sends "X-Kelvane-Device-Id" with `device_id`.
std::expected<json::Value, ApiErr> get_auth_dev(std::string_view path, std::string_view token,
                                                std::string_view device_id, const RequestOptions& options = {});
std::expected<void, ApiErr> post_auth(std::string_view path, std::string_view token, const json::Value& body,
                                      const RequestOptions& options = {});
std::expected<json::Value, ApiErr> post_auth_json(std::string_view path, std::string_view token,
                                                  const json::Value& body, const RequestOptions& options = {});
// Also sends "X-Kelvane-Device-Id" with `device_id`.
std::expected<json::Value, ApiErr> post_auth_dev(std::string_view path, std::string_view token,
                                                 std::string_view device_id, const json::Value& body,
                                                 const RequestOptions& options = {});
std::expected<void, ApiErr> delete_auth(std::string_view path, std::string_view token,
                                        const RequestOptions& options = {});

// A 2xx reply's body as JSON, or the status-0 "network error: ..." failure.
std::expected<json::Value, ApiErr> decode_reply_body(std::string_view body);

// One path segment: every byte outside A-Z a-z 0-9 "-" "_" "~" as "%XX", "." included, so an id
// can never become a dot segment or carry a "/" or a query.
std::string path_segment(std::string_view raw);

}  // namespace cloud
