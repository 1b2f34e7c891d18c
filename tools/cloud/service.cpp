// The service's frame: start and stop, the router, bearer-token checks, scripted faults, the
// request log and the test-control API.
#include <httplib.h>
#include <fcntl.h>
#include <sodium.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "clients.h"
#include "files.h"
#include "front.h"
#include "internal.h"
#include "sounds.h"
#include "platform/json.h"
#include "tls.h"

namespace kelvane_cloud {

namespace fs = std::filesystem;

// Runs the HTTPS service and takes requests from the front to the route handlers. Service::start
// prepares the state folder, certificates and store, sets up the Front and binds it. dispatch then
// receives the requests, logs them under test control, applies scripted faults and passes /api
// paths to route, which authenticates the caller and turns thrown errors into JSON replies. The
// overrides, the request log and the stop and release flags share control_mutex, on which hold
// waits. The helpers at the end check and convert input for the handlers, ending a request by
// throwing ApiError.
struct ServerBox {
  std::unique_ptr<Front> server;
};

namespace {

// Past this length the oldest entries are dropped, so a long test run cannot grow the log without
// end.
constexpr std::size_t kLogLimit = 2000;

// Request bodies: every route takes at most kBodyCap, but those listed larger; the test control
// takes kTestControlBodyCap; files (sounds, update archives) take none.
constexpr std::size_t kBodyCap = 64 * 1024;
constexpr std::size_t kTestControlBodyCap = 1 << 20;
struct BodyCap {
  std::string_view method;
  std::string_view pattern;
  std::size_t bytes;
};
// Patterns are compared with pattern_text(), so an entry is the route's segments joined by
// slashes, without /api. A misspelt entry matches nothing and leaves its route at kBodyCap.
constexpr BodyCap kLargerBodies[] = {
    {"POST", "/sync/events/v2", 512 * 1024},  // 50 events
};
// A generated reply (JSON) larger than this is never sent: a 500 in its place.
constexpr std::size_t kReplyCap = 8 << 20;
// Ten minutes, 600,000 ms: the longest delay the test API accepts, and how long a hang or a stall
// lasts when nothing releases it.
constexpr std::int64_t kMaxHoldMs = 10LL * 60 * 1000;

std::int64_t system_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::optional<std::string> percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c != '%') {
      out += c;
      continue;
    }
    // Both hex digits must be present: %4 at the end of the text fails here, and %zz fails at the
    // check below. Empty input gives an empty string, not a failure.
    if (i + 2 >= s.size()) return std::nullopt;
    auto hex = [](char h) -> int {
      if (h >= '0' && h <= '9') return h - '0';
      if (h >= 'a' && h <= 'f') return h - 'a' + 10;
      if (h >= 'A' && h <= 'F') return h - 'A' + 10;
      return -1;
    };
    int hi = hex(s[i + 1]), lo = hex(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

std::map<std::string, std::string> parse_query(std::string_view q) {
  std::map<std::string, std::string> out;
  while (!q.empty()) {
    std::size_t amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view{} : q.substr(amp + 1);
    if (pair.empty()) continue;
    std::size_t eq = pair.find('=');
    auto key = percent_decode(pair.substr(0, eq));
    auto value = percent_decode(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1));
    // The first of several equal keys wins, and a pair with a bad encoding is dropped without
    // failing the request. So a=1&a=2&b gives a as 1 and b as empty. A + stays a plus sign.
    if (key && value && !out.contains(*key)) out.emplace(*key, *value);
  }
  return out;
}

std::string redact_body(const std::string& body) {
  auto parsed = json::parse_strict(body);
  if (!parsed || !parsed->is_object()) return body;
  bool changed = false;
  for (const char* key : {"password", "newPassword", "token"}) {
    if (parsed->contains(key)) {
      (*parsed)[key] = "<redacted>";
      changed = true;
    }
  }
  // The original text is returned when nothing was replaced, so the log keeps what the client
  // sent. A redacted body is written out again from the parsed value, so its spacing may differ.
  return changed ? parsed->dump() : body;
}

bool path_matches(const std::string& pattern, const std::string& path) {
  if (!pattern.empty() && pattern.back() == '*') return path.starts_with(std::string_view(pattern).substr(0, pattern.size() - 1));
  return pattern == path;
}

Reply error_reply(int status, const std::string& message, const std::string& code) {
  return json_reply(Json{{"error", message}, {"code", code}}, status);
}

void send(httplib::Response& res, const Reply& r) {
  // Replies from json_reply() were measured in capped_reply(); this check also covers a body that
  // a handler put together in another way. Exactly 8 MiB still passes.
  if (r.body.size() > kReplyCap) {
    std::fprintf(stderr, "kelvane-cloud: a reply of %zu bytes was not sent\n", r.body.size());
    res.status = 500;
    res.set_content(Json{{"error", "The reply is too large to send."}, {"code", "REPLY_TOO_LARGE"}}.dump(),
                    "application/json");
    return;
  }
  res.status = r.status;
  for (const auto& [name, value] : r.headers) res.set_header(name, value);
  // A 204 must not carry a body, so content is left out even if the reply holds some. The headers
  // are already set by now.
  if (r.status == 204) return;
  if (r.file) {
    // O_NOFOLLOW makes the open fail if the last part of the path has become a symlink since the
    // handler looked at it. That case and a file removed in the meantime both replace the status
    // set above with 404.
    int fd = ::open(r.file->c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      res.status = 404;
      res.set_content(Json{{"error", "Not found."}, {"code", "NOT_FOUND"}}.dump(), "application/json");
      return;
    }
    send_file(res, fd, r.content_type.c_str());
    return;
  }
  res.set_content(r.body, r.content_type);
}

// find_route() walks the tables in this order and takes the first route that fits, so a captured
// segment in an earlier table can hide a literal one in a later table.
const std::vector<const std::vector<Route>*>& all_tables() {
  static const std::vector<const std::vector<Route>*> tables{&account_routes(), &social_routes(), &room_routes(),
                                                             &update_routes()};
  return tables;
}

// The user behind the request's bearer token, or the failure the client must see: 401 for a
// missing, unknown, revoked or expired token, 404 ACCOUNT_NOT_FOUND once the account is deleted.
constexpr std::int64_t kLastSeenResolutionMs = 1000;

User authenticate(Service::Impl& svc, const httplib::Request& req, std::int64_t now) {
  std::string header = req.get_header_value("Authorization");
  constexpr std::string_view kBearer = "Bearer ";
  // The scheme is matched exactly, with this capitalisation and one space. A header with nothing
  // after the space counts as missing.
  if (!header.starts_with(kBearer) || header.size() == kBearer.size()) {
    fail(401, "Sign in to continue.", "UNAUTHORIZED");
  }
  // The tokens table is searched by hash, so the query does not see the token itself.
  std::string hash = hash_token(std::string_view(header).substr(kBearer.size()));
  // A request that names its device keeps that device's "last seen" fresh, to the second: the
  // write (and the one writer at a time it waits for) is skipped while the stored time is less
  // than a second old, so a busy device does not turn every read into a write.
  std::string device = req.get_header_value("X-Kelvane-Device-Id");
  // A device id over 200 bytes is ignored, not refused: the request goes on without touching any
  // last-seen time.
  const bool names_device = !device.empty() && device.size() <= 200;
  User user;
  bool touch = false;
  {
    // The read lease ends with this block, before the write further down asks for the store's
    // lock.
    auto lease = svc.store->read();
    Stmt st(svc.store->raw(),
            "SELECT u.id, u.email, u.email_verified, u.deleted_at, t.device_id, t.expires_at, t.revoked, "
            "(SELECT d.last_seen_at FROM devices d WHERE d.user_id = u.id AND d.device_id = ?2) "
            "FROM tokens t JOIN users u ON u.id = t.user_id WHERE t.hash = ?1");
    st.text(1, hash).text(2, names_device ? device : std::string());
    // Unknown, revoked and expired tokens get the same answer, so the client cannot tell them
    // apart. A token whose expiry equals the current time has already expired.
    if (!st.step() || st.col_int(6) != 0 || st.col_int(5) <= now) {
      fail(401, "Your session has ended. Sign in again.", "UNAUTHORIZED");
    }
    // This comes after the token checks, so only the holder of a live token learns that the
    // account was deleted.
    if (!st.col_null(3)) fail(404, "This account no longer exists.", "ACCOUNT_NOT_FOUND");
    user = User{st.col_text(0), st.col_text(1), st.col_int(2) != 0, st.col_opt_text(4)};
    // A null time leaves nothing to refresh, as when the user has no such device. A stored time
    // ahead of the clock, as after a shift back, is replaced at once and not left until the clock
    // catches up. With 5,000 stored, a request at 5,900 writes nothing and one at 6,000 does.
    touch = names_device && !st.col_null(7) && (now - st.col_int(7) >= kLastSeenResolutionMs || now < st.col_int(7));
  }
  if (touch) {
    // Only a freshness mark: a full disk leaves the old one and still answers the request.
    try {
      auto lease = svc.store->lock();
      Stmt(svc.store->raw(), "UPDATE devices SET last_seen_at = ?3 WHERE user_id = ?1 AND device_id = ?2")
          .text(1, user.id)
          .text(2, device)
          .integer(3, now)
          .run();
    } catch (const StoreError& e) {
      // Other storage errors go on to route(), which answers 500.
      if (!e.full()) throw;
    }
  }
  return user;
}

// The route of a method and the path's segments after "/api", its captured segments in `params`;
// nothing when none matches (`path_known`: another method's route has that path). A HEAD takes
// the GET route of its path.
const Route* find_route(std::string_view method, const std::vector<std::string>& segments,
                        std::vector<std::string>& params, bool& path_known) {
  path_known = false;
  for (const auto* table : all_tables()) {
    for (const Route& r : *table) {
      // The number of segments must be equal, so a route does not cover the paths below it.
      if (r.pattern.size() != segments.size()) continue;
      std::vector<std::string> captured;
      bool match = true;
      for (std::size_t i = 0; i < segments.size() && match; ++i) {
        if (r.pattern[i].starts_with(':')) {
          // A captured segment must not be empty: /api/updates/files/ splits into updates, files
          // and an empty name, and so does not match the archive route.
          if (segments[i].empty()) match = false;
          else captured.push_back(segments[i]);
        } else {
          match = r.pattern[i] == segments[i];
        }
      }
      if (!match) continue;
      // Set even when the method differs, and the search goes on, because another route may have
      // the same path with the right method. route() uses it to choose between 405 and 404.
      path_known = true;
      // HEAD is a GET whose reply goes without its body (the processor and the file reply drop it).
      if (method == r.method || (method == "HEAD" && std::string_view(r.method) == "GET")) {
        params = std::move(captured);
        return &r;
      }
    }
  }
  return nullptr;
}

// The segments of an /api path after "/api", each percent-decoded; nothing for a bad encoding.
std::optional<std::vector<std::string>> api_segments(std::string_view path) {
  std::vector<std::string> segments;
  // Callers have checked that the path is /api or begins with /api/, so the rest is empty or
  // starts with a slash. The loop depends on that when it drops one character.
  std::string_view rest = path.substr(4);  // after "/api"
  while (!rest.empty()) {
    rest.remove_prefix(1);  // the "/"
    std::size_t slash = rest.find('/');
    // The path is split first and decoded after. /api itself gives no segments; /api/rooms/ gives
    // rooms and an empty one, which neither a capture nor a non-empty literal accepts.
    auto segment = percent_decode(rest.substr(0, slash));
    if (!segment) return std::nullopt;
    segments.push_back(std::move(*segment));
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
  }
  return segments;
}

std::string pattern_text(const Route& r) {
  std::string text;
  for (std::string_view part : r.pattern) text.append("/").append(part);
  return text;
}

// What each request may send and be sent, decided by the front from the method and the target
// before the body is read: the bodies' bounds live here and nowhere else.
RequestPolicy request_policy(const Service::Impl& svc, std::string_view method, std::string_view target) {
  std::string_view path = target.substr(0, target.find('?'));
  if (path.starts_with("/Sounds/")) return {.max_body = 0, .ranges = true};
  // Without test control these paths take the common bound below, and dispatch() then declines
  // them.
  if (path.starts_with("/__test/") && svc.options.test_control) return {.max_body = kTestControlBodyCap};
  // Unknown paths and methods take the common bound too, and answer 404 or 405 as usual.
  if (path != "/api" && !path.starts_with("/api/")) return {.max_body = kBodyCap};
  // The same splitting and lookup that dispatch() and route() use later, so the bound belongs to
  // the route that will handle the request. A path that cannot be decoded finds no route and takes
  // the common bound.
  auto segments = api_segments(path);
  std::vector<std::string> params;
  bool path_known = false;
  const Route* r = segments ? find_route(method, *segments, params, path_known) : nullptr;
  if (!r) return {.max_body = kBodyCap};
  std::string pattern = pattern_text(*r);
  for (const BodyCap& cap : kLargerBodies) {
    if (method == cap.method && pattern == cap.pattern) return {.max_body = cap.bytes};
  }
  // The route is a GET, so only GET and HEAD get this far; a POST to the same path found no route
  // and took the common bound above.
  if (pattern.starts_with("/updates/files/")) return {.max_body = 0, .ranges = true};
  return {.max_body = kBodyCap};
}

Reply route(Service::Impl& svc, const httplib::Request& req, const std::vector<std::string>& segments,
            const std::string& query) {
  std::vector<std::string> params;
  bool path_known = false;
  const Route* found = find_route(req.method, segments, params, path_known);
  if (!found) {
    return path_known ? error_reply(405, "Method not allowed.", "METHOD_NOT_ALLOWED")
                      : error_reply(404, "Not found.", "NOT_FOUND");
  }
  // The time is read once, so authentication and the handler judge expiry by the same instant.
  // params is moved from here and must not be read afterwards.
  Ctx ctx{svc, req, std::move(params), parse_query(query), std::nullopt, svc.now()};
  try {
    if (found->access != Access::open) {
      ctx.user = authenticate(svc, req, ctx.now);
      if (found->access == Access::verified && !ctx.user->email_verified) {
        fail(403, "Verify your email address first.", "EMAIL_NOT_VERIFIED");
      }
    }
    // A reply from resume_hash_work() stands in for the handler's. It is asked after
    // authentication, so the token and the verified email are checked first on this path too.
    if (auto resumed = resume_hash_work(ctx)) return std::move(*resumed);
    return found->fn(ctx);
  } catch (const ApiError& e) {
    // Handlers end early by throwing through fail(), bad_request() or too_many(); here that
    // becomes a reply. Retry-After is added only when a wait was given.
    Reply r = error_reply(e.status, e.message, e.code);
    if (e.retry_after_s > 0) r.headers.emplace_back("Retry-After", std::to_string(e.retry_after_s));
    return r;
  } catch (const StoreError& e) {
    std::fprintf(stderr, "kelvane-cloud: storage error on %s: %s\n", req.method.c_str(), e.what());
    if (e.full()) {
      // The write was rolled back whole; what was committed before stays readable.
      return error_reply(507, "The service has no room left to store this. Nothing was changed; try again later.",
                         "INSUFFICIENT_STORAGE");
    }
    return error_reply(500, "The service could not complete the request.", "INTERNAL");
  } catch (const nlohmann::json::exception&) {
    // nlohmann throws when a value is read as the wrong type. Handlers read client JSON, so this
    // counts as a bad request and not as a server error.
    return error_reply(400, "The request body is not valid.", "INVALID_REQUEST");
  }
}

// Test control over HTTPS: the same operations as the Service members.
Reply test_control(Service& service, Service::Impl& svc, const httplib::Request& req, const std::string& path) {
  auto body = [&]() -> Json {
    // An empty body counts as an empty object, so a request whose fields are all optional can go
    // without one. A required field then fails in the req_ helpers.
    if (req.body.empty()) return Json::object();
    auto parsed = json::parse_strict(req.body);
    if (!parsed || !parsed->is_object()) fail(400, "The request body is not a JSON object.", "INVALID_REQUEST");
    return *parsed;
  };
  try {
    if (path == "/__test/seed" && req.method == "POST") {
      Json in = body();
      Json out = Json::array();
      if (!in.contains("users") || !in["users"].is_array()) bad_request("users must be a list");
      for (const Json& u : in["users"]) {
        if (!u.is_object()) bad_request("each user must be an object");
        std::optional<int> max_devices;
        if (u.contains("maxDevices")) max_devices = static_cast<int>(req_int(u, "maxDevices", -1, 1000));
        // Seeded users count as verified unless the request says otherwise, so a test can call
        // routes that need a verified email straight away.
        bool verified = u.contains("emailVerified") ? req_bool(u, "emailVerified") : true;
        auto seeded = service.seed_user(req_string(u, "email", 254), req_string(u, "password", 1024), verified,
                                        max_devices);
        if (!seeded) fail(400, seeded.error(), "INVALID_REQUEST");
        out.push_back(Json{{"id", seeded->id}, {"email", seeded->email}, {"token", seeded->token}});
      }
      return json_reply(Json{{"users", out}});
    }
    if (path == "/__test/revoke" && req.method == "POST") {
      Json in = body();
      int n = 0;
      // Both fields may be sent together, and their counts are added. With neither, the reply is
      // 0.
      if (in.contains("token")) n += service.revoke_token(req_string(in, "token", 4096)) ? 1 : 0;
      if (in.contains("email")) n += service.revoke_tokens_of(req_string(in, "email", 254));
      return json_reply(Json{{"revoked", n}});
    }
    if (path == "/__test/routes" && req.method == "POST") {
      Json in = body();
      RouteOverride o;
      o.path = req_string(in, "path", 2048);
      if (in.contains("method")) o.method = req_string(in, "method", 16);
      // Null counts as no status. An override with no status, hang or stall only waits, and the
      // real route then answers.
      if (in.contains("status") && !in["status"].is_null()) o.status = static_cast<int>(req_int(in, "status", 100, 599));
      // A string is sent as it stands, which lets a test script a malformed reply; any other JSON
      // value is sent as its text, so an object needs no escaping.
      if (in.contains("body")) o.body = in["body"].is_string() ? in["body"].get<std::string>() : in["body"].dump();
      if (in.contains("contentType")) o.content_type = req_string(in, "contentType", 200);
      if (in.contains("delayMs")) o.delay_ms = static_cast<int>(req_int(in, "delayMs", 0, kMaxHoldMs));
      if (in.contains("hang")) o.hang = req_bool(in, "hang");
      if (in.contains("stallAfterBytes")) {
        o.stall_after_bytes = static_cast<std::size_t>(req_int(in, "stallAfterBytes", 0, 1 << 20));
      }
      if (in.contains("times")) o.times = static_cast<int>(req_int(in, "times", 0, 1000000));
      if (in.contains("skip")) o.skip = static_cast<int>(req_int(in, "skip", 0, 1000000));
      service.add_override(std::move(o));
      return json_reply(Json::object());
    }
    if (path == "/__test/routes" && req.method == "DELETE") {
      service.clear_overrides();
      return json_reply(Json::object());
    }
    if (path == "/__test/requests" && req.method == "GET") {
      Json list = Json::array();
      for (const LoggedRequest& r : service.requests()) {
        list.push_back(Json{{"method", r.method},
                            {"path", r.path},
                            {"query", r.query},
                            {"headers", r.headers},
                            {"body", r.body},
                            {"atMs", r.at_ms}});
      }
      return json_reply(Json{{"requests", list}});
    }
    if (path == "/__test/requests" && req.method == "DELETE") {
      service.clear_requests();
      return json_reply(Json::object());
    }
    if (path == "/__test/rooms" && req.method == "POST") {
      Json in = body();
      if (in.contains("sessionSeconds")) {
        // Null removes the override, while a missing field leaves it unchanged. Seconds become
        // milliseconds here: 90 sets 90,000.
        if (in["sessionSeconds"].is_null()) service.set_room_session_ms(std::nullopt);
        else service.set_room_session_ms(req_int(in, "sessionSeconds", 1, 779LL * 60) * 1000);
      }
      if (in.contains("lobbySeconds")) service.set_lobby_ttl_ms(req_int(in, "lobbySeconds", 1, 7LL * 86400) * 1000);
      return json_reply(Json::object());
    }
    if (path == "/__test/clock" && req.method == "POST") {
      Json in = body();
      // Shifts add up: 60,000 sent twice moves the clock two minutes ahead. One request may move
      // it by up to 365 days either way.
      service.shift_clock_ms(req_int(in, "shiftMs", -86400000LL * 365, 86400000LL * 365));
      return json_reply(Json{{"nowMs", svc.now()}});
    }
    if (path == "/__test/mail" && req.method == "GET") {
      auto q = parse_query(req.target.find('?') == std::string::npos ? "" : req.target.substr(req.target.find('?') + 1));
      // The kind defaults to verify-email. If no mail matches, the code in the reply is null and
      // the request does not fail.
      auto code = service.latest_mail_code(q["email"], q.contains("kind") ? q["kind"] : "verify-email");
      return json_reply(Json{{"code", code ? Json(*code) : Json(nullptr)}});
    }
    return error_reply(404, "Not found.", "NOT_FOUND");
  } catch (const ApiError& e) {
    return error_reply(e.status, e.message, e.code);
  }
}

// Serves /api and /__test; false for any other path.
bool dispatch(Service& service, Service::Impl& svc, const httplib::Request& req, httplib::Response& res) {
  Service* self = &service;

    const std::string& target = req.target;
    std::size_t qpos = target.find('?');
    std::string path = target.substr(0, qpos);
    std::string query = qpos == std::string::npos ? std::string() : target.substr(qpos + 1);

    if (path.starts_with("/__test/")) {
      // Returning false makes the handler answer as it does for any unknown path, so a service
      // without test control does not reveal these.
      if (!svc.options.test_control) return false;
      send(res, test_control(*self, svc, req, path));
      return true;
    }
    if (path != "/api" && !path.starts_with("/api/")) return false;

    // The request log and scripted faults exist for tests: without them a request takes no lock
    // here and copies nothing.
    // A request put aside and taken up again was logged, and met its scripted faults, on its
    // first turn.
    const bool resumed = Front::held() != nullptr;
    std::optional<LoggedRequest> entry;
    if (svc.options.test_control && !resumed) {
      // The entry is prepared before control_mutex is taken, so the lock covers just the push.
      // Header names are lower-cased so that tests can look them up by one spelling; a repeated
      // header keeps the last value read.
      entry = LoggedRequest{req.method, path, query, {}, redact_body(req.body), svc.now()};
      for (const auto& [name, value] : req.headers) {
        std::string lower = name;
        std::ranges::transform(lower, lower.begin(),
                               [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        // httplib keeps the connection's addresses and ports among the headers under the four
        // names below. The client did not send them, so they stay out of the log.
        if (lower == "authorization") {
          entry->headers[lower] = value.starts_with("Bearer ") ? "Bearer <redacted>" : "<redacted>";
        } else if (lower != "remote_addr" && lower != "remote_port" && lower != "local_addr" &&
                   lower != "local_port") {
          entry->headers[lower] = value;
        }
      }
    }

    std::optional<RouteOverride> scripted;
    // add_override() also works without test control, so the count is checked on its own. Reading
    // it needs no lock, which spares the mutex while nothing is scripted.
    if (entry || (!resumed && svc.scripted_count.load() > 0)) {
      std::lock_guard lock(svc.control_mutex);
      if (entry) {
        svc.log.push_back(std::move(*entry));
        while (svc.log.size() > kLogLimit) svc.log.pop_front();
      }
      // The first override that matches decides, even if it just uses up a skip; later ones are
      // not tried. With skip 1 and times 2 the first request passes through, the second and third
      // are scripted, and the override is then removed.
      for (auto it = svc.overrides.begin(); it != svc.overrides.end(); ++it) {
        if ((it->method == "*" || it->method == req.method) && path_matches(it->path, path)) {
          if (it->skip > 0) {
            --it->skip;
            break;
          }
          // A copy, because the entry may be erased just below and the lock is gone by the time it
          // is used. A times of 0 is not counted down, so such an override stays until the
          // overrides are cleared.
          scripted = *it;
          if (it->times > 0 && --it->times == 0) {
            svc.overrides.erase(it);
            svc.scripted_count = svc.overrides.size();
          }
          break;
        }
      }
    }
    if (scripted) {
      // hold() gives false when the service is stopping, and the request then ends here. Clearing
      // the overrides cuts the delay short, but the request still goes on.
      if (scripted->delay_ms > 0 && !svc.hold(scripted->delay_ms)) return true;
      if (scripted->hang) {
        svc.hold(-1);
        // Released: nothing is answered; the connection closes without a reply.
        res.status = 500;
        res.set_header("Connection", "close");
        res.set_content("", "text/plain");
        return true;
      }
      if (scripted->stall_after_bytes) {
        // The provider runs after dispatch() has returned, when scripted no longer exists, so the
        // lambda keeps its own copy of the body.
        std::string body = scripted->body;
        std::size_t first = std::min(*scripted->stall_after_bytes, body.size());
        res.status = scripted->status.value_or(200);
        // The whole length is announced but just the first part is written. With a body of 100
        // bytes and a stall after 10, the client waits for 90 bytes that do not come.
        res.set_content_provider(body.size(), scripted->content_type,
                                 [&svc, body, first](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                   // httplib calls again with the offset moved on. While it is
                                   // below first, the rest of the opening part is written; the
                                   // call after that holds.
                                   if (offset < first) {
                                     sink.write(body.data() + offset, first - offset);
                                     return true;
                                   }
                                   svc.hold(-1);
                                   return false;  // never finishes: the connection is dropped
                                 });
        return true;
      }
      if (scripted->status) {
        res.status = *scripted->status;
        // Just a 204 with an empty body goes without content; other statuses get the content type
        // even when their body is empty.
        if (!scripted->body.empty() || *scripted->status != 204) res.set_content(scripted->body, scripted->content_type);
        return true;
      }
    }

    // A bad percent escape, as in /api/%zz, fails before any route is looked up, so it gives 400
    // and not 404.
    auto segments = api_segments(path);
    Reply reply = segments ? route(svc, req, *segments, query)
                           : error_reply(400, "The path is not valid.", "INVALID_PATH");
    send(res, reply);
    // A request that the front is holding prints nothing on this turn, as the reply at hand is not
    // its final one.
    if (svc.options.log_requests && !Front::holding()) {
      std::fprintf(stderr, "kelvane-cloud: %s %s %d\n", req.method.c_str(), path.c_str(), reply.status);
    }
    return true;
  }

}  // namespace

std::int64_t Service::Impl::now() const {
  // The shift is added to the injected clock as well as to the system one, so shift_clock_ms()
  // works with either. Token expiry, last-seen times and log entries follow this clock; hold()
  // waits in real time.
  return (options.clock ? options.clock() : system_ms()) + clock_shift.load();
}

std::optional<std::int64_t> Service::Impl::session_override() {
  // settings_mutex pairs this read with set_room_session_ms(), which may run on another thread
  // while requests are served.
  std::lock_guard lock(settings_mutex);
  return room_session_ms;
}

bool Service::Impl::hold(std::int64_t ms) {
  std::unique_lock lock(control_mutex);
  // The generation is noted under the lock, so a clear_overrides() that came earlier does not
  // release this wait, while a later one does. The predicate also covers wake-ups without a cause.
  std::uint64_t generation = release_generation;
  auto done = [&] { return stopping || release_generation != generation; };
  // A negative time means until released, but with kMaxHoldMs as the limit, so a forgotten hang
  // does not keep a worker for good.
  if (ms < 0) ms = kMaxHoldMs;
  released.wait_for(lock, std::chrono::milliseconds(ms), done);
  // Timeout and release both give true; a caller that must tell them apart cannot do so from this
  // value.
  return !stopping;
}

void Service::Impl::send_mail(const std::string& to, const std::string& kind, const std::string& code,
                              std::int64_t ttl_ms) {
  // Rounded down to whole minutes: 900,000 ms reads as 15 minutes, and 90,000 ms as 1.
  std::int64_t minutes = ttl_ms / 60000;
  // Any kind other than verify-email gets the password reset wording, here and in the text below,
  // so a new kind needs its own branch in both places.
  std::string subject = kind == "verify-email" ? "Verify your Kelvane email address" : "Reset your Kelvane password";
  std::string text = kind == "verify-email"
                         ? "Your verification code is " + code + ". It expires in " + std::to_string(minutes) + " minutes."
                         : "Your password reset code is " + code + ". It expires in " + std::to_string(minutes) +
                               " minutes. If you did not ask for it, ignore this mail.";
  OJson line{{"at", iso_time(now())}, {"to", to}, {"kind", kind}, {"subject", subject}, {"code", code}, {"text", text}};
  // Mail is one JSON line per message, which latest_mail_code() reads back. A failed append is
  // reported on stderr and does not fail the request that sent the mail.
  if (auto r = append_line(mail_log, line.dump()); !r) {
    std::fprintf(stderr, "kelvane-cloud: %s\n", r.error().c_str());
  }
}

Service::Service(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Harmless after an explicit stop(): the second call finds no server and returns.
Service::~Service() { stop(); }

std::expected<std::unique_ptr<Service>, std::string> Service::start(Options options) {
  // This comes before anything that hashes or draws random bytes. sodium_init gives 1 when it has
  // run already, so only a negative result is a failure and a second service in the process can
  // start.
  if (sodium_init() < 0) return std::unexpected("libsodium cannot start");
  if (options.state_dir.empty()) return std::unexpected("no state folder given");
  if (auto made = make_private_dir(options.state_dir); !made) return std::unexpected(made.error());
  auto tls = ensure_tls(options.state_dir);
  if (!tls) return std::unexpected(tls.error());
  auto store = Store::open(options.state_dir / "cloud.db", 64, options.store_max_bytes);
  if (!store) return std::unexpected(store.error());

  auto impl = std::make_unique<Impl>();
  // options is moved from here on, so the lines below read impl->options. The folder, certificates
  // and store were set up above while it was still whole.
  impl->options = std::move(options);
  impl->store = std::move(*store);
  impl->mail_log = impl->options.state_dir / "mail.log";
  impl->ca_certificate = tls->ca_certificate;
  impl->lobby_ttl_ms = impl->options.lobby_ttl_ms;
  impl->guards = std::make_unique<Guards>(impl->options.limits);
  try {
    auto lease = impl->store->read();
    // SUM over no rows is NULL, which COALESCE turns into 0. The cast to BLOB makes length count
    // bytes and not characters.
    Stmt st(impl->store->raw(), "SELECT COALESCE(SUM(length(CAST(record AS BLOB))), 0) FROM funnel_runs");
    st.step();
    impl->funnel_bytes = st.col_int(0);
  } catch (const StoreError& e) {
    return std::unexpected(std::string("cannot read the store: ") + e.what());
  }
  impl->server = std::make_unique<ServerBox>();
  // The policy lambda outlives this function, so it holds a plain pointer to the Impl. Moving the
  // unique_ptr into the Service below changes the owner but not the address, so the pointer stays
  // good.
  Impl* inner = impl.get();
  impl->server->server = std::make_unique<Front>(FrontLimits{
      .workers = impl->options.workers,
      .max_connections = impl->options.max_connections,
      .max_connections_per_client = impl->options.max_connections_per_client,
      .handshake_timeout_ms = impl->options.handshake_timeout_ms,
      .request_timeout_ms = impl->options.request_timeout_ms,
      .idle_timeout_ms = impl->options.idle_timeout_ms,
      .file_send_buffer = impl->options.file_send_buffer_bytes,
      .file_min_bytes_per_s = impl->options.file_min_bytes_per_s,
      .handshakes_per_s = impl->options.handshakes_per_s,
      .handshake_burst = impl->options.handshake_burst,
      .handshakes_in_flight = impl->options.handshakes_in_flight,
      .policy = [inner](std::string_view method, std::string_view target) {
        return request_policy(*inner, method, target);
      }});
  auto& srv = *impl->server->server;
  if (auto loaded = srv.load_certificate(tls->server_certificate, tls->server_key); !loaded) {
    return std::unexpected(loaded.error());
  }

  std::unique_ptr<Service> service(new Service(std::move(impl)));
  // impl is empty after the move above; the rest of the setup goes through this reference, and the
  // handlers capture it.
  Impl& svc = *service->impl_;
  Service* self = service.get();

  // The Keep-Alive header the replies carry.
  srv.set_keep_alive_max_count(1000000);
  // The header counts in whole seconds, and a timeout below one second would round to 0, so 1 is
  // the least: 500 ms gives 1, and 30,000 ms gives 30.
  srv.set_keep_alive_timeout(std::max<std::int64_t>(1, svc.options.idle_timeout_ms / 1000));
  // The front has bounded every body already; this only backs it up.
  srv.set_payload_max_length(kTestControlBodyCap);

  // One handler for every method and path: httplib has read the body by then, and the path is
  // split from the raw request target so that an encoded "/" stays inside its segment.
  auto handle = [self, &svc](const httplib::Request& req, httplib::Response& res) {
    if (!dispatch(*self, svc, req, res)) {
      res.status = 404;
      res.set_content(Json{{"error", "Not found."}, {"code", "NOT_FOUND"}}.dump(), "application/json");
    }
  };
  constexpr const char* kAnyPath = "[\\s\\S]*";
  srv.Get(kAnyPath, handle);
  srv.Post(kAnyPath, handle);
  srv.Put(kAnyPath, handle);
  srv.Patch(kAnyPath, handle);
  srv.Delete(kAnyPath, handle);
  srv.Options(kAnyPath, handle);

  // Whatever no route answered (unknown paths outside /api, missing sound files) still gets
  // the JSON error body every client reads.
  srv.set_error_handler(httplib::Server::HandlerWithResponse([](const httplib::Request&, httplib::Response& res) {
    // A reply that already has a body, such as an error from route() with its own code, is left as
    // it is.
    if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
    std::string code = res.status == 404 ? "NOT_FOUND" : "HTTP_" + std::to_string(res.status);
    res.set_content(Json{{"error", res.status == 404 ? "Not found." : "Request failed."}, {"code", code}}.dump(),
                    "application/json");
    return httplib::Server::HandlerResponse::Handled;
  }));

  if (svc.options.sounds_dir) {
    // Under the test control sound requests are logged too (no body, no headers kept), so a test
    // can see what was asked.
    srv.set_pre_routing_handler([&svc](const httplib::Request& req, httplib::Response& res) {
      const std::string path = req.target.substr(0, req.target.find('?'));
      // Unhandled sends the request on to the normal handlers. Sound paths are answered here,
      // before dispatch() sees them, so scripted overrides do not apply to them.
      if (!path.starts_with("/Sounds/")) return httplib::Server::HandlerResponse::Unhandled;
      if (svc.options.test_control) {
        std::lock_guard lock(svc.control_mutex);
        svc.log.push_back(LoggedRequest{req.method, path, {}, {}, {}, svc.now()});
        while (svc.log.size() > kLogLimit) svc.log.pop_front();
      }
      serve_sound(*svc.options.sounds_dir, req, res);
      return httplib::Server::HandlerResponse::Handled;
    });
    // Checked before the port is bound, so a wrong folder makes start fail and not each sound
    // request later.
    if (!fs::is_directory(*svc.options.sounds_dir)) {
      return std::unexpected("cannot serve sounds from " + svc.options.sounds_dir->string());
    }
  }

  auto port = srv.bind(svc.options.port);
  if (!port) return std::unexpected(port.error());
  // Stored before start() lets requests in, because feed() puts the port into the URLs it hands
  // out.
  svc.port = *port;
  srv.start();
  return service;
}

void Service::stop() {
  if (!impl_ || !impl_->server) return;
  {
    std::lock_guard lock(impl_->control_mutex);
    // Set under the mutex so that a thread in hold() cannot test the flag, miss the change and
    // then sleep through the notification.
    impl_->stopping = true;
  }
  impl_->released.notify_all();
  // The held requests were woken first, so a scripted hang does not sit out its ten minutes while
  // the front shuts down.
  impl_->server->server->shutdown();
  // The empty pointer makes a later stop() return at once. impl_ itself stays, so port(),
  // mail_log() and requests() still work on a stopped service.
  impl_->server.reset();
}

int Service::port() const { return impl_->port; }
std::string Service::origin() const { return "https://127.0.0.1:" + std::to_string(impl_->port); }
std::string Service::base_url() const { return origin() + "/api"; }
fs::path Service::ca_certificate() const { return impl_->ca_certificate; }
fs::path Service::mail_log() const { return impl_->mail_log; }

void Service::add_override(RouteOverride override) {
  std::lock_guard lock(impl_->control_mutex);
  // Added at the end, and dispatch() takes the first match, so an older override for the same path
  // goes first until it is used up.
  impl_->overrides.push_back(std::move(override));
  impl_->scripted_count = impl_->overrides.size();
}

void Service::clear_overrides() {
  {
    std::lock_guard lock(impl_->control_mutex);
    impl_->overrides.clear();
    impl_->scripted_count = 0;
    // A new generation releases the requests held right now. Emptying the list alone would not,
    // since each of them works from its own copy of the override.
    ++impl_->release_generation;
  }
  impl_->released.notify_all();
}

std::vector<LoggedRequest> Service::requests() const {
  std::lock_guard lock(impl_->control_mutex);
  // A copy made under the lock, so the caller can walk through it while new requests are being
  // logged.
  return {impl_->log.begin(), impl_->log.end()};
}

void Service::clear_requests() {
  std::lock_guard lock(impl_->control_mutex);
  impl_->log.clear();
}

void Service::set_room_session_ms(std::optional<std::int64_t> ms) {
  std::lock_guard lock(impl_->settings_mutex);
  impl_->room_session_ms = ms;
}

void Service::set_lobby_ttl_ms(std::int64_t ms) { impl_->lobby_ttl_ms = ms; }

void Service::shift_clock_ms(std::int64_t delta) { impl_->clock_shift += delta; }

std::optional<std::string> Service::latest_mail_code(const std::string& email, const std::string& kind) const {
  FILE* f = std::fopen(impl_->mail_log.c_str(), "re");
  if (!f) return std::nullopt;
  std::optional<std::string> code;
  // The address is trimmed and lower-cased before the comparison, so the match depends on
  // send_mail() having been given the normalised form.
  std::string wanted = normalise_email(email);
  char buf[4096];
  while (std::fgets(buf, sizeof buf, f)) {
    auto line = json::parse_strict(std::string_view(buf).substr(0, std::string_view(buf).find('\n')));
    if (line && line->is_object() && line->value("to", "") == wanted && line->value("kind", "") == kind) {
      // No break here: the file is in the order of writing, so the last match is the newest code.
      code = line->value("code", "");
    }
  }
  std::fclose(f);
  return code;
}

// --- helpers shared by the routes ---

std::optional<std::string> Ctx::header(const char* name) const {
  // An absent header gives nothing and an empty one gives an empty string, a difference
  // get_header_value() alone does not show.
  if (!req.has_header(name)) return std::nullopt;
  return req.get_header_value(name);
}

Json Ctx::body_object() const {
  auto parsed = json::parse_strict(req.body);
  if (!parsed) fail(400, "The request body is not valid JSON.", "INVALID_REQUEST");
  if (!parsed->is_object()) fail(400, "The request body must be a JSON object.", "INVALID_REQUEST");
  // Parsed afresh on each call, so the result belongs to the caller and may be moved from.
  return std::move(*parsed);
}

// The cap on a generated reply is checked where the reply is made, which every route does before
// its transaction commits: a reply too large to send fails the request and rolls its writes back.
static Reply capped_reply(std::string text, int status) {
  if (text.size() > kReplyCap) {
    std::fprintf(stderr, "kelvane-cloud: a reply of %zu bytes was not sent\n", text.size());
    throw ApiError{500, "The reply is too large to send.", "REPLY_TOO_LARGE"};
  }
  return Reply{status, std::move(text)};
}
Reply json_reply(const Json& body, int status) { return capped_reply(body.dump(), status); }
Reply json_reply(const OJson& body, int status) { return capped_reply(body.dump(), status); }

// Does not return. The helpers below depend on that: they use an iterator right after a check that
// calls bad_request() when it is not valid.
void fail(int status, std::string message, std::string code) { throw ApiError{status, std::move(message), std::move(code)}; }

void bad_request(std::string message) { fail(400, std::move(message), "INVALID_REQUEST"); }

void too_many(std::string message, std::int64_t wait_ms) {
  // The wait travels in the exception as seconds, and route() turns it into the Retry-After
  // header.
  throw ApiError{429, std::move(message), "TOO_MANY_REQUESTS", retry_after_seconds(wait_ms)};
}

std::string client_of(const Ctx& c) {
  const auto& key = c.svc.options.client_key;
  // A function set in the options decides how addresses are grouped into clients; without one the
  // shared client_key() does.
  return key ? key(c.req.remote_addr) : client_key(c.req.remote_addr);
}

std::string random_hex_id() {
  unsigned char bytes[12];
  randombytes_buf(bytes, sizeof bytes);
  // Twelve bytes give 24 hex digits, and the 25th place is for the NUL.
  char hex[25];
  sodium_bin2hex(hex, sizeof hex, bytes, sizeof bytes);
  return hex;
}

std::string random_token_part(std::size_t n) {
  std::vector<unsigned char> bytes(n);
  randombytes_buf(bytes.data(), n);
  std::string out(sodium_base64_ENCODED_LEN(n, sodium_base64_VARIANT_URLSAFE_NO_PADDING), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes.data(), n, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  // The buffer had room for the NUL, which is cut off here. 32 random bytes give 43 characters,
  // which can go into a URL without escaping.
  out.resize(std::strlen(out.c_str()));
  return out;
}

std::string hash_token(std::string_view token) {
  unsigned char digest[32];
  // An unkeyed 32-byte hash: the same token gives the same 64 hex digits each time, which is what
  // lets authenticate() look it up.
  crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(token.data()), token.size(),
                     nullptr, 0);
  char hex[65];
  sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
  return hex;
}

Json opt_json(const std::optional<std::string>& s) { return s ? Json(*s) : Json(nullptr); }

std::string iso_time(std::int64_t ms) {
  // Rounds down for times before 1970 too, so the milliseconds stay between 0 and 999. For -1 the
  // seconds are -1 and the milliseconds 999, which gives 1969-12-31T23:59:59.999Z.
  std::int64_t secs = ms >= 0 ? ms / 1000 : (ms - 999) / 1000;
  int millis = static_cast<int>(ms - secs * 1000);
  time_t t = static_cast<time_t>(secs);
  struct tm tm {};
  gmtime_r(&t, &tm);
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, millis);
  return buf;
}

std::optional<std::int64_t> parse_rfc3339(std::string_view s) {
  auto digits = [&](std::size_t pos, std::size_t n) -> std::optional<int> {
    // The length is checked here, so the fixed positions below can be read from a text of any
    // size: a short one fails and is not read past its end.
    if (pos + n > s.size()) return std::nullopt;
    int v = 0;
    for (std::size_t i = pos; i < pos + n; ++i) {
      if (s[i] < '0' || s[i] > '9') return std::nullopt;
      v = v * 10 + (s[i] - '0');
    }
    return v;
  };
  auto year = digits(0, 4), month = digits(5, 2), day = digits(8, 2), hour = digits(11, 2), minute = digits(14, 2),
       second = digits(17, 2);
  if (!year || !month || !day || !hour || !minute || !second || s.size() < 20 || s[4] != '-' || s[7] != '-' ||
      (s[10] != 'T' && s[10] != 't') || s[13] != ':' || s[16] != ':') {
    return std::nullopt;
  }
  // Second 60 is let through for leap seconds; timegm() later carries it over, so 23:59:60 becomes
  // 00:00:00 of the next day.
  if (*month < 1 || *month > 12 || *day < 1 || *day > 31 || *hour > 23 || *minute > 59 || *second > 60) {
    return std::nullopt;
  }
  std::size_t pos = 19;
  int millis = 0;
  if (pos < s.size() && s[pos] == '.') {
    std::size_t start = ++pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits after the third are read but dropped, so .123456 gives 123. This also keeps a long
      // fraction from overflowing the int.
      if (pos - start < 3) millis = millis * 10 + (s[pos] - '0');
      ++pos;
    }
    if (pos == start) return std::nullopt;
    // Short fractions are filled up to three digits: .5 is read as 5 and becomes 500.
    for (std::size_t k = pos - start; k < 3; ++k) millis *= 10;
  }
  std::int64_t offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    auto oh = digits(pos + 1, 2), om = digits(pos + 4, 2);
    // The offset must end the text. That length check comes before s[pos + 3] is read, which keeps
    // the index in range.
    if (!oh || !om || pos + 6 != s.size() || s[pos + 3] != ':' || *oh > 23 || *om > 59) return std::nullopt;
    offset = (s[pos] == '+' ? 1 : -1) * (*oh * 3600 + *om * 60);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  struct tm tm {};
  tm.tm_year = *year - 1900;
  tm.tm_mon = *month - 1;
  tm.tm_mday = *day;
  tm.tm_hour = *hour;
  tm.tm_min = *minute;
  tm.tm_sec = *second;
  // The fields are local time, so the offset is taken away to reach UTC: 12:00:00+02:00 has an
  // offset of 7,200 seconds and becomes 10:00:00Z.
  std::int64_t secs = static_cast<std::int64_t>(timegm(&tm)) - offset;
  return secs * 1000 + millis;
}

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    // The lead byte's top bits give the length of the sequence. A continuation byte in this place,
    // or a byte from 0xF8 up, gives 0 and fails.
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    std::uint32_t cp = n == 1 ? c : n == 2 ? (c & 0x1f) : n == 3 ? (c & 0x0f) : (c & 0x07);
    for (std::size_t k = 1; k < n; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc >> 6) != 2) return false;
      cp = (cp << 6) | (cc & 0x3f);
    }
    // Rejects a character written with more bytes than it needs, a value above U+10FFFF and the
    // surrogates. C0 AF decodes to 0x2F, which fits in one byte, so it fails; ED A0 80 decodes to
    // U+D800 and fails as well.
    if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10ffff)) ||
        (cp >= 0xd800 && cp <= 0xdfff)) {
      return false;
    }
    i += n;
  }
  return true;
}

