// The feedback board, onboarding answers, the onboarding funnel, focus invitations between an
// account's own devices, session ends and the focus-event sync.
#include <algorithm>

#include <httplib.h>

#include "internal.h"

namespace kelvane_cloud {

namespace {

// The bound itself passes: an age of 16 is accepted and 15 is refused. The refusal text in
// onboarding spells the number out, so the two have to change together.
constexpr int kMinimumAge = 16;

// Refuses with 429 and `refusal` when the account's rows of the day (`newest_sql`, as quota_wait
// takes it) leave no room for `adding` more under `limit`.
void require_quota(Ctx& c, std::string_view newest_sql, int limit, std::int64_t adding, const std::string& refusal) {
  // The wait is 0 when there is room, so only a refusal enters the branch; the wait then goes into
  // the 429. Callers hold the store's lock from here to their insert, so two requests cannot both
  // take the last place.
  if (std::int64_t wait = quota_wait(c.svc, newest_sql, c.me().id, limit, adding, c.now)) too_many(refusal, wait);
}

// --- feedback ---

Json feedback_item(Stmt& st) {
  // Columns: id, title, body, status, created_at, votes, has_voted, is_mine.
  return Json{{"id", st.col_text(0)},         {"title", st.col_text(1)},
              {"body", st.col_text(2)},       {"status", st.col_text(3)},
              {"createdAt", iso_time(st.col_int(4))}, {"voteCount", st.col_int(5)},
              {"hasVoted", st.col_int(6) != 0}, {"isMine", st.col_int(7) != 0}};
}

Reply feedback_list(Ctx& c) {
  // Asking contains first keeps operator[] from adding an empty "sort" to the query, which would
  // then fail the check below.
  std::string sort = c.query.contains("sort") ? c.query["sort"] : "top";
  if (sort != "new" && sort != "top") bad_request("sort must be new or top");
  // The client's word only picks one of two fixed ORDER BY texts and never becomes part of the
  // SQL. The rowid settles ideas posted in the same millisecond, so the list keeps one order
  // between calls.
  std::string order = sort == "new" ? "f.created_at DESC, f.rowid DESC" : "votes DESC, f.created_at DESC, f.rowid DESC";
  auto lease = c.svc.store->read();
  // The column order is the one feedback_item reads by number. The `votes` alias is what the "top"
  // order sorts on, and ?1 stands in two places but is bound once.
  Stmt st(c.svc.store->raw(),
          "SELECT f.id, f.title, f.body, f.status, f.created_at, "
          "(SELECT COUNT(*) FROM feedback_votes v WHERE v.feedback_id = f.id) AS votes, "
          "EXISTS (SELECT 1 FROM feedback_votes v WHERE v.feedback_id = f.id AND v.user_id = ?1), "
          "f.user_id = ?1 FROM feedback f ORDER BY " + order + " LIMIT 200");
  st.text(1, c.me().id);
  Json requests = Json::array();
  while (st.step()) requests.push_back(feedback_item(st));
  return json_reply(Json{{"requests", requests}});
}

Reply feedback_submit(Ctx& c) {
  Json body = c.body_object();
  std::string title = trim_ws(req_string(body, "title", 200));
  std::string text = req_string(body, "body", 5000, true);
  auto client_id = opt_string(body, "clientRequestId", 100);
  // Checked after trimming, so a title of blanks alone is refused too. The 200 limit above applies
  // to the title as sent, blanks included.
  if (title.empty()) bad_request("title must not be empty");
  // One lease covers the look for an earlier copy, the quota and the insert, so two retries
  // running side by side cannot both find nothing and store the idea twice.
  auto lock = c.svc.store->lock();
  if (client_id) {
    // A retried post of the same idea is stored once.
    Stmt seen(c.svc.store->raw(), "SELECT 1 FROM feedback WHERE user_id = ?1 AND client_request_id = ?2");
    // A repeat returns before the quota is looked at, so a retry still succeeds when the first
    // post used up the day's last place.
    if (seen.text(1, c.me().id).text(2, *client_id).step()) return json_reply(Json::object());
  }
  int quota = c.svc.options.limits.feedback_posts_per_day;
  require_quota(c,
                "SELECT created_at FROM feedback WHERE user_id = ?1 AND created_at > ?2 "
                "ORDER BY created_at DESC LIMIT 1 OFFSET ?3",
                quota, 1, "You have posted " + std::to_string(quota) + " ideas today. Try again later.");
  Stmt(c.svc.store->raw(),
       "INSERT INTO feedback (id, user_id, client_request_id, title, body, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6)")
      .text(1, random_hex_id())
      .text(2, c.me().id)
      .opt_text(3, client_id)
      .text(4, title)
      .text(5, text)
      .integer(6, c.now)
      .run();
  return json_reply(Json::object(), 201);
}

// The caller holds the store's lock.
void require_feedback(Ctx& c) {
  Stmt st(c.svc.store->raw(), "SELECT 1 FROM feedback WHERE id = ?1");
  if (!st.text(1, c.params[0]).step()) fail(404, "This idea no longer exists.", "FEEDBACK_NOT_FOUND");
}

Reply vote_state(Ctx& c) {
  // SUM adds 1 for the account's own row and 0 for the others: three votes with one of them the
  // caller's give 3 and 1. Over no rows SUM is NULL, which COALESCE turns into 0.
  Stmt st(c.svc.store->raw(),
          "SELECT COUNT(*), COALESCE(SUM(user_id = ?2), 0) FROM feedback_votes WHERE feedback_id = ?1");
  st.text(1, c.params[0]).text(2, c.me().id).step();
  return json_reply(Json{{"voteCount", st.col_int(0)}, {"hasVoted", st.col_int(1) != 0}});
}

Reply feedback_vote(Ctx& c) {
  c.body_object();
  auto lock = c.svc.store->lock();
  // Comes before the write and under the same lock, so the idea cannot disappear between the
  // check, the insert and the count in the reply.
  require_feedback(c);
  Stmt(c.svc.store->raw(), "INSERT OR IGNORE INTO feedback_votes (feedback_id, user_id) VALUES (?1, ?2)")
      .text(1, c.params[0])
      .text(2, c.me().id)
      .run();
  // Counted after the write and still under the lock, so the reply includes the caller's own
  // change.
  return vote_state(c);
}

Reply feedback_unvote(Ctx& c) {
  auto lock = c.svc.store->lock();
  require_feedback(c);
  // Taking back a vote that was never cast deletes no row and is still answered with the current
  // count, so a retry needs no special case.
  Stmt(c.svc.store->raw(), "DELETE FROM feedback_votes WHERE feedback_id = ?1 AND user_id = ?2")
      .text(1, c.params[0])
      .text(2, c.me().id)
      .run();
  return vote_state(c);
}

Reply feedback_report(Ctx& c) {
  Json body = c.body_object();
  std::string reason = req_string(body, "reason", 500, true);
  auto lock = c.svc.store->lock();
  require_feedback(c);
  // ON CONFLICT needs a unique index on this pair of columns. An account has one report per idea,
  // and a second one replaces its reason and time.
  Stmt(c.svc.store->raw(),
       "INSERT INTO feedback_reports (feedback_id, user_id, reason, created_at) VALUES (?1, ?2, ?3, ?4) "
       "ON CONFLICT (feedback_id, user_id) DO UPDATE SET reason = excluded.reason, created_at = excluded.created_at")
      .text(1, c.params[0])
      .text(2, c.me().id)
      .text(3, reason)
      .integer(4, c.now)
      .run();
  return json_reply(Json::object());
}

// --- onboarding and funnel ---

Reply onboarding(Ctx& c) {
  Json body = c.body_object();
  // The age is optional: missing or null goes straight on to being stored. The contains test also
  // keeps operator[] from adding a null "age" to the body, which is stored as it stands.
  if (body.contains("age") && !body["age"].is_null()) {
    std::int64_t age = req_int(body, "age", 0, 150);
    if (age < kMinimumAge) {
      // Built by hand because the reply carries minimumAge beside the error and its code. It
      // returns before the lock is taken, so nothing of an underage record is stored.
      return json_reply(Json{{"error", "You must be at least 16 to use Kelvane."},
                             {"code", "AGE_BELOW_MINIMUM"},
                             {"minimumAge", kMinimumAge}},
                        403);
    }
  }
  Reply reply = json_reply(Json{{"onboarding", body}});  // a reply that cannot be sent stores nothing
  auto lock = c.svc.store->lock();
  // The new record replaces the old one whole and is not merged with it: an answer left out of a
  // later post is gone.
  Stmt(c.svc.store->raw(),
       "INSERT INTO onboarding (user_id, record, updated_at) VALUES (?1, ?2, ?3) "
       "ON CONFLICT (user_id) DO UPDATE SET record = excluded.record, updated_at = excluded.updated_at")
      .text(1, c.me().id)
      .text(2, body.dump())
      .integer(3, c.now)
      .run();
  return reply;
}

// Whether the request's bearer token belongs to an account with that device registered.
bool token_owns_device(Ctx& c, const std::string& device_id) {
  std::string header = c.req.get_header_value("Authorization");
  constexpr std::string_view kBearer = "Bearer ";
  // A missing header, another scheme or a bare "Bearer " counts as no, not as an error, because
  // the funnel also takes requests without an account.
  if (!header.starts_with(kBearer) || header.size() == kBearer.size()) return false;
  // Tokens are looked up by their hash. A revoked or expired token, a deleted account, or a device
  // registered only to another account yields no row.
  Stmt st(c.svc.store->raw(),
          "SELECT 1 FROM tokens t JOIN users u ON u.id = t.user_id JOIN devices d ON d.user_id = t.user_id "
          "WHERE t.hash = ?1 AND t.revoked = 0 AND t.expires_at > ?2 AND u.deleted_at IS NULL AND d.device_id = ?3");
  return st.text(1, hash_token(std::string_view(header).substr(kBearer.size())))
      .integer(2, c.now)
      .text(3, device_id)
      .step();
}

// Runs not sent to for a retention are dropped, a few on each new record, oldest first.
void forget_old_funnel_runs(Ctx& c) {
  // The cast makes length count bytes; on text it would count characters. funnel_bytes is kept in
  // std::string sizes, so an "é" added as 2 bytes has to be taken off as 2, or the total would
  // drift. The limit of 8 keeps the work on each request small.
  Stmt old(c.svc.store->raw(),
           "SELECT run_id, length(CAST(record AS BLOB)) FROM funnel_runs WHERE updated_at < ?1 ORDER BY updated_at LIMIT 8");
  old.integer(1, c.now - c.svc.options.limits.funnel_run_kept_ms);
  while (old.step()) {
    Stmt(c.svc.store->raw(), "DELETE FROM funnel_runs WHERE run_id = ?1").text(1, old.col_text(0)).run();
    c.svc.funnel_bytes -= old.col_int(1);
  }
}

// Open to anyone: the funnel is sent before and without an account. A run keeps its newest
// record; an older `seq` arriving late changes nothing. The device that started a run (its
// `deviceId`) is the only one that may replace its record, besides a token of an account that
// device is registered to. Records, the number of them a run may send and the number of runs a
// client may start are bounded.
Reply funnel_track(Ctx& c) {
  const Limits& limits = c.svc.options.limits;
  // The raw body is measured before it is parsed, so an oversized record costs no parsing.
  if (c.req.body.size() > limits.funnel_record_bytes) {
    fail(413, "The funnel record is larger than " + std::to_string(limits.funnel_record_bytes) + " bytes.",
         "PAYLOAD_TOO_LARGE");
  }
  Json body = c.body_object();
  std::string run = req_string(body, "runId", 100);
  std::int64_t seq = req_int(body, "seq", 0, INT64_MAX);
  std::string device = req_string(body, "deviceId", 200);
  Guards& guards = *c.svc.guards;
  auto lock = c.svc.store->lock();
  // Goes first, so the bytes it frees count in the storage check below. The run being sent may
  // itself be dropped here when it is old enough; it is then unknown to the lookup that follows
  // and is charged as a new run.
  forget_old_funnel_runs(c);
  Stmt existing(c.svc.store->raw(), "SELECT record, seq FROM funnel_runs WHERE run_id = ?1");
  bool known = existing.text(1, run).step();
  std::int64_t old_bytes = 0;
  if (known) {
    // With exceptions turned off, text that does not parse gives a discarded value that is no
    // object. The owner then stays empty, and an empty owner is never accepted through a token.
    auto stored = Json::parse(existing.col_text(0), nullptr, false);
    std::string owner = stored.is_object() && stored.contains("deviceId") && stored["deviceId"].is_string()
                            ? stored["deviceId"].get<std::string>()
                            : std::string();
    if (owner != device && !(!owner.empty() && token_owns_device(c, owner))) {
      fail(403, "This onboarding run belongs to another device.", "FUNNEL_RUN_NOT_YOURS");
    }
    // Replaced through an account the run's device belongs to, the run still keeps its device.
    body["deviceId"] = owner;
    // An equal `seq` still replaces the record: with 7 stored, 6 is dropped while 7 and 8 are
    // written. The late sender gets a plain success and, as this returns before the charges below,
    // spends nothing.
    if (seq < existing.col_int(1)) return json_reply(Json::object());  // older than the stored record
    old_bytes = static_cast<std::int64_t>(existing.col_text(0).size());
  }
  std::string record = body.dump();
  // May be negative: 900 bytes replacing 1200 give -300, while a new run of 700 gives +700. Only
  // growth is held against the limit, so a full store still takes a record of the same size or
  // smaller.
  std::int64_t grows = static_cast<std::int64_t>(record.size()) - old_bytes;
  if (grows > 0 && c.svc.funnel_bytes.load() + grows > static_cast<std::int64_t>(limits.funnel_stored_bytes)) {
    fail(507, "The service has no room left for onboarding records. Try again later.", "INSUFFICIENT_STORAGE");
  }
  // A new run counts against the client's runs of the day and against everyone's together.
  const Charge new_run[] = {{guards.funnel_clients, client_of(c)}, {guards.funnel_all, std::string()}};
  Reservations held;  // given back when nothing is stored
  // Only a run without a stored row spends these two charges; further records of a known run are
  // charged to the run alone.
  if (!known) {
    if (std::int64_t wait = try_spend_all(new_run, c.now, &held)) {
      too_many("Too many onboarding runs today. Try again later.", wait);
    }
  }
  // A slot for the run's own charge, added behind any taken above, so that one give_back_all
  // returns them together. The pointer passed below stays valid because `held` does not grow after
  // this.
  held.emplace_back();
  if (std::int64_t wait = guards.funnel_runs.try_spend(run, c.now, &held.back())) {
    // A new run has already paid its client and overall shares by now; they go back, since this
    // refusal stores nothing.
    give_back_all(held);
    too_many("Too many records for this onboarding run.", wait);
  }
  try {
    Stmt(c.svc.store->raw(),
         "INSERT INTO funnel_runs (run_id, seq, record, updated_at) VALUES (?1, ?2, ?3, ?4) "
         "ON CONFLICT (run_id) DO UPDATE SET seq = excluded.seq, record = excluded.record, "
         "updated_at = excluded.updated_at")
        .text(1, run)
        .integer(2, seq)
        .text(3, record)
        .integer(4, c.now)
        .run();
  } catch (const StoreError&) {
    // A failed write must not use up anyone's share for the day. The charges are returned and the
    // error goes on to the caller.
    give_back_all(held);
    throw;
  }
  // Added only once the write has succeeded, so the running total follows what the table holds.
  c.svc.funnel_bytes += grows;
  return json_reply(Json::object());
}

// --- focus invitations ---

std::string device_of_request(const Ctx& c) {
  auto d = c.header("X-Kelvane-Device-Id");
  // A missing, empty or overlong header gets the same refusal, so callers can rely on an id of 1
  // to 200 bytes.
  if (!d || d->empty() || d->size() > 200) bad_request("the X-Kelvane-Device-Id header is missing");
  return *d;
}

// Readers take these columns by number: invite_json uses all twelve, and invite_accept uses 4
// (ends_at_ms) and 10 (status). A column added or moved here changes both. The query must name the
// table `i`. The device name is NULL when the sending device is not registered to the account.
const char* kInviteColumns =
    "i.id, i.session_id, i.session_name, i.ends_at, i.ends_at_ms, i.hard_lock, i.from_device_id, "
    "(SELECT d.name FROM devices d WHERE d.user_id = i.user_id AND d.device_id = i.from_device_id), "
    "i.duration_seconds, i.created_at, i.status, i.target_device_id";

// The statement must be standing on a row of kInviteColumns.
Json invite_json(Stmt& st, std::int64_t now) {
  // Whole seconds, rounded down and never below zero: an end 90,500 ms away gives 90, one 400 ms
  // away gives 0, and one already past gives 0 as well.
  std::int64_t remaining = std::max<std::int64_t>(0, (st.col_int(4) - now) / 1000);
  return Json{{"id", st.col_text(0)},
              {"sessionId", st.col_text(1)},
              {"sessionName", opt_json(st.col_opt_text(2))},
              {"endsAt", st.col_text(3)},
              {"hardLock", st.col_int(5) != 0},
              {"fromDeviceId", st.col_text(6)},
              {"fromDeviceName", opt_json(st.col_opt_text(7))},
              {"durationSeconds", st.col_int(8)},
              {"createdAt", iso_time(st.col_int(9))},
              {"status", st.col_text(10)},
              {"targetDeviceId", st.col_text(11)},
              {"remainingSeconds", remaining}};
}

// The device's pending invitations, oldest first: the newest of them, up to a bound, since the
// reply is polled every few seconds and has no pages.
Reply invites_pending(Ctx& c) {
  std::string device = device_of_request(c);
  auto lease = c.svc.store->read();
  // Sorted newest first so that LIMIT drops the oldest invitations. Those whose session is already
  // over are left out even though their status still says pending.
  Stmt st(c.svc.store->raw(), std::string("SELECT ") + kInviteColumns +
                                  " FROM invites i WHERE i.user_id = ?1 AND i.target_device_id = ?2 "
                                  "AND i.status = 'pending' AND i.ends_at_ms > ?3 "
                                  "ORDER BY i.created_at DESC, i.rowid DESC LIMIT ?4");
  st.text(1, c.me().id).text(2, device).integer(3, c.now).integer(4, c.svc.options.limits.pending_invites_listed);
  std::vector<Json> newest;
  while (st.step()) newest.push_back(invite_json(st, c.now));
  Json invites = Json::array();
  // Turns the rows back to oldest first. With a bound of 2 and invitations A, B, C sent in that
  // order, the query yields C, B and the reply lists B, C.
  for (auto it = newest.rbegin(); it != newest.rend(); ++it) invites.push_back(std::move(*it));
  return json_reply(Json{{"invites", std::move(invites)}});
}

Reply invites_send(Ctx& c) {
  std::string device = device_of_request(c);
  Json body = c.body_object();
  std::int64_t duration = req_int(body, "durationSeconds", 60, 86400);
  auto ends_text = opt_string(body, "endsAt", 64);
  std::string from = req_string(body, "fromDeviceId", 200);
  bool hard = req_bool(body, "hardLock");
  std::string session = req_string(body, "sessionId", 200);
  auto session_name = opt_string(body, "sessionName", 120);
  // The sender appears both in the header and in the body, and the two must agree before anything
  // is stored under that device.
  if (from != device) bad_request("fromDeviceId must be the sending device");
  auto targets = body.find("targetDeviceIds");
  if (targets == body.end() || !targets->is_array()) bad_request("targetDeviceIds must be a list");
  if (targets->size() > 50) bad_request("targetDeviceIds may hold at most 50 devices");
  std::vector<std::string> ids;
  for (const Json& t : *targets) {
    if (!t.is_string() || t.get<std::string>().empty() || t.get<std::string>().size() > 200) {
      bad_request("targetDeviceIds must hold device ids");
    }
    ids.push_back(t.get<std::string>());
  }
  // Used when no endsAt is sent: 1500 seconds give an end 1,500,000 ms from now. A sent endsAt
  // replaces both the number and the text, while durationSeconds is stored as it came.
  std::int64_t ends_ms = c.now + duration * 1000;
  std::string ends = iso_time(ends_ms);
  if (ends_text) {
    auto parsed = parse_rfc3339(*ends_text);
    if (!parsed) bad_request("endsAt must be an RFC 3339 time");
    ends_ms = *parsed;
    ends = *ends_text;  // returned as sent, so the sender's own time reads back unchanged
  }
  if (ends_ms <= c.now) fail(409, "This focus session has already ended.", "SESSION_ENDED");

  auto lock = c.svc.store->lock();
  return c.svc.store->transaction([&] {
    Json delivery = Json::array();
    int invited = 0;
    // A target listed twice is handled once and has one entry in the reply: A, B, A reports A and
    // B. The linear search is fine for a list held to 50.
    std::vector<std::string> done;
    for (const std::string& target : ids) {
      if (std::find(done.begin(), done.end(), target) != done.end()) continue;
      done.push_back(target);
      std::string status;
      Stmt known(c.svc.store->raw(), "SELECT 1 FROM devices WHERE user_id = ?1 AND device_id = ?2");
      // Only a pending or accepted invitation blocks a new one, so a device that declined can be
      // invited to the same session again.
      Stmt pending(c.svc.store->raw(),
                   "SELECT 1 FROM invites WHERE user_id = ?1 AND session_id = ?2 AND target_device_id = ?3 "
                   "AND status IN ('pending', 'accepted')");
      // The order of the cases decides the status reported: the sending device is "self" whether
      // or not it is registered. Only the last case spends quota and inserts, so the others cost
      // nothing.
      if (target == from) {
        status = "self";
      } else if (!known.text(1, c.me().id).text(2, target).step()) {
        status = "unavailable";
      } else if (pending.text(1, c.me().id).text(2, session).text(3, target).step()) {
        status = "already_invited";
      } else {
        int quota = c.svc.options.limits.invitations_per_day;
        // Asked for each new row, with the rows this loop has already inserted counted in. With
        // one place left and two new targets, the second is refused, and that refusal answers the
        // whole request in place of a delivery list.
        require_quota(c,
                      "SELECT created_at FROM invites WHERE user_id = ?1 AND created_at > ?2 "
                      "ORDER BY created_at DESC LIMIT 1 OFFSET ?3",
                      quota, 1, "You have sent " + std::to_string(quota) + " invitations today. Try again later.");
        Stmt(c.svc.store->raw(),
             "INSERT INTO invites (id, user_id, session_id, session_name, from_device_id, target_device_id, "
             "duration_seconds, ends_at, ends_at_ms, hard_lock, status, created_at) "
             "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, 'pending', ?11)")
            .text(1, random_hex_id())
            .text(2, c.me().id)
            .text(3, session)
            .opt_text(4, session_name)
            .text(5, from)
            .text(6, target)
            .integer(7, duration)
            .text(8, ends)
            .integer(9, ends_ms)
            .integer(10, hard ? 1 : 0)
            .integer(11, c.now)
            .run();
        status = "queued";
        ++invited;
      }
      delivery.push_back(Json{{"deviceId", target}, {"status", status}});
    }
    return json_reply(Json{{"delivery", delivery}, {"invited", invited}});
  });
}

// The invitation addressed to this device of this account, or 404: another account's
// invitation, or one for another device, is not found either.
Stmt find_invite(Ctx& c, const std::string& device) {
  Stmt st(c.svc.store->raw(), std::string("SELECT ") + kInviteColumns +
                                  " FROM invites i WHERE i.id = ?1 AND i.user_id = ?2 AND i.target_device_id = ?3");
  // Returned while standing on its row, so the caller can read the columns without stepping it
  // again.
  st.text(1, c.params[0]).text(2, c.me().id).text(3, device);
  if (!st.step()) fail(404, "This invitation does not exist.", "INVITE_NOT_FOUND");
  return st;
}

Reply invite_accept(Ctx& c) {
  std::string device = device_of_request(c);
  c.body_object();
  auto lock = c.svc.store->lock();
  {
    // The inner block ends this statement before the update below writes to the same row.
    Stmt st = find_invite(c, device);
    std::string status = st.col_text(10);
    // Cancelled and declined are tested before the time, so the user learns the actual reason even
    // after the end has passed. An invitation accepted earlier passes these checks, so accepting
    // twice succeeds while the session runs.
    if (status == "cancelled") fail(410, "This focus session has ended.", "INVITE_CANCELLED");
    if (status == "declined") fail(409, "This invitation was declined.", "INVITE_DECLINED");
    if (st.col_int(4) <= c.now) fail(410, "This focus session has ended.", "INVITE_EXPIRED");
  }
  // The id alone is enough here: find_invite has tied it to this account and device under the same
  // lock.
  Stmt(c.svc.store->raw(), "UPDATE invites SET status = 'accepted' WHERE id = ?1").text(1, c.params[0]).run();
  // Read again so that the reply shows the new status.
  Stmt st = find_invite(c, device);
  return json_reply(Json{{"invite", invite_json(st, c.now)}});
}

Reply invite_decline(Ctx& c) {
  std::string device = device_of_request(c);
  c.body_object();
  auto lock = c.svc.store->lock();
  // Called only for its 404; the row itself is not needed.
  find_invite(c, device);
  // An accepted invitation can still be declined. One already cancelled or declined keeps its
  // status, and the reply is the same.
  Stmt(c.svc.store->raw(), "UPDATE invites SET status = 'declined' WHERE id = ?1 AND status IN ('pending', 'accepted')")
      .text(1, c.params[0])
      .run();
  return json_reply(Json::object());
}

// A session that ends takes its invitations to the other devices with it.
Reply session_end(Ctx& c) {
  Json body = c.body_object();
  req_string(body, "deviceId", 200);
  std::string session = req_string(body, "sessionId", 200);
  auto lock = c.svc.store->lock();
  // Declined invitations keep their status. A session without open invitations changes no row and
  // gets the same reply, so the call can be repeated. A device accepting afterwards is told that
  // the session has ended.
  Stmt(c.svc.store->raw(),
       "UPDATE invites SET status = 'cancelled' WHERE user_id = ?1 AND session_id = ?2 AND status IN ('pending', 'accepted')")
      .text(1, c.me().id)
      .text(2, session)
      .run();
  return json_reply(Json::object());
}

// --- focus events ---

void check_event(const Json& e) {
  if (!e.is_object()) fail(400, "Each event must be an object.", "INVALID_EVENT");
  // The checks below rely on this never returning: str and whole read through `it`, and the time
  // comparison reads both optionals, right after a failed test would have called it.
  auto invalid = [](const std::string& what) { fail(400, "Invalid event: " + what + ".", "INVALID_EVENT"); };
  auto str = [&](const char* key, std::size_t max) {
    auto it = e.find(key);
    if (it == e.end() || !it->is_string() || it->get<std::string>().empty() || it->get<std::string>().size() > max) {
      invalid(std::string(key) + " must be a text of 1 to " + std::to_string(max) + " bytes");
    }
    return it->get<std::string>();
  };
  auto whole = [&](const char* key) {
    auto it = e.find(key);
    // Negative numbers and fractions are not unsigned in the parsed JSON, so they fail here. The
    // top is 604,800 seconds: that value passes and 604,801 does not.
    if (it == e.end() || !it->is_number_unsigned() || it->get<std::uint64_t>() > 7ULL * 86400) {
      invalid(std::string(key) + " must be a whole number of seconds up to a week");
    }
  };
  auto flag = [&](const char* key) {
    auto it = e.find(key);
    if (it == e.end() || !it->is_boolean()) invalid(std::string(key) + " must be true or false");
  };
  str("clientEventId", 256);
  str("deviceId", 200);
  str("platform", 40);
  str("name", 200);
  auto started = parse_rfc3339(str("startedAt", 64));
  auto ended = parse_rfc3339(str("endedAt", 64));
  if (!started || !ended) invalid("startedAt and endedAt must be RFC 3339 times");
  // Equal times are accepted, so an event may have no length.
  if (*ended < *started) invalid("endedAt comes before startedAt");
  whole("plannedSeconds");
  whole("actualSeconds");
  flag("completed");
  flag("hardLock");
  flag("emergencyUsed");
}

// What is stored of an event: the members checked above, nothing else the client put beside them.
std::string stored_event(const Json& e) {
  Json kept = Json::object();
  // check_event must have passed first, since at() throws on a missing member. sync_events
  // compares this text with the stored one, so a key added or removed here would make a retry of
  // an already stored event look like a different session.
  for (const char* key : {"clientEventId", "deviceId", "platform", "name", "startedAt", "endedAt", "plannedSeconds",
                          "actualSeconds", "completed", "hardLock", "emergencyUsed"}) {
    kept[key] = e.at(key);
  }
  return kept.dump();
}

Reply sync_events(Ctx& c) {
  Json body = c.body_object();
  auto version = body.find("eventVersion");
  if (version == body.end() || !version->is_number_unsigned() || version->get<std::uint64_t>() != 2) {
    fail(400, "Only event version 2 is accepted.", "UNSUPPORTED_EVENT_VERSION");
  }
  auto events = body.find("events");
  if (events == body.end() || !events->is_array() || events->empty() || events->size() > 50) {
    fail(400, "events must be a list of 1 to 50 events.", "INVALID_EVENT");
  }
  // The whole batch is checked before the lock is taken: one bad event refuses all of them, and
  // stored_event can count on its members being there.
  for (const Json& e : *events) check_event(e);
  auto lock = c.svc.store->lock();
  return c.svc.store->transaction([&] {
    // The events this batch would store, against the account's quota: all or none of them.
    std::vector<std::string> fresh;
    // Only ids neither stored nor already seen in this batch count. For a, a, b with b stored,
    // `fresh` holds just a, and 1 is held against the quota.
    for (const Json& e : *events) {
      std::string id = e["clientEventId"];
      Stmt seen(c.svc.store->raw(), "SELECT 1 FROM focus_events WHERE user_id = ?1 AND client_event_id = ?2");
      if (!seen.text(1, c.me().id).text(2, id).step() && std::ranges::find(fresh, id) == fresh.end()) {
        fresh.push_back(id);
      }
    }
    int quota = c.svc.options.limits.focus_events_per_day;
    require_quota(c,
                  "SELECT received_at FROM focus_events WHERE user_id = ?1 AND received_at > ?2 "
                  "ORDER BY received_at DESC LIMIT 1 OFFSET ?3",
                  quota, static_cast<std::int64_t>(fresh.size()),
                  "This account has sent " + std::to_string(quota) + " focus sessions today. Try again later.");
    OJson results = OJson::array();
    for (const Json& e : *events) {
      std::string id = e["clientEventId"];
      std::string payload = stored_event(e);
      // Looked up again for each event because earlier ones of this batch may have been inserted
      // meanwhile: the second of two equal events finds the first and is "deduped".
      Stmt seen(c.svc.store->raw(), "SELECT payload, credited FROM focus_events WHERE user_id = ?1 AND client_event_id = ?2");
      if (seen.text(1, c.me().id).text(2, id).step()) {
        // The same id must carry the same stored members. Members outside that list were never
        // kept, so a difference in them alone is no conflict.
        if (seen.col_text(0) != payload) {
          fail(409, "This event id was already used for another session.", "EVENT_ID_CONFLICT");
        }
        // Credit is reported as it was stored, so a retry gets the answer the first sending got.
        results.push_back(OJson{{"clientEventId", id}, {"status", "deduped"}, {"credited", seen.col_int(1) != 0}});
        continue;
      }
      // A session of 0 actual seconds is stored and marked as seen like any other, only without
      // credit.
      bool credited = e["actualSeconds"].get<std::uint64_t>() > 0;
      Stmt(c.svc.store->raw(),
           "INSERT INTO focus_events (user_id, client_event_id, payload, credited, received_at) VALUES (?1, ?2, ?3, ?4, ?5)")
          .text(1, c.me().id)
          .text(2, id)
          .text(3, payload)
          .integer(4, credited ? 1 : 0)
          .integer(5, c.now)
          .run();
      results.push_back(OJson{{"clientEventId", id}, {"status", "stored"}, {"credited", credited}});
    }
    return json_reply(OJson{{"eventVersion", 2}, {"results", results}});
  });
}

}  // namespace

const std::vector<Route>& social_routes() {
  // Built once, on the first call, and handed out by reference afterwards. The `:id` of a path is
  // what its handler reads as c.params[0]. The funnel is the one open route, so funnel_track must
  // not use c.me(), which the other handlers rely on.
  static const std::vector<Route> routes{
      {"GET", {"feedback"}, Access::token, feedback_list},
      {"POST", {"feedback"}, Access::verified, feedback_submit},
      {"POST", {"feedback", ":id", "vote"}, Access::verified, feedback_vote},
      {"DELETE", {"feedback", ":id", "vote"}, Access::verified, feedback_unvote},
      {"POST", {"feedback", ":id", "report"}, Access::verified, feedback_report},
      {"POST", {"onboarding"}, Access::token, onboarding},
      {"POST", {"funnel", "track"}, Access::open, funnel_track},
      {"POST", {"sessions", "end"}, Access::token, session_end},
      {"GET", {"focus-invites", "pending"}, Access::token, invites_pending},
      {"POST", {"focus-invites"}, Access::verified, invites_send},
      {"POST", {"focus-invites", ":id", "accept"}, Access::token, invite_accept},
      {"POST", {"focus-invites", ":id", "decline"}, Access::token, invite_decline},
      {"POST", {"sync", "events", "v2"}, Access::token, sync_events},
  };
  return routes;
}

}  // namespace kelvane_cloud
