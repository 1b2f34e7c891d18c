// Study rooms shared with friends: a lobby of up to four members opened by an invitation code,
// readiness, the host's start of the shared timer, departures acknowledged by membership, and the
// feed of blocked attempts that the members' Macs report. Every refusal the room screen can show
// carries a text the page recognises, so the user reads the page's own message for it.
#include <sodium.h>

#include <httplib.h>

#include "internal.h"

namespace kelvane_cloud {

namespace {

constexpr int kCapacity = 4;
constexpr std::string_view kCodeAlphabet = "23456789ABCDEFGHJKLMNPQRSTUVWXYZ";
constexpr std::int64_t kKeepAfterEndMs = 60LL * 60 * 1000;

// A name or display name: trimmed, at most 40 characters, nothing when empty.
std::optional<std::string> room_name(const Json& body, const char* key) {
  auto raw = opt_string(body, key, 1000);
  if (!raw) return std::nullopt;
  std::string trimmed = trim_ws(*raw);
  if (trimmed.empty()) return std::nullopt;
  if (!valid_utf8(trimmed) || scalar_count(trimmed) > 40) bad_request("Names must be 40 characters or fewer.");
  for (unsigned char ch : trimmed) {
    if (ch < 0x20 || ch == 0x7f) bad_request(std::string(key) + " must not hold control characters");
  }
  return trimmed;
}

std::string normalise_code(std::string_view raw) {
  std::string code = trim_ws(raw);
  for (char& ch : code) {
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
  }
  return code;
}

std::string new_code(Store& store) {
  for (;;) {
    std::string code;
    for (int i = 0; i < 8; ++i) code += kCodeAlphabet[randombytes_uniform(static_cast<std::uint32_t>(kCodeAlphabet.size()))];
    Stmt taken(store.raw(), "SELECT 1 FROM rooms WHERE invite_code = ?1");
    if (!taken.text(1, code).step()) return code;
  }
}

struct RoomRow {
  std::string id, code;
  std::optional<std::string> name;
  std::int64_t duration = 0;
  bool hard = false;
  std::string status;
  std::optional<std::int64_t> starts, ends;
  std::int64_t expires = 0;
};

// The room as it stands now: a shared session whose end has passed is over, which is written
// down unless `persist` is false (a reader under a read lease). The caller holds a lease.
std::optional<RoomRow> load_room(Ctx& c, const std::string& where, const std::string& key, bool persist = true) {
  Stmt st(c.svc.store->raw(),
          "SELECT id, invite_code, name, duration_minutes, hard_lock, status, starts_at, ends_at, expires_at "
          "FROM rooms WHERE " + where + " = ?1");
  if (!st.text(1, key).step()) return std::nullopt;
  RoomRow r{st.col_text(0), st.col_text(1), st.col_opt_text(2), st.col_int(3), st.col_int(4) != 0, st.col_text(5),
            st.col_null(6) ? std::nullopt : std::optional(st.col_int(6)),
            st.col_null(7) ? std::nullopt : std::optional(st.col_int(7)), st.col_int(8)};
  if (r.status == "active" && r.ends && *r.ends <= c.now) {
    r.status = "ended";
    if (persist) Stmt(c.svc.store->raw(), "UPDATE rooms SET status = 'ended' WHERE id = ?1").text(1, r.id).run();
  }
  return r;
}

std::int64_t member_count(Ctx& c, const std::string& room) {
  Stmt st(c.svc.store->raw(), "SELECT COUNT(*) FROM room_members WHERE room_id = ?1 AND left_at IS NULL");
  st.text(1, room).step();
  return st.col_int(0);
}

struct Membership {
  std::string id;
  std::string display_name;
  std::string role;
  bool ready = false;
};

std::optional<Membership> membership(Ctx& c, const std::string& room) {
  Stmt st(c.svc.store->raw(),
          "SELECT id, display_name, role, ready FROM room_members WHERE room_id = ?1 AND user_id = ?2 "
          "AND left_at IS NULL");
  if (!st.text(1, room).text(2, c.me().id).step()) return std::nullopt;
  return Membership{st.col_text(0), st.col_text(1), st.col_text(2), st.col_int(3) != 0};
}

[[noreturn]] void room_not_found() { fail(404, "Room not found, or you are not in it.", "ROOM_NOT_FOUND"); }

// The room of the path, for one of its present members.
RoomRow member_room(Ctx& c, bool persist = true) {
  auto room = load_room(c, "id", c.params[0], persist);
  if (!room || !membership(c, room->id)) room_not_found();
  return *room;
}

Reply room_reply(Ctx& c, const RoomRow& r, int status = 200) {
  Stmt st(c.svc.store->raw(),
          "SELECT id, user_id, display_name, ready, role FROM room_members WHERE room_id = ?1 AND left_at IS NULL "
          "ORDER BY joined_seq");
  st.text(1, r.id);
  OJson members = OJson::array();
  OJson me{{"isHost", false}, {"ready", false}};
  while (st.step()) {
    bool is_me = st.col_text(1) == c.me().id;
    bool ready = st.col_int(3) != 0;
    std::string role = st.col_text(4);
    members.push_back(OJson{{"id", st.col_text(0)},
                            {"displayName", st.col_text(2)},
                            {"ready", ready},
                            {"role", role},
                            {"isMe", is_me}});
    if (is_me) me = OJson{{"isHost", role == "host"}, {"ready", ready}};
  }
  auto time_or_null = [](const std::optional<std::int64_t>& ms) { return ms ? OJson(iso_time(*ms)) : OJson(nullptr); };
  OJson room{{"id", r.id},
             {"inviteCode", r.code},
             {"name", r.name ? OJson(*r.name) : OJson(nullptr)},
             {"durationMinutes", r.duration},
             {"hardLock", r.hard},
             {"status", r.status},
             {"startsAt", time_or_null(r.starts)},
             {"endsAt", time_or_null(r.ends)},
             {"expiresAt", iso_time(r.expires)},
             {"members", members},
             {"me", me}};
  return json_reply(OJson{{"room", room}}, status);
}

// A lobby that is still open, as its invitation sees it (preview, join): a room that ended is an
// invitation that expired.
void require_open_invitation(Ctx& c, const RoomRow& r) {
  if (r.status == "active") fail(409, "This room has already started.", "ROOM_NOT_WAITING");
  if (r.status != "waiting" || r.expires <= c.now) fail(410, "This invitation has expired.", "ROOM_EXPIRED");
}

// The same for a member of the room (ready, start).
void require_open_lobby(Ctx& c, const RoomRow& r) {
  if (r.status == "active") fail(409, "This room has already started.", "ROOM_NOT_WAITING");
  if (r.status != "waiting") fail(409, "This room can no longer start.", "ROOM_NOT_WAITING");
  if (r.expires <= c.now) fail(410, "This invitation has expired.", "ROOM_EXPIRED");
}

// Every room an account opens or joins counts against its daily share.
void spend_room(Ctx& c) {
  if (std::int64_t wait = c.svc.guards->rooms.try_spend(c.me().id, c.now)) {
    too_many("You have opened or joined " + std::to_string(c.svc.options.limits.rooms_per_day) +
                 " study rooms today. Try again later.",
             wait);
  }
}

// A membership is numbered after the room's newest one (found through the room's index, without
// reading other rooms' members): the numbers order a room's members and tell a later membership
// of the same user from an earlier one.
void add_member(Ctx& c, const std::string& room, const std::string& name, const char* role) {
  Stmt(c.svc.store->raw(),
       "INSERT INTO room_members (id, room_id, user_id, display_name, ready, role, joined_seq) "
       "VALUES (?1, ?2, ?3, ?4, 0, ?5, (SELECT COALESCE(MAX(joined_seq), 0) + 1 FROM room_members WHERE room_id = ?2))")
      .text(1, random_hex_id())
      .text(2, room)
      .text(3, c.me().id)
      .text(4, name)
      .text(5, role)
      .run();
}

Reply create(Ctx& c) {
  Json body = c.body_object();
  auto minutes = body.find("durationMinutes");
  if (minutes == body.end() || !minutes->is_number_integer() || minutes->get<std::int64_t>() < 15 ||
      minutes->get<std::int64_t>() > 779) {
    bad_request("Choose a duration between 15 and 779 minutes.");
  }
  std::int64_t duration = minutes->get<std::int64_t>();
  bool hard = req_bool(body, "hardLock");
  auto name = room_name(body, "name");
  std::string display = room_name(body, "displayName").value_or("Friend");
  auto lock = c.svc.store->lock();
  spend_room(c);
  return c.svc.store->transaction([&] {
    RoomRow r{random_hex_id(), new_code(*c.svc.store), name, duration, hard, "waiting", std::nullopt, std::nullopt,
              c.now + c.svc.lobby_ttl_ms.load()};
    Stmt(c.svc.store->raw(),
         "INSERT INTO rooms (id, invite_code, name, duration_minutes, hard_lock, status, expires_at, created_at) "
         "VALUES (?1, ?2, ?3, ?4, ?5, 'waiting', ?6, ?7)")
        .text(1, r.id)
        .text(2, r.code)
        .opt_text(3, r.name)
        .integer(4, duration)
        .integer(5, hard ? 1 : 0)
        .integer(6, r.expires)
        .integer(7, c.now)
        .run();
    add_member(c, r.id, display, "host");
    return room_reply(c, r, 201);
  });
}

RoomRow room_by_code(Ctx& c, const std::string& raw) {
  auto room = load_room(c, "invite_code", normalise_code(raw));
  if (!room) fail(404, "Invitation not found or expired.", "INVITATION_NOT_FOUND");
  return *room;
}

Reply preview(Ctx& c) {
  auto lock = c.svc.store->lock();
  RoomRow r = room_by_code(c, c.params[0]);
  require_open_invitation(c, r);
  return json_reply(OJson{{"invitation", OJson{{"code", r.code},
                                                {"name", r.name ? OJson(*r.name) : OJson(nullptr)},
                                                {"durationMinutes", r.duration},
                                                {"hardLock", r.hard},
                                                {"memberCount", member_count(c, r.id)},
                                                {"capacity", kCapacity}}}});
}

Reply join(Ctx& c) {
  Json body = c.body_object();
  auto code_member = body.find("code");
  if (code_member == body.end() || !code_member->is_string() || code_member->get_ref<const std::string&>().empty() ||
      code_member->get_ref<const std::string&>().size() > 64) {
    bad_request("Enter the 8-character invite code.");
  }
  std::string code = code_member->get<std::string>();
  bool accepted = req_bool(body, "acceptedHardLock");
  std::string display = room_name(body, "displayName").value_or("Friend");
  auto lock = c.svc.store->lock();
  return c.svc.store->transaction([&] {
    RoomRow r = room_by_code(c, code);
    if (membership(c, r.id)) return room_reply(c, r);  // joining twice changes nothing
    require_open_invitation(c, r);
    if (r.hard && !accepted) fail(409, "Hard Lock consent is required to join this room.", "HARD_LOCK_NOT_ACCEPTED");
    if (member_count(c, r.id) >= kCapacity) fail(409, "This room is full.", "ROOM_FULL");
    spend_room(c);
    add_member(c, r.id, display, "member");
    return room_reply(c, r);
  });
}

Reply read(Ctx& c) {
  auto lock = c.svc.store->lock();
  return room_reply(c, member_room(c));
}

Reply ready(Ctx& c) {
  Json body = c.body_object();
  bool value = req_bool(body, "ready");
  auto lock = c.svc.store->lock();
  RoomRow r = member_room(c);
  require_open_lobby(c, r);
  Stmt(c.svc.store->raw(), "UPDATE room_members SET ready = ?3 WHERE room_id = ?1 AND user_id = ?2 AND left_at IS NULL")
      .text(1, r.id)
      .text(2, c.me().id)
      .integer(3, value ? 1 : 0)
      .run();
  return room_reply(c, r);
}

Reply start(Ctx& c) {
  c.body_object();
  auto lock = c.svc.store->lock();
  RoomRow r = member_room(c);
  if (r.status == "active") return room_reply(c, r);
  require_open_lobby(c, r);
  if (membership(c, r.id)->role != "host") fail(403, "Only the host can start the room.", "NOT_HOST");
  Stmt count(c.svc.store->raw(),
             "SELECT COUNT(*), COALESCE(SUM(ready), 0) FROM room_members WHERE room_id = ?1 AND left_at IS NULL");
  count.text(1, r.id).step();
  if (count.col_int(0) < 2) fail(409, "Invite at least one friend before starting the room.", "NOT_ENOUGH_MEMBERS");
  if (count.col_int(1) != count.col_int(0)) fail(409, "Everyone must be ready before the host starts.", "NOT_READY");
  std::int64_t length = c.svc.session_override().value_or(r.duration * 60'000);
  r.status = "active";
  r.starts = c.now;
  r.ends = c.now + length;
  r.expires = *r.ends + kKeepAfterEndMs;
  Stmt(c.svc.store->raw(),
       "UPDATE rooms SET status = 'active', starts_at = ?2, ends_at = ?3, expires_at = ?4 WHERE id = ?1")
      .text(1, r.id)
      .integer(2, *r.starts)
      .integer(3, *r.ends)
      .integer(4, r.expires)
      .run();
  return room_reply(c, r);
}

// A departure names the membership it ends, so a retried one can never end a later membership
// of the same user: that one is "superseded", a repeat of a finished one "already_left".
Reply leave(Ctx& c) {
  Json body = c.body_object();
  std::string expected = req_string(body, "expectedMemberId", 64);
  auto lock = c.svc.store->lock();
  return c.svc.store->transaction([&] {
    auto room = load_room(c, "id", c.params[0]);
    if (!room) room_not_found();
    Stmt st(c.svc.store->raw(),
            "SELECT role, joined_seq, left_at FROM room_members WHERE id = ?1 AND room_id = ?2 AND user_id = ?3");
    if (!st.text(1, expected).text(2, room->id).text(3, c.me().id).step()) {
      fail(404, "This membership is not yours.", "MEMBER_NOT_FOUND");
    }
    std::string role = st.col_text(0);
    std::int64_t seq = st.col_int(1);
    std::string status;
    if (st.col_null(2)) {
      Stmt(c.svc.store->raw(), "UPDATE room_members SET left_at = ?2, ready = 0 WHERE id = ?1")
          .text(1, expected)
          .integer(2, c.now)
          .run();
      status = "left";
      if (role == "host") {
        // The longest-standing member takes over; a lobby nobody is left in is closed.
        Stmt next(c.svc.store->raw(),
                  "SELECT id FROM room_members WHERE room_id = ?1 AND left_at IS NULL ORDER BY joined_seq LIMIT 1");
        if (next.text(1, room->id).step()) {
          Stmt(c.svc.store->raw(), "UPDATE room_members SET role = 'host' WHERE id = ?1").text(1, next.col_text(0)).run();
        }
      }
      if (member_count(c, room->id) == 0 && room->status == "waiting") {
        Stmt(c.svc.store->raw(), "UPDATE rooms SET status = 'ended' WHERE id = ?1").text(1, room->id).run();
      }
    } else {
      Stmt newer(c.svc.store->raw(),
                 "SELECT 1 FROM room_members WHERE room_id = ?1 AND user_id = ?2 AND joined_seq > ?3");
      status = newer.text(1, room->id).text(2, c.me().id).integer(3, seq).step() ? "superseded" : "already_left";
    }
    return json_reply(OJson{{"version", 2}, {"membershipId", expected}, {"status", status}});
  });
}

// The attempts of rooms whose shared session ended more than a retention ago are dropped, a few
// rooms at a time on each report. Sessions end in the order of their end times as the clock runs,
// so the rooms are taken in that order from where the last sweep stopped.
void forget_ended_rooms_attempts(Ctx& c) {
  std::int64_t cutoff = c.now - c.svc.options.limits.ended_room_attempts_kept_ms;
  std::int64_t from = c.svc.rooms_swept_until.load();
  if (from >= cutoff) return;
  Stmt ended(c.svc.store->raw(),
             "SELECT id, ends_at FROM rooms WHERE ends_at > ?1 AND ends_at <= ?2 ORDER BY ends_at LIMIT 32");
  ended.integer(1, from).integer(2, cutoff);
  std::int64_t until = cutoff;
  int rooms = 0;
  while (ended.step()) {
    Stmt(c.svc.store->raw(), "DELETE FROM room_events WHERE room_id = ?1").text(1, ended.col_text(0)).run();
    until = ended.col_int(1);
    ++rooms;
  }
  c.svc.rooms_swept_until = rooms == 32 ? until : cutoff;
}

std::int64_t parse_cursor(const std::map<std::string, std::string>& query) {
  auto it = query.find("after");
  if (it == query.end()) return 0;
  const std::string& cur = it->second;
  if (cur.size() < 2 || cur.size() > 19 || cur[0] != 'c' ||
      !std::all_of(cur.begin() + 1, cur.end(), [](char ch) { return ch >= '0' && ch <= '9'; })) {
    fail(400, "This feed position is not valid.", "INVALID_CURSOR");
  }
  return std::stoll(cur.substr(1));
}

// The feed shows a member the other members' blocked attempts, oldest first. A page reads the
// room's index from the cursor on, under a read lease: neither the size of the table nor a writer
// holds it up.
Reply events(Ctx& c) {
  std::int64_t after = parse_cursor(c.query);
  auto lease = c.svc.store->read();
  RoomRow r = member_room(c, false);
  int page = std::clamp(c.svc.options.event_page_size, 1, 100);
  Stmt st(c.svc.store->raw(),
          "SELECT seq, id, kind, actor_display_name, created_at FROM room_events WHERE room_id = ?1 AND seq > ?2 "
          "AND user_id != ?3 ORDER BY seq LIMIT ?4");
  st.text(1, r.id).integer(2, after).text(3, c.me().id).integer(4, page + 1);
  OJson list = OJson::array();
  std::int64_t last = after;
  bool more = false;
  while (st.step()) {
    if (static_cast<int>(list.size()) == page) {
      more = true;
      break;
    }
    last = st.col_int(0);
    list.push_back(OJson{{"id", st.col_text(1)},
                         {"kind", st.col_text(2)},
                         {"actorDisplayName", st.col_text(3)},
                         {"createdAt", iso_time(st.col_int(4))}});
  }
  return json_reply(OJson{{"events", list}, {"nextCursor", "c" + std::to_string(last)}, {"hasMore", more}});
}

Reply attempt(Ctx& c) {
  Json body = c.body_object();
  std::string event_id = req_string(body, "eventId", 200);
  std::string kind = req_string(body, "kind", 16);
  if (kind != "app" && kind != "website") bad_request("kind must be app or website");
  auto lock = c.svc.store->lock();
  RoomRow r = member_room(c);
  if (r.status != "active") fail(409, "This room's shared session is not running.", "ROOM_NOT_ACTIVE");
  Stmt seen(c.svc.store->raw(), "SELECT 1 FROM room_events WHERE room_id = ?1 AND user_id = ?2 AND event_id = ?3");
  if (seen.text(1, r.id).text(2, c.me().id).text(3, event_id).step()) return json_reply(Json::object());
  // A member's reports in one room: the program sends at most one a minute, so the quota is far
  // above what a whole session of the longest length sends. Counted through the room's index,
  // reading at most the quota's rows.
  int quota = c.svc.options.limits.room_attempts_per_member;
  Stmt full(c.svc.store->raw(), "SELECT 1 FROM room_events WHERE room_id = ?1 AND user_id = ?2 LIMIT 1 OFFSET ?3");
  if (full.text(1, r.id).text(2, c.me().id).integer(3, std::max(quota, 1) - 1).step() || quota <= 0) {
    too_many("You have reported " + std::to_string(quota) + " blocked attempts in this room.",
             r.ends ? *r.ends - c.now : 1000);
  }
  forget_ended_rooms_attempts(c);
  Stmt(c.svc.store->raw(),
       "INSERT OR IGNORE INTO room_events (id, room_id, user_id, event_id, kind, actor_display_name, created_at) "
       "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)")
      .text(1, random_hex_id())
      .text(2, r.id)
      .text(3, c.me().id)
      .text(4, event_id)
      .text(5, kind)
      .text(6, membership(c, r.id)->display_name)
      .integer(7, c.now)
      .run();
  return json_reply(Json::object());
}

}  // namespace

const std::vector<Route>& room_routes() {
  static const std::vector<Route> routes{
      {"GET", {"friend-focus", "invitations", ":code"}, Access::verified, preview},
      {"POST", {"friend-focus", "rooms"}, Access::verified, create},
      {"POST", {"friend-focus", "join"}, Access::verified, join},
      {"GET", {"friend-focus", "rooms", ":id"}, Access::verified, read},
      {"POST", {"friend-focus", "rooms", ":id", "ready"}, Access::verified, ready},
      {"POST", {"friend-focus", "rooms", ":id", "start"}, Access::verified, start},
      {"POST", {"friend-focus", "rooms", ":id", "leave", "v2"}, Access::verified, leave},
      {"GET", {"friend-focus", "rooms", ":id", "events"}, Access::verified, events},
      {"POST", {"friend-focus", "rooms", ":id", "attempts"}, Access::verified, attempt},
  };
  return routes;
}

}  // namespace kelvane_cloud
