/*
 * Turns the page's invitation commands into calls to the cloud service. A send is decoded from an
 * object or a list through one field reader, built into a request body and posted; accept and
 * decline share one helper. Requests take the token first, then the device id, then make the call,
 * and pass a failure through map_api_err, which may end the session. The poll loop's fetch follows
 * the same path, while the page's pending list is answered from the loop's cache without a
 * request.
 */
#include "cloud/invites.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "cloud/devices.h"
#include "cloud/invite_poll.h"
#include "cloud/session.h"
#include "cloud/text.h"
#include "shell/app.h"
#include "store/db.h"

namespace cloud {

namespace {

using Decoded = std::expected<FocusInviteSendInput, std::string>;

std::string wrong(std::string_view key, std::string_view expected, const json::Value& found) {
  return fmt::format("{}: expected {}, found {}", key, expected, json::field::kind_name(found));
}

// The six values, each read by its own rule; `nullptr` stands for a missing key.
struct Fields {
  // Borrowed pointers into the decoded JSON value, valid only while it lives; read_fields copies
  // what it keeps. The decoder fills the members by position, so their order must stay that of the
  // list form.
  const json::Value* session_id;
  const json::Value* session_name;
  const json::Value* duration_seconds;
  const json::Value* ends_at;
  const json::Value* hard_lock;
  const json::Value* target_device_ids;
};

// Missing and null both succeed with an empty optional; only another kind is an error. An empty
// string counts as given and is sent on.
std::expected<std::optional<std::string>, std::string> optional_text(std::string_view key, const json::Value* v) {
  if (v == nullptr || v->is_null()) return std::optional<std::string>{};
  if (!v->is_string()) return std::unexpected(wrong(key, "a string or null", *v));
  return v->get<std::string>();
}

// Stops at the first bad field in this order, so an input with several faults reports only the
// earliest. In the list form no pointer is null, so a null session id there is a wrong kind, not a
// missing key.
Decoded read_fields(const Fields& f) {
  FocusInviteSendInput in;
  auto missing = [](std::string_view key) { return fmt::format("missing key {}", key); };

  if (f.session_id == nullptr) return std::unexpected(missing("session_id"));
  if (!f.session_id->is_string()) return std::unexpected(wrong("session_id", "a string", *f.session_id));
  in.session_id = f.session_id->get<std::string>();

  auto name = optional_text("session_name", f.session_name);
  if (!name) return std::unexpected(name.error());
  in.session_name = std::move(*name);

  // Only an unsigned integer in plain notation: nlohmann reads 1.0 and 1e3 as floating point.
  if (f.duration_seconds == nullptr) return std::unexpected(missing("duration_seconds"));
  const json::Value& d = *f.duration_seconds;
  // A non-negative number may be held as signed when the value was built in code rather than
  // parsed, so both storages pass. -5 and 60.0 are refused.
  const bool whole = d.is_number_unsigned() || (d.is_number_integer() && d.get<std::int64_t>() >= 0);
  if (!whole) return std::unexpected(wrong("duration_seconds", "an unsigned 32-bit integer", d));
  // Compared in 64 bits before narrowing: 4,294,967,296 would otherwise wrap to 0 and later be
  // clamped to a valid 60.
  if (d.get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max())
    return std::unexpected(std::string("duration_seconds: an unsigned 32-bit integer out of range"));
  in.duration_seconds = static_cast<std::uint32_t>(d.get<std::uint64_t>());

  auto ends = optional_text("ends_at", f.ends_at);
  if (!ends) return std::unexpected(ends.error());
  in.ends_at = std::move(*ends);

  if (f.hard_lock == nullptr) return std::unexpected(missing("hard_lock"));
  if (!f.hard_lock->is_boolean()) return std::unexpected(wrong("hard_lock", "a boolean", *f.hard_lock));
  in.hard_lock = f.hard_lock->get<bool>();

  if (f.target_device_ids == nullptr) return std::unexpected(missing("target_device_ids"));
  if (!f.target_device_ids->is_array())
    return std::unexpected(wrong("target_device_ids", "a sequence", *f.target_device_ids));
  for (std::size_t i = 0; i < f.target_device_ids->size(); ++i) {
    const json::Value& id = (*f.target_device_ids)[i];
    // One bad element fails the whole input, named by its zero-based index: a number in third
    // place is reported as target_device_ids[2].
    if (!id.is_string())
      return std::unexpected(wrong(fmt::format("target_device_ids[{}]", i), "a string", id));
    in.target_device_ids.push_back(id.get<std::string>());
  }
  return in;
}

std::expected<std::string, std::string> token_or_refuse() {
  if (auto token = load_token()) return std::move(*token);
  return std::unexpected(std::string("not_authenticated"));
}

std::string invite_action_path(std::string_view id, std::string_view action) {
  return fmt::format("/focus-invites/{}/{}", path_segment(id), action);
}

// The path names the action and the body is an empty object. Since map_api_err runs before the
// error is returned, this Mac may already be signed out when the caller sees "unauthorized".
std::expected<json::Value, std::string> post_invite_action(const shell::AppHandle& app, std::string_view id,
                                                           std::string_view action) {
  auto token = token_or_refuse();
  if (!token) return std::unexpected(std::move(token.error()));
  const std::string device_id = ensure_device_id(app);
  auto reply = post_auth_dev(invite_action_path(id, action), *token, device_id, json::Value::object());
  if (!reply) return std::unexpected(map_api_err(app, std::move(reply.error())));
  return std::move(*reply);
}

}  // namespace

std::expected<FocusInviteSendInput, std::string> decode_focus_invite_send_input(const json::Value& v) {
  if (v.is_array()) {
    // The exact size makes the six index reads below valid; indexing a const array past its end is
    // undefined.
    if (v.size() != 6)
      return std::unexpected(fmt::format("expected a sequence of 6 values, found {} values", v.size()));
    return read_fields({&v[0], &v[1], &v[2], &v[3], &v[4], &v[5]});
  }
  if (!v.is_object()) return std::unexpected(fmt::format("expected a map or a sequence, found {}", json::field::kind_name(v)));
  // Uses find because operator[] on a const object requires the key to exist. The null pointer
  // keeps a missing key distinct from a JSON null.
  auto at = [&v](const char* key) -> const json::Value* {
    auto it = v.find(key);
    return it == v.end() ? nullptr : &*it;
  };
  return read_fields({at("session_id"), at("session_name"), at("duration_seconds"), at("ends_at"), at("hard_lock"),
                      at("target_device_ids")});
}

json::Value invite_request_body(const FocusInviteSendInput& input, std::string_view from_device_id) {
  std::vector<std::string> targets = input.target_device_ids;
  std::sort(targets.begin(), targets.end());
  // unique drops only neighbouring duplicates, hence the sort before it: b, a, b becomes a, b, b
  // and then a, b.
  targets.erase(std::unique(targets.begin(), targets.end()), targets.end());

  json::Value body = json::Value::object();
  // A duration out of range is adjusted, not refused: 30 is sent as 60 and 100,000 as 86,400.
  body["durationSeconds"] = std::clamp(input.duration_seconds, kMinInviteSeconds, kMaxInviteSeconds);
  if (input.ends_at) body["endsAt"] = *input.ends_at;
  body["fromDeviceId"] = std::string(from_device_id);
  body["hardLock"] = input.hard_lock;
  body["sessionId"] = input.session_id;
  if (input.session_name)
    body["sessionName"] = std::string(text::first_scalars(*input.session_name, kMaxSessionNameScalars));
  body["targetDeviceIds"] = std::move(targets);
  return body;
}

std::optional<std::string> invite_account_id(const shell::AppHandle& app) {
  auto store = app.try_state<db::Db>();
  if (!store) return std::nullopt;
  auto conn = store->conn();
  auto account = db::get_account(*conn);
  if (!account) return std::nullopt;
  return std::move(account->user_id);
}

std::expected<json::Value, std::string> fetch_focus_invites(const shell::AppHandle& app,
                                                            const RequestOptions& options) {
  auto token = token_or_refuse();
  if (!token) return std::unexpected(std::move(token.error()));
  const std::string device_id = ensure_device_id(app);
  auto doc = get_auth_dev("/focus-invites/pending", *token, device_id, options);
  if (!doc) return std::unexpected(map_api_err(app, std::move(doc.error())));
  // A reply that is not an object, or has no such member, is a success with no invitations, which
  // the caller cannot tell from a truly empty list.
  if (doc->is_object()) {
    if (auto it = doc->find("invites"); it != doc->end()) return std::move(*it);
  }
  return json::Value::array();
}

json::Value focus_invites_pending(const shell::AppHandle& app) {
  // The cache may still hold the list of a session that has ended, so without a token the page
  // gets an empty list.
  if (!load_token()) return json::Value::array();
  return invite_poll::pending_for(invite_account_id(app));
}

std::expected<json::Value, std::string> focus_invite_send(const shell::AppHandle& app,
                                                          const FocusInviteSendInput& input) {
  if (input.target_device_ids.empty()) return json::Value{{"delivery", json::Value::array()}, {"invited", 0}};
  auto token = token_or_refuse();
  if (!token) return std::unexpected(std::move(token.error()));
  const std::string device_id = ensure_device_id(app);
  json::Value body = invite_request_body(input, device_id);
  // Counted after duplicates are gone: 60 ids with 50 distinct ones pass, 51 distinct ones are
  // refused before anything is posted.
  if (body["targetDeviceIds"].size() > kMaxInviteTargets) return std::unexpected(std::string(kTooManyTargets));
  auto reply = post_auth_dev("/focus-invites", *token, device_id, body);
  if (!reply) return std::unexpected(map_api_err(app, std::move(reply.error())));
  return std::move(*reply);
}

std::expected<json::Value, std::string> focus_invite_accept(const shell::AppHandle& app, std::string_view id) {
  return post_invite_action(app, id, "accept");
}

std::expected<void, std::string> focus_invite_decline(const shell::AppHandle& app, std::string_view id) {
  auto reply = post_invite_action(app, id, "decline");
  if (!reply) return std::unexpected(std::move(reply.error()));
  return {};
}

}  // namespace cloud
