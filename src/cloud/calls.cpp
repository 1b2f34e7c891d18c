/*
 * Forwards the page's feedback, onboarding, funnel and session-end requests to the cloud service.
 * The feedback commands and the session end load the stored token, send through the request
 * functions of the client and pass a final failure to map_api_err. Onboarding and the funnel call
 * the client's `send` directly, because they judge the raw status themselves. No state is kept
 * between calls; what can change during a request is the stored token, so onboarding and the
 * session end compare it again before they act on an answer.
 */
#include "cloud/calls.h"

#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "cloud/client.h"
#include "cloud/device.h"
#include "cloud/devices.h"
#include "cloud/session.h"
#include "cloud/text.h"
#include "shell/app.h"
#include "store/log.h"

namespace cloud {

namespace {

constexpr std::string_view kTarget = "kelvane_lib::cloud";
// Counted in Unicode scalar values rather than bytes, so the cut never falls inside a multi-byte
// character.
constexpr std::size_t kMaxReasonScalars = 500;
// Used when an age refusal carries no usable `minimumAge`.
constexpr std::uint32_t kDefaultMinAge = 16;

// Gives the feedback commands one shared refusal text, returned before any request is built.
std::expected<std::string, std::string> token_or_refuse() {
  if (auto token = load_token()) return std::move(*token);
  return std::unexpected(std::string("not_authenticated"));
}

// The id is percent-encoded before it is inserted, so it cannot add path levels: id "a/b" with
// action "vote" gives "/feedback/a%2Fb/vote". The action is inserted as it stands and must be a
// literal.
std::string feedback_item_path(std::string_view id, std::string_view action) {
  return fmt::format("/feedback/{}/{}", path_segment(id), action);
}

// `permanent` tells the page whether the refusal is final; a passing condition such as a 503 is
// reported with false.
json::Ordered error_outcome(std::string message, bool permanent) {
  json::Ordered o = json::Ordered::object();
  o["kind"] = "error";
  o["message"] = std::move(message);
  o["permanent"] = permanent;
  return o;
}

// Reads the stored token anew, and a missing token counts as a change. It takes no lock itself, so
// the answer holds beyond the call only while the caller owns the session mutex.
bool still_signed_in_with(const std::string& token) {
  auto now = load_token();
  return now && *now == token;
}

}  // namespace

std::string feedback_list_path(std::string_view sort) {
  return sort == "new" ? "/feedback?sort=new" : "/feedback?sort=top";
}

// Trimming comes first so that leading white space does not use up the 500 scalars.
std::string feedback_reason(std::string_view reason) {
  return std::string(text::first_scalars(text::trim_white_space(reason), kMaxReasonScalars));
}

// One second after the start of 1970 gives "desk-1000000000".
std::string client_request_id(std::chrono::system_clock::time_point now) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  return fmt::format("desk-{}", ns < 0 ? 0 : ns);
}

// The reply is handed on as parsed, with no check of its shape.
std::expected<json::Value, std::string> feedback_list(const shell::AppHandle& app, std::string_view sort) {
  auto token = token_or_refuse();
  if (!token) return std::unexpected(std::move(token.error()));
  auto reply = get_auth(feedback_list_path(sort), *token);
  if (!reply) return std::unexpected(map_api_err(app, std::move(reply.error())));
  return std::move(*reply);
}

// The vote has nothing to say beyond its path, so the body is an empty JSON object.
std::expected<json::Value, std::string> feedback_vote(const shell::AppHandle& app, std::string_view id) {
  auto token = token_or_refuse();
  if (!token) return std::unexpected(std::move(token.error()));
  auto reply = post_auth_json(feedback_item_path(id, "vote"), *token, json::Value::object());
  if (!reply) return std::unexpected(map_api_err(app, std::move(reply.error())));
  return std::move(*reply);
}

// Uses the same path as the vote; only the DELETE method differs.
std::expected<void, std::string> feedback_unvote(const shell::AppHandle& app, std::string_view id) {
  auto token = token_or_refuse();
  if (!token) return std::unexpected(std::move(token.error()));
  auto r = delete_auth(feedback_item_path(id, "vote"), *token);
  if (!r) return std::unexpected(map_api_err(app, std::move(r.error())));
  return {};
}

