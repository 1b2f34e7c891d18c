/*
 * Turns the saved room state of an account into records and back, guards its way in and out of the
 * store, and shapes it for the page. Stored text runs through read_stored_state and
 * read_room_state; load then stamps the result with its account and a generation number, and save
 * writes only while both still match. The page gets a reduced RoomView from to_view, laid out by
 * view_json. Blocklist choices pass normalized_targets before they are kept. Reader and writer
 * name their keys separately, so a new field has to be added to both.
 */
#include "friend_focus/state.h"

#include <algorithm>

#include "blocking/apps.h"
#include "friend_focus/fields.h"
#include "friend_focus/friend_focus.h"
#include "lib/utf8.h"
#include "shell/app.h"
#include "store/db.h"

namespace friend_focus {

namespace f = fields;

namespace {

using f::Read;

// An optional nested record: absent or null is none.
template <class T, class F>
Read<std::optional<T>> nested(const f::Table& t, std::string_view name, F read) {
  const json::Value* v = f::opt_value(t, name);
  if (v == nullptr) return std::optional<T>{};
  auto r = read(*v);
  // A nested record that is present but unreadable fails the whole outer record; it is not quietly
  // treated as absent.
  if (!r) return std::unexpected(std::move(r.error()));
  return std::optional<T>(std::move(*r));
}

// The two keys must match those in read_targets, which demands both, so an empty list is still
// written.
template <class J>
J targets_to(const Targets& t) {
  J out = J::object();
  out["apps"] = t.apps;
  out["domains"] = t.domains;
  return out;
}

// Serves both the saved state and the page. With json::Value the keys come out sorted; with
// json::Ordered they keep the order of these assignments, which is therefore part of what the page
// receives.
template <class J>
J completed_to(const CompletedSession& c) {
  J out = J::object();
  out["id"] = c.id;
  out["roomId"] = c.room_id;
  out["startedAtMs"] = c.started_at_ms;
  out["endsAtMs"] = c.ends_at_ms;
  out["endedAtMs"] = c.ended_at_ms;
  out["hardLock"] = c.hard_lock;
  return out;
}

// Both branches are made a J so that the conditional has one type. It suits plain values; nested
// records go through their own writers.
template <class J, class T>
J or_null(const std::optional<T>& v) {
  return v ? J(*v) : J(nullptr);
}

// ASCII ranges only, independent of locale: a byte of an accented letter in UTF-8 is refused. The
// underscore is allowed here but not in a domain label.
bool app_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
         c == '_';
}

// At least one dot is required, so "com.example.notes" passes and "notes" does not. Empty text
// fails for the same reason.
bool valid_app(std::string_view app) {
  if (app.size() > 255 || app.find('.') == std::string_view::npos) return false;
  return std::all_of(app.begin(), app.end(), app_byte);
}

bool label_byte(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-'; }

// Walks the labels between the dots. For "a.example" the first pass takes "a" and moves start to
// 2, the second finds no further dot, checks "example" and returns true.
bool valid_domain(std::string_view d) {
  if (d.size() > 253 || d.find('.') == std::string_view::npos) return false;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = d.find('.', start);
    const std::string_view label = d.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // The empty test must come first, since front() and back() may not be called on an empty view.
    // It also refuses "a..b".
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    if (!std::all_of(label.begin(), label.end(), label_byte)) return false;
    if (dot == std::string_view::npos) return true;
    // After a trailing dot start equals the length; substr allows that and gives an empty label,
    // so "example.com." is refused in the next pass.
    start = dot + 1;
  }
}

// std::unique removes only neighbours that are equal, hence the sort before it. The same choices
// typed in another order end up as the same list.
void sort_unique(std::vector<std::string>& v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
}

// The account row's user id, read under the store's lock.
std::optional<std::string> account_row(db::Conn& conn) {
  auto row = db::get_account(conn);
  if (!row) return std::nullopt;
  return row->user_id;
}

}  // namespace

// ---- records ----

Read<Targets> read_targets(const json::Value& v) {
  Targets t;
  auto table = f::Table::of(v, {"apps", "domains"}, f::Arity::exact, "Targets");
  if (!table) return std::unexpected(table.error());
  FIELDS_TRY(t.apps, f::strings(*table, "apps"));
  FIELDS_TRY(t.domains, f::strings(*table, "domains"));
  return t;
}