std::size_t scalar_count(std::string_view s) {
  std::size_t n = 0;
  for (char c : s) {
    // Continuation bytes have 10 as their top bits and are skipped, so each character counts once:
    // é takes two bytes and counts as 1. The text is not validated here.
    if ((static_cast<unsigned char>(c) & 0xc0) != 0x80) ++n;
  }
  return n;
}

std::string trim_ws(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return std::string(s);
}

std::string normalise_email(std::string_view email) {
  std::string out = trim_ws(email);
  for (char& c : out) {
    // Just the ASCII letters change, whatever the locale, so an address gives the same key on
    // every machine. Other bytes are left alone.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string req_string(const Json& body, const char* key, std::size_t max_scalars, bool allow_empty) {
  auto it = body.find(key);
  if (it == body.end() || !it->is_string()) bad_request(std::string(key) + " must be a string");
  const std::string& s = it->get_ref<const std::string&>();
  if (!allow_empty && s.empty()) bad_request(std::string(key) + " must not be empty");
  // The limit is in Unicode characters, not bytes, so a text at the limit may take up to four
  // times as many bytes.
  if (scalar_count(s) > max_scalars) {
    bad_request(std::string(key) + " must be at most " + std::to_string(max_scalars) + " characters");
  }
  return s;
}

std::optional<std::string> opt_string(const Json& body, const char* key, std::size_t max_scalars) {
  auto it = body.find(key);
  // Null and a missing key mean the same. An empty string is a value of its own and is let
  // through, as the allow_empty argument below shows.
  if (it == body.end() || it->is_null()) return std::nullopt;
  return req_string(body, key, max_scalars, true);
}

bool req_bool(const Json& body, const char* key) {
  auto it = body.find(key);
  if (it == body.end() || !it->is_boolean()) bad_request(std::string(key) + " must be true or false");
  return it->get<bool>();
}

std::int64_t req_int(const Json& body, const char* key, std::int64_t lo, std::int64_t hi) {
  auto it = body.find(key);
  // A number written with a fraction is refused even when it is whole: 1.0 is parsed as floating
  // point and fails here.
  if (it == body.end() || !(it->is_number_integer() || it->is_number_unsigned())) {
    bad_request(std::string(key) + " must be a whole number");
  }
  // Large unsigned values are checked before the conversion to a signed type. 18446744073709551615
  // would turn into -1, which a range starting at -1, such as that of maxDevices, would accept.
  if (it->is_number_unsigned() && it->get<std::uint64_t>() > static_cast<std::uint64_t>(hi)) {
    bad_request(std::string(key) + " must be between " + std::to_string(lo) + " and " + std::to_string(hi));
  }
  std::int64_t v = it->get<std::int64_t>();
  if (v < lo || v > hi) {
    bad_request(std::string(key) + " must be between " + std::to_string(lo) + " and " + std::to_string(hi));
  }
  return v;
}

}  // namespace kelvane_cloud