// Goes through `post_auth`, so the body of an accepted report is not waited for.
std::expected<void, std::string> feedback_report(const shell::AppHandle& app, std::string_view id,
                                                 std::string_view reason) {
  auto token = token_or_refuse();
  if (!token) return std::unexpected(std::move(token.error()));
  json::Value body = json::Value::object();
  body["reason"] = feedback_reason(reason);
  auto r = post_auth(feedback_item_path(id, "report"), *token, body);
  if (!r) return std::unexpected(map_api_err(app, std::move(r.error())));
  return {};
}

std::expected<void, std::string> feedback_submit(const shell::AppHandle& app, std::string_view title,
                                                 std::string_view body_text) {
  auto token = token_or_refuse();
  if (!token) return std::unexpected(std::move(token.error()));
  json::Value body = json::Value::object();
  body["title"] = std::string(title);
  body["body"] = std::string(body_text);
  // A fresh id is made for each call, so submitting the same text twice normally sends two
  // different ids.
  body["clientRequestId"] = client_request_id();
  // The parsed answer is dropped, but it is still read: a 2xx reply that is not JSON comes back as
  // an error.
  auto reply = post_auth_json("/feedback", *token, body);
  if (!reply) return std::unexpected(map_api_err(app, std::move(reply.error())));
  return {};
}

std::expected<json::Ordered, std::string> onboarding_submit(const shell::AppHandle& app, json::Value body) {
  auto token = load_token();
  if (!token) return error_outcome("not_authenticated", false);
  const std::string device_id = ensure_device_id(app);
  // The page's own `deviceId` and `platform` are overwritten here. A body that is not an object is
  // sent unchanged.
  if (body.is_object()) {
    body["deviceId"] = device_id;
    body["platform"] = "macos";
  }
  const Headers headers{{"Authorization", "Bearer " + *token}, {"X-Kelvane-Device-Id", device_id}};
  auto reply = client()->send("POST", "/onboarding", headers, json::dump_compact(body), Client::BodyMode::read);
  // An error from `send` means there is no usable HTTP answer at all; every status the service
  // returns is handled further down.
  if (!reply) {
    klog::debug(kTarget, "onboarding submit could not reach the server: {}", klog::quoted(reply.error().message));
    json::Ordered o = json::Ordered::object();
    o["kind"] = "offline";
    return o;
  }
  if (reply->status >= 200 && reply->status <= 299) {
    auto doc = json::parse_strict(reply->body);
    if (!doc) return std::unexpected(std::move(doc.error()));
    json::Ordered o = json::Ordered::object();
    o["kind"] = "ok";
    // Stays null when the answer is not an object or has no `onboarding` key, so the page can rely
    // on `record` being there.
    o["record"] = nullptr;
    if (doc->is_object()) {
      if (auto it = doc->find("onboarding"); it != doc->end()) o["record"] = json::Ordered::parse(it->dump());
    }
    return o;
  }

  // A refusal that is not JSON becomes null here, which leaves the message at "HTTP 502", for
  // example, and the code unset.
  const json::Value doc = json::parse_strict(reply->body).value_or(json::Value(nullptr));
  std::optional<std::string> code;
  std::string message = fmt::format("HTTP {}", reply->status);
  if (doc.is_object()) {
    if (auto it = doc.find("code"); it != doc.end() && it->is_string()) code = it->get<std::string>();
    if (auto it = doc.find("error"); it != doc.end() && it->is_string()) message = it->get<std::string>();
  }
  // Tested before the status, so this code decides the outcome whatever error status came with it.
  // The code can only have been read from an object, which makes the `find` below valid.
  if (code == "AGE_BELOW_MINIMUM") {
    std::uint32_t min_age = kDefaultMinAge;
    // A negative, fractional or text value is ignored and leaves the default of 16; a plain 18
    // gives 18.
    if (auto it = doc.find("minimumAge"); it != doc.end() && it->is_number_unsigned())
      min_age = static_cast<std::uint32_t>(it->get<std::uint64_t>() & 0xFFFFFFFFu);
    json::Ordered o = json::Ordered::object();
    o["kind"] = "ageBelowMinimum";
    o["minAge"] = min_age;
    return o;
  }
  // Both parts are required: a 404 with another code says nothing about the account and falls
  // through to the general error at the end.
  const bool gone = reply->status == 404 && code == "ACCOUNT_NOT_FOUND";
  if (reply->status == 401 || gone) {
    // An answer about a token that is no longer the stored one never ends the newer session.
    std::lock_guard lock(session_mutex());
    // The comparison and the sign-out happen under the same lock, so no new sign-in can slip in
    // between them.
    if (still_signed_in_with(*token)) {
      if (gone) {
        sign_out_account_gone(app, "onboarding submit: account deleted");
      } else {
        sign_out_locally(app, "onboarding submit");
      }
    }
    return error_outcome("unauthorized", true);
  }
  // 400 and 404 are final for this body; other statuses, such as 429 or 500, are reported as not
  // permanent.
  return error_outcome(std::move(message), reply->status == 400 || reply->status == 404);
}