Read<CompletedSession> read_completed_session(const json::Value& v) {
  CompletedSession c;
  // The names stand in declared order because a record may also arrive as an array, read by
  // position: index 0 is id, index 3 is endsAtMs. Reordering them would swap values without an
  // error.
  auto t = f::Table::of(v, {"id", "roomId", "startedAtMs", "endsAtMs", "endedAtMs", "hardLock"}, f::Arity::exact,
                        "CompletedSession");
  if (!t) return std::unexpected(t.error());
  FIELDS_TRY(c.id, f::string(*t, "id"));
  FIELDS_TRY(c.room_id, f::string(*t, "roomId"));
  FIELDS_TRY(c.started_at_ms, f::u64(*t, "startedAtMs"));
  FIELDS_TRY(c.ends_at_ms, f::u64(*t, "endsAtMs"));
  FIELDS_TRY(c.ended_at_ms, f::u64(*t, "endedAtMs"));
  FIELDS_TRY(c.hard_lock, f::boolean(*t, "hardLock"));
  return c;
}

Read<RoomAlerts> read_room_alerts(const json::Value& v) {
  RoomAlerts a;
  // Unlike the two records above, this one may lack fields, and the field readers below fill in
  // nothing, empty or false.
  auto t = f::Table::of(v, {"roomId", "cursor", "seen", "preferenceRevision", "enabled", "hasMore"}, f::Arity::up_to,
                        "RoomAlerts");
  if (!t) return std::unexpected(t.error());
  FIELDS_TRY(a.room_id, f::string_or_empty(*t, "roomId"));
  FIELDS_TRY(a.cursor, f::opt_string(*t, "cursor"));
  FIELDS_TRY(a.seen, f::strings_or_empty(*t, "seen"));
  FIELDS_TRY(a.preference_revision, f::opt_u64(*t, "preferenceRevision"));
  FIELDS_TRY(a.enabled, f::opt_boolean(*t, "enabled"));
  FIELDS_TRY(a.has_more, f::flag(*t, "hasMore"));
  return a;
}

Read<RoomState> read_room_state(const json::Value& v) {
  RoomState s;
  // Shorter records are accepted here, so a new field should be added at the end and read with one
  // of the optional readers; otherwise states already saved would stop reading.
  auto t = f::Table::of(v,
                        {"room", "blocklistId", "error", "pendingLeave", "pendingLeaveMemberId", "policy", "firstAckMs",
                         "completedSession", "releaseRequestedAtMs", "accountId", "consentHardLock", "prepared",
                         "consumed", "alerts"},
                        f::Arity::up_to, "RoomState");
  if (!t) return std::unexpected(t.error());
  // A saved room goes through its reader only; the checks room_from makes on a service reply are
  // not repeated here.
  FIELDS_TRY(s.room, (nested<Room>(*t, "room", read_room)));
  FIELDS_TRY(s.blocklist_id, f::opt_string(*t, "blocklistId"));
  FIELDS_TRY(s.error, f::opt_string(*t, "error"));
  FIELDS_TRY(s.pending_leave, f::flag(*t, "pendingLeave"));
  FIELDS_TRY(s.pending_leave_member_id, f::opt_string(*t, "pendingLeaveMemberId"));
  FIELDS_TRY(s.policy, (nested<study_room_policy::Policy>(*t, "policy", study_room_policy::read_policy)));
  FIELDS_TRY(s.first_ack_ms, f::opt_u64(*t, "firstAckMs"));
  FIELDS_TRY(s.completed_session, (nested<CompletedSession>(*t, "completedSession", read_completed_session)));
  FIELDS_TRY(s.release_requested_at_ms, f::opt_u64(*t, "releaseRequestedAtMs"));
  FIELDS_TRY(s.account_id, f::opt_string(*t, "accountId"));
  FIELDS_TRY(s.consent_hard_lock, f::flag(*t, "consentHardLock"));
  FIELDS_TRY(s.prepared, (nested<Targets>(*t, "prepared", read_targets)));
  FIELDS_TRY(s.consumed, f::flag(*t, "consumed"));
  FIELDS_TRY(s.alerts, (nested<RoomAlerts>(*t, "alerts", read_room_alerts)));
  return s;
}