// The device facts read here replace whatever the page supplied under the same keys.
bool funnel_track(const shell::AppHandle& app, json::Value body) {
  if (body.is_object()) {
    body["platform"] = "macos";
    body["deviceId"] = ensure_device_id(app);
    body["deviceName"] = device::computer_name();
    body["appVersion"] = app.config().version;
    if (auto os = device::run("/usr/bin/sw_vers", {"-productVersion"})) {
      body["osVersion"] = *os;
    } else {
      // Without a version from the system, the page's own value is removed rather than passed on
      // as if it were measured.
      body.erase("osVersion");
    }
  }
  auto reply = client()->send("POST", "/funnel/track", {}, json::dump_compact(body), Client::BodyMode::discard_on_2xx);
  if (!reply) {
    klog::debug(kTarget, "funnel track could not reach the server: {}", klog::quoted(reply.error().message));
    return false;
  }
  // Both an unreachable service and a refusal end as false; only the first is logged here.
  return reply->status >= 200 && reply->status <= 299;
}

std::expected<void, std::string> focus_session_end(const shell::AppHandle& app, std::string_view session_id,
                                                   const SessionEndTimings& timings) {
  // Every attempt uses this one token, so a retry never ends the session under another user's
  // sign-in.
  auto call_token = load_token();
  if (!call_token) return {};
  const std::string device_id = ensure_device_id(app);
  json::Value body = json::Value::object();
  body["deviceId"] = device_id;
  body["sessionId"] = std::string(session_id);
  RequestOptions options;
  // Limits each attempt separately. With the defaults the whole call takes about 3 x 4 s plus 2 x
  // 1 s, or 14 s, at worst.
  options.bound = timings.bound;

  for (int attempt = 1;; ++attempt) {
    if (!still_signed_in_with(*call_token)) return {};
    const auto started = std::chrono::steady_clock::now();
    auto reply = post_auth_dev("/sessions/end", *call_token, device_id, body, options);
    // Checked before the reply is looked at, so a failure that belongs to a replaced token never
    // reaches map_api_err.
    if (!still_signed_in_with(*call_token)) return {};
    if (reply) return {};
    ApiErr err = std::move(reply.error());
    // The attempt's own bound fired (the client's whole-request limit is far longer).
    if (err.status == 0 && std::chrono::steady_clock::now() - started >= timings.bound)
      err = ApiErr{"session end timed out", std::nullopt, 0, std::nullopt};
    // Status 0 covers an unreachable service, a timeout and a 2xx reply that is not JSON. A 401 or
    // 404 is not retried and goes to map_api_err at once.
    const bool retry = err.status == 0 || err.status == 429 || err.status >= 500;
    // `attempt` starts at 1, so with three attempts the third failure is returned without another
    // pause.
    if (!retry || attempt >= timings.attempts) return std::unexpected(map_api_err(app, std::move(err)));
    if (timings.sleep) {
      timings.sleep(timings.pause);
    } else {
      std::this_thread::sleep_for(timings.pause);
    }
  }
}

}  // namespace cloud