// The generation is deliberately not among the keys: it belongs to one load and would mean nothing
// when read back later.
json::Value room_state_value(const RoomState& s) {
  json::Value out = json::Value::object();
  out["room"] = s.room ? room_value(*s.room) : json::Value(nullptr);
  out["blocklistId"] = or_null<json::Value>(s.blocklist_id);
  out["error"] = or_null<json::Value>(s.error);
  out["pendingLeave"] = s.pending_leave;
  out["pendingLeaveMemberId"] = or_null<json::Value>(s.pending_leave_member_id);
  out["policy"] = s.policy ? study_room_policy::policy_value(*s.policy) : json::Value(nullptr);
  out["firstAckMs"] = or_null<json::Value>(s.first_ack_ms);
  out["completedSession"] =
      s.completed_session ? completed_to<json::Value>(*s.completed_session) : json::Value(nullptr);
  out["releaseRequestedAtMs"] = or_null<json::Value>(s.release_requested_at_ms);
  out["accountId"] = or_null<json::Value>(s.account_id);
  out["consentHardLock"] = s.consent_hard_lock;
  // Left out when absent, as alerts is below, while the other optional values are written as null.
  // The reader treats both forms alike.
  if (s.prepared) out["prepared"] = targets_to<json::Value>(*s.prepared);
  out["consumed"] = s.consumed;
  if (s.alerts) {
    const RoomAlerts& a = *s.alerts;
    out["alerts"] = json::Value{{"roomId", a.room_id},
                                {"cursor", or_null<json::Value>(a.cursor)},
                                {"seen", a.seen},
                                {"preferenceRevision", or_null<json::Value>(a.preference_revision)},
                                {"enabled", or_null<json::Value>(a.enabled)},
                                {"hasMore", a.has_more}};
  }
  return out;
}

// Takes the state by value so that its parts can be moved into the view. What is not copied over,
// such as the prepared targets, the alerts and the consent, does not reach the page.
RoomView to_view(RoomState s) {
  RoomView view;
  // The four cheap tests first: only a state that could hold a local session asks the helper.
  if (s.policy && !s.pending_leave && !s.consumed && s.first_ack_ms && study_room_policy::active(*s.policy)) {
    // The session starts for the page at the first acknowledgement on this Mac, not at the room's
    // own start time; the end comes from the policy. The test above guarantees that both optionals
    // are set.
    view.local_session = LocalSession{s.policy->session_id, s.policy->room_id, *s.first_ack_ms, s.policy->ends_at_ms,
                                      s.policy->hard_lock};
  }
  view.room = std::move(s.room);
  view.blocklist_id = std::move(s.blocklist_id);
  view.error = std::move(s.error);
  view.pending_leave = s.pending_leave;
  view.completed_session = std::move(s.completed_session);
  view.account_id = std::move(s.account_id);
  return view;
}

// The assignments fix the key order the page sees, and each key is present even when its value is
// null.
json::Ordered view_json(const RoomView& v) {
  json::Ordered out = json::Ordered::object();
  out["room"] = v.room ? room_json(*v.room) : json::Ordered(nullptr);
  out["blocklistId"] = or_null<json::Ordered>(v.blocklist_id);
  out["error"] = or_null<json::Ordered>(v.error);
  out["pendingLeave"] = v.pending_leave;
  if (v.local_session) {
    const LocalSession& l = *v.local_session;
    json::Ordered local = json::Ordered::object();
    local["id"] = l.id;
    local["roomId"] = l.room_id;
    local["startedAtMs"] = l.started_at_ms;
    local["endsAtMs"] = l.ends_at_ms;
    local["hardLock"] = l.hard_lock;
    out["localSession"] = std::move(local);
  } else {
    out["localSession"] = nullptr;
  }
  out["completedSession"] =
      v.completed_session ? completed_to<json::Ordered>(*v.completed_session) : json::Ordered(nullptr);
  out["accountId"] = or_null<json::Ordered>(v.account_id);
  return out;
}

// ---- the store ----

std::string state_key(std::string_view account_id) { return std::string(kStateKeyPrefix) + std::string(account_id); }

// No text gives an empty state. So does a top-level array, although read_room_state could take a
// record in that form. Other JSON must read as a RoomState, or the result is kUnreadableState and
// not an empty state that a later save would put over the stored one.
std::expected<RoomState, std::string> read_stored_state(const std::optional<std::string>& text) {
  RoomState state;
  if (text) {
    auto doc = json::parse_strict(*text);
    if (!doc) {
      // Text that is not JSON at all counts as no saved room, like the store's own reader; JSON
      // that the strict reader refuses (a key given twice) is a saved room that does not read.
      if (json::Value::accept(*text)) return std::unexpected(std::string(kUnreadableState));
    } else if (!doc->is_array()) {
      auto read = read_room_state(*doc);
      if (!read) return std::unexpected(std::string(kUnreadableState));
      state = std::move(*read);
    }
  }
  return state;
}

std::expected<RoomState, std::string> load(const shell::AppHandle& app, std::string_view account_id) {
  // Taken before the text is read: if the account changes during the read, the state carries the
  // older number and save will refuse it. Taken afterwards, it could pair old text with the new
  // number.
  const std::uint64_t generation = ACCOUNT_GENERATION.load();
  std::optional<std::string> text;
  // Without a store the text stays empty and the caller gets a fresh state. The block also ends
  // the hold on the connection before the parsing starts.
  if (auto store = app.try_state<db::Db>()) {
    auto conn = store->conn();
    text = db::kv_get_text(*conn, state_key(account_id));
  }
  auto read = read_stored_state(text);
  if (!read) return read;
  RoomState state = std::move(*read);
  // A state that names no account is accepted and claimed by the next line; one that names another
  // account is refused.
  if (state.account_id && *state.account_id != account_id) return std::unexpected(std::string(kOtherAccountState));
  state.account_id = std::string(account_id);
  state.generation = generation;
  return state;
}

std::expected<void, std::string> save(const shell::AppHandle& app, std::string_view account_id,
                                      const RoomState& state) {
  auto store = app.try_state<db::Db>();
  if (!store) return std::unexpected(std::string(kAccountChanged));
  // Held until the function returns, so the account row is checked and the state written under the
  // same hold of the connection.
  auto conn = store->conn();
  const auto row = account_row(*conn);
  // The row alone would not be enough: a state loaded at generation 4 is refused at generation 5
  // even if the row names the same user again.
  if (!row || *row != account_id || ACCOUNT_GENERATION.load() != state.generation)
    return std::unexpected(std::string(kAccountChanged));
  return db::kv_set_json(*conn, state_key(account_id), room_state_value(state));
}

std::expected<Targets, std::string> normalized_targets(Targets t) {
  // Counted as given, before duplicates are removed, so an overlong list is refused even if its
  // distinct entries would fit.
  if (t.apps.size() > kMaxTargetApps || t.domains.size() > kMaxTargetDomains)
    return std::unexpected(std::string(kInvalidTargets));
  // One malformed id refuses the whole list. This runs before the removal below, so that step sees
  // well-formed ids only.
  for (const auto& app : t.apps)
    if (!valid_app(app)) return std::unexpected(std::string(kInvalidApps));
  // Dropped without an error. If nothing else was chosen, the last test of this function reports
  // that there are no targets.
  std::erase_if(t.apps, [](const std::string& app) { return apps::is_self_bundle(app); });
  for (auto& domain : t.domains) {
    std::string d = utf8::trim_white_space(domain);
    for (char& c : d)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    while (d.starts_with("www.")) d.erase(0, 4);
    // Checked in its final form, since the cut can leave too little: what remains must still
    // contain a dot.
    if (!valid_domain(d)) return std::unexpected(std::string(kInvalidDomains));
    domain = std::move(d);
  }
  // Sorted only now, because different spellings of one domain become equal through the steps
  // above. App ids keep their case, so two that differ in case stay separate.
  sort_unique(t.apps);
  sort_unique(t.domains);
  // Last, because the removal of ids above may have emptied a list that was not empty when it came
  // in.
  if (t.apps.empty() && t.domains.empty()) return std::unexpected(std::string(kNoTargets));
  return t;
}

}  // namespace friend_focus
