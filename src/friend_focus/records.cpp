/*
 * Turns JSON into typed room records, writes rooms and invitations back as JSON, and checks single
 * values. The readers settle shape alone and return a failure as text; range and meaning are left
 * to the validators. room_from joins the two, running read_room and then testing the id, status,
 * duration and clocks. Times stay text in the records, and timestamp turns them into milliseconds
 * on demand. No state is shared, so the functions need no order of calls.
 */
#include "friend_focus/records.h"

#include <cctype>

#include "friend_focus/fields.h"
#include "lib/utf8.h"

namespace friend_focus {

namespace f = fields;

namespace {

using f::Read;

bool is_hex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// ---- RFC 3339 ----

std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // Counts days from 1970-01-01 in a year that begins in March, which puts the leap day last. For
  // 1970-01-01, January belongs to 1969: era 4, year of era 369, day of year 306, day of era
  // 135080, and 4 * 146097 + 135080 - 719468 is 0.
  y -= m <= 2;
  // Division truncates toward zero, so 399 is taken off first for a negative year: January of year
  // 0 becomes year -1, and -400 / 400 gives era -1 with year of era 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // March is month 0 here, and (153 * month + 2) / 5 gives the days before it: 31 for April, 61
  // for May. The -3 wraps in unsigned arithmetic and comes out right after the sum.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned days_in_month(int y, unsigned m) {
  // The month indexes the table unchecked, so the caller must have kept it within 1 to 12.
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leap(y) ? 29 : kDays[m - 1];
}

// The number of `n` digits at `pos`, or nothing.
std::optional<int> digits(std::string_view s, std::size_t pos, std::size_t n) {
  if (pos + n > s.size()) return std::nullopt;
  int v = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (!is_digit(s[pos + i])) return std::nullopt;
    v = v * 10 + (s[pos + i] - '0');
  }
  return v;
}

// Accepts one full timestamp with a zone and nothing around it. 1970-01-01T01:00:00.5+01:00 is
// 3600 seconds of local time less an offset of 3600, plus 500 ms, so the result is 500.
std::optional<std::int64_t> parse_rfc3339_ms(std::string_view s) {
  // YYYY-MM-DDTHH:MM:SS[.frac](Z|+hh:mm|-hh:mm)
  if (s.size() < 20) return std::nullopt;
  auto year = digits(s, 0, 4);
  auto month = digits(s, 5, 2);
  auto day = digits(s, 8, 2);
  auto hour = digits(s, 11, 2);
  auto minute = digits(s, 14, 2);
  auto second = digits(s, 17, 2);
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  if (s[4] != '-' || s[7] != '-' || (s[10] != 'T' && s[10] != 't') || s[13] != ':' || s[16] != ':') return std::nullopt;
  if (*month < 1 || *month > 12) return std::nullopt;
  if (*day < 1 || static_cast<unsigned>(*day) > days_in_month(*year, static_cast<unsigned>(*month))) return std::nullopt;
  if (*hour > 23 || *minute > 59 || *second > 59) return std::nullopt;
  std::size_t pos = 19;
  std::int64_t fraction_ms = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    const std::size_t start = pos;
    while (pos < s.size() && is_digit(s[pos])) {
      // Digits past the third are read but dropped without rounding: .1239 is 123 ms. A shorter
      // fraction is scaled up below, so .5 goes 5, 50, 500.
      if (pos - start < 3) fraction_ms = fraction_ms * 10 + (s[pos] - '0');
      ++pos;
    }
    const std::size_t count = pos - start;
    if (count == 0) return std::nullopt;
    for (std::size_t k = count; k < 3; ++k) fraction_ms *= 10;
  }
  if (pos >= s.size()) return std::nullopt;
  std::int64_t offset_s = 0;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    const int sign = s[pos] == '+' ? 1 : -1;
    // With the sign at pos, hours sit at pos + 1, the colon at pos + 3 and minutes at pos + 4, six
    // characters in all. The colon is required, so +0100 is refused.
    auto oh = digits(s, pos + 1, 2);
    auto om = digits(s, pos + 4, 2);
    if (!oh || !om || pos + 3 >= s.size() || s[pos + 3] != ':' || *oh > 23 || *om > 59) return std::nullopt;
    offset_s = sign * (*oh * 3600 + *om * 60);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  const std::int64_t days = days_from_civil(*year, static_cast<unsigned>(*month), static_cast<unsigned>(*day));
  const std::int64_t seconds = days * 86400 + *hour * 3600 + *minute * 60 + *second - offset_s;
  return seconds * 1000 + fraction_ms;
}

}  // namespace

// ---- readers ----

std::string_view attempt_kind_name(AttemptKind kind) { return kind == AttemptKind::app ? "app" : "website"; }

Read<RoomMember> read_room_member(const json::Value& v) {
  RoomMember m;
  auto t = f::Table::of(v, {"id", "displayName", "ready", "role", "isMe"}, f::Arity::exact, "RoomMember");
  if (!t) return std::unexpected(t.error());
  FIELDS_TRY(m.id, f::string(*t, "id"));
  FIELDS_TRY(m.display_name, f::string(*t, "displayName"));
  FIELDS_TRY(m.ready, f::boolean(*t, "ready"));
  FIELDS_TRY(m.role, f::string(*t, "role"));
  FIELDS_TRY(m.is_me, f::boolean(*t, "isMe"));
  return m;
}

Read<RoomMe> read_room_me(const json::Value& v) {
  RoomMe me;
  auto t = f::Table::of(v, {"isHost", "ready"}, f::Arity::exact, "RoomMe");
  if (!t) return std::unexpected(t.error());
  FIELDS_TRY(me.is_host, f::boolean(*t, "isHost"));
  FIELDS_TRY(me.ready, f::boolean(*t, "ready"));
  return me;
}

// An unknown status, a duration out of range or an unreadable time passes here and is caught by
// room_from. Code that calls this reader directly gets none of those tests.
Read<Room> read_room(const json::Value& v) {
  Room r;
  auto t = f::Table::of(v,
                        {"id", "inviteCode", "name", "durationMinutes", "hardLock", "status", "startsAt", "endsAt",
                         "expiresAt", "members", "me"},
                        f::Arity::exact, "Room");
  if (!t) return std::unexpected(t.error());
  FIELDS_TRY(r.id, f::string(*t, "id"));
  FIELDS_TRY(r.invite_code, f::string(*t, "inviteCode"));
  FIELDS_TRY(r.name, f::opt_string(*t, "name"));
  FIELDS_TRY(r.duration_minutes, f::u32(*t, "durationMinutes"));
  FIELDS_TRY(r.hard_lock, f::boolean(*t, "hardLock"));
  FIELDS_TRY(r.status, f::string(*t, "status"));
  FIELDS_TRY(r.starts_at, f::opt_string(*t, "startsAt"));
  FIELDS_TRY(r.ends_at, f::opt_string(*t, "endsAt"));
  FIELDS_TRY(r.expires_at, f::string(*t, "expiresAt"));
  const json::Value* members = nullptr;
  FIELDS_TRY(members, f::value(*t, "members"));
  FIELDS_TRY(r.members, f::list<RoomMember>(*members, "Room: field `members`", read_room_member));
  const json::Value* me = nullptr;
  FIELDS_TRY(me, f::value(*t, "me"));
  FIELDS_TRY(r.me, read_room_me(*me));
  return r;
}

// Takes the name as plain text or as the sole key of an object holding null, so both "app" and
// {"app": null} give AttemptKind::app. Names are matched exactly, case included.
Read<AttemptKind> read_attempt_kind(const json::Value& v) {
  auto named = [](std::string_view s) -> std::optional<AttemptKind> {
    if (s == "app") return AttemptKind::app;
    if (s == "website") return AttemptKind::website;
    return std::nullopt;
  };
  if (v.is_string()) {
    if (auto k = named(v.get_ref<const std::string&>())) return *k;
    return std::unexpected("AttemptKind: unknown variant `" + v.get<std::string>() + "`, expected `app` or `website`");
  }
  if (v.is_object() && v.size() == 1 && v.begin().value().is_null()) {
    if (auto k = named(v.begin().key())) return *k;
  }
  return std::unexpected(std::string("AttemptKind: expected `app` or `website`, found ") +
                         std::string(json::field::kind_name(v)));
}

Read<RoomEvent> read_room_event(const json::Value& v) {
  RoomEvent e;
  auto t = f::Table::of(v, {"id", "kind", "actorDisplayName", "createdAt"}, f::Arity::exact, "RoomEvent");
  if (!t) return std::unexpected(t.error());
  FIELDS_TRY(e.id, f::string(*t, "id"));
  const json::Value* kind = nullptr;
  FIELDS_TRY(kind, f::value(*t, "kind"));
  FIELDS_TRY(e.kind, read_attempt_kind(*kind));
  FIELDS_TRY(e.actor_display_name, f::string(*t, "actorDisplayName"));
  FIELDS_TRY(e.created_at, f::string(*t, "createdAt"));
  return e;
}

Read<RoomEventsPage> read_room_events_page(const json::Value& v) {
  RoomEventsPage p;
  auto t = f::Table::of(v, {"events", "nextCursor", "hasMore"}, f::Arity::exact, "RoomEventsPage");
  if (!t) return std::unexpected(t.error());
  const json::Value* events = nullptr;
  FIELDS_TRY(events, f::value(*t, "events"));
  FIELDS_TRY(p.events, f::list<RoomEvent>(*events, "RoomEventsPage: field `events`", read_room_event));
  FIELDS_TRY(p.next_cursor, f::string(*t, "nextCursor"));
  FIELDS_TRY(p.has_more, f::boolean(*t, "hasMore"));
  return p;
}

Read<Invitation> read_invitation(const json::Value& v) {
  Invitation i;
  auto t = f::Table::of(v, {"code", "name", "durationMinutes", "hardLock", "memberCount", "capacity"},
                        f::Arity::exact, "Invitation");
  if (!t) return std::unexpected(t.error());
  FIELDS_TRY(i.code, f::string(*t, "code"));
  FIELDS_TRY(i.name, f::opt_string(*t, "name"));
  FIELDS_TRY(i.duration_minutes, f::u32(*t, "durationMinutes"));
  FIELDS_TRY(i.hard_lock, f::boolean(*t, "hardLock"));
  FIELDS_TRY(i.member_count, f::u64(*t, "memberCount"));
  FIELDS_TRY(i.capacity, f::u64(*t, "capacity"));
  return i;
}

Read<CreateInput> read_create_input(const json::Value& v) {
  CreateInput c;
  auto t = f::Table::of(v, {"name", "durationMinutes", "hardLock", "displayName"}, f::Arity::exact, "CreateInput");
  if (!t) return std::unexpected(t.error());
  FIELDS_TRY(c.name, f::opt_string(*t, "name"));
  FIELDS_TRY(c.duration_minutes, f::u32(*t, "durationMinutes"));
  FIELDS_TRY(c.hard_lock, f::boolean(*t, "hardLock"));
  FIELDS_TRY(c.display_name, f::opt_string(*t, "displayName"));
  return c;
}

// The code is kept as typed here; the function code trims, upper-cases and checks it.
Read<JoinInput> read_join_input(const json::Value& v) {
  JoinInput j;
  auto t = f::Table::of(v, {"code", "displayName", "acceptedHardLock"}, f::Arity::exact, "JoinInput");
  if (!t) return std::unexpected(t.error());
  FIELDS_TRY(j.code, f::string(*t, "code"));
  FIELDS_TRY(j.display_name, f::opt_string(*t, "displayName"));
  FIELDS_TRY(j.accepted_hard_lock, f::boolean(*t, "acceptedHardLock"));
  return j;
}


// ---- writers ----

namespace {

template <class J>
J optional_text(const std::optional<std::string>& s) {
  // Absence is written as null and not left out, so the object has the key either way, as the
  // readers' key lists name it.
  return s ? J(*s) : J(nullptr);
}

// One body serves both JSON types, which keeps their keys and values the same. Starting from
// array() makes a room without members write [] and not null.
template <class J>
J room_to(const Room& room) {
  J members = J::array();
  for (const auto& m : room.members) {
    J member = J::object();
    member["id"] = m.id;
    member["displayName"] = m.display_name;
    member["ready"] = m.ready;
    member["role"] = m.role;
    member["isMe"] = m.is_me;
    members.push_back(std::move(member));
  }
  J me = J::object();
  me["isHost"] = room.me.is_host;
  me["ready"] = room.me.ready;
  J out = J::object();
  out["id"] = room.id;
  out["inviteCode"] = room.invite_code;
  out["name"] = optional_text<J>(room.name);
  out["durationMinutes"] = room.duration_minutes;
  out["hardLock"] = room.hard_lock;
  out["status"] = room.status;
  out["startsAt"] = optional_text<J>(room.starts_at);
  out["endsAt"] = optional_text<J>(room.ends_at);
  out["expiresAt"] = room.expires_at;
  out["members"] = std::move(members);
  out["me"] = std::move(me);
  return out;
}

}  // namespace

json::Ordered room_json(const Room& room) { return room_to<json::Ordered>(room); }
json::Value room_value(const Room& room) { return room_to<json::Value>(room); }

json::Ordered invitation_json(const Invitation& inv) {
  json::Ordered out = json::Ordered::object();
  out["code"] = inv.code;
  out["name"] = optional_text<json::Ordered>(inv.name);
  out["durationMinutes"] = inv.duration_minutes;
  out["hardLock"] = inv.hard_lock;
  out["memberCount"] = inv.member_count;
  out["capacity"] = inv.capacity;
  return out;
}

// ---- validators ----

bool valid_id(std::string_view text) {
  if (text.size() != 24) return false;
  for (char c : text)
    if (!is_hex(c)) return false;
  return true;
}

std::expected<std::int64_t, std::string> timestamp(std::string_view text) {
  auto ms = parse_rfc3339_ms(text);
  // Zero and earlier are refused, so 1970-01-01T00:00:00Z is an error, and callers can cast the
  // result to unsigned without wrapping.
  if (!ms || *ms <= 0) return std::unexpected(std::string(kInvalidClock));
  return *ms;
}

std::expected<Room, std::string> room_from(json::Value reply) {
  // A reply that is no object, or has no room in it, leaves null here, and read_room then fails
  // with the same text as for a malformed room.
  json::Value inner = nullptr;
  if (reply.is_object()) {
    if (auto it = reply.find("room"); it != reply.end()) inner = std::move(*it);
  }
  auto read = read_room(inner);
  if (!read) return std::unexpected(std::string(kUnreadableRoom));
  Room& room = *read;
  const bool known_status = room.status == "waiting" || room.status == "active" || room.status == "ended";
  bool has_me = false;
  for (const auto& m : room.members) has_me = has_me || m.is_me;
  if (!valid_id(room.id) || !known_status || room.duration_minutes < kMinDurationMinutes ||
      room.duration_minutes > kMaxDurationMinutes || !has_me)
    return std::unexpected(std::string(kIncompatibleRoom));
  if (auto expires = timestamp(room.expires_at); !expires) return std::unexpected(expires.error());
  // Start and end are tested for an active room alone; a waiting or ended one may lack them. Both
  // are positive by the time they are compared, so the subtraction cannot overflow.
  if (room.status == "active") {
    auto starts = timestamp(room.starts_at.value_or(""));
    if (!starts) return std::unexpected(starts.error());
    auto ends = timestamp(room.ends_at.value_or(""));
    if (!ends) return std::unexpected(ends.error());
    if (*ends <= *starts || *ends - *starts > kMaxSharedSessionMs)
      return std::unexpected(std::string(kInvalidSessionDuration));
  }
  return std::move(room);
}

std::expected<std::string, std::string> code(std::string_view typed) {
  // Trimming and upper-casing come before the tests, so a code typed in small letters with spaces
  // around it is judged in capitals without them.
  std::string c = utf8::trim_white_space(typed);
  for (char& ch : c)
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
  if (c.size() != kCodeLength) return std::unexpected(std::string(kInvalidCode));
  for (char ch : c)
    if (kCodeAlphabet.find(ch) == std::string_view::npos) return std::unexpected(std::string(kInvalidCode));
  return c;
}

std::expected<std::optional<std::string>, std::string> optional_name(const std::optional<std::string>& name) {
  // There are three outcomes: an error for a name too long, an empty optional for an absent or
  // blank one, and otherwise the trimmed text. Length is counted in Unicode scalars after
  // trimming, so outer spaces do not use up the limit.
  if (!name) return std::optional<std::string>{};
  std::string trimmed = utf8::trim_white_space(*name);
  if (trimmed.empty()) return std::optional<std::string>{};
  if (utf8::scalar_count(trimmed) > kMaxNameChars) return std::unexpected(std::string(kNameTooLong));
  return std::optional<std::string>(std::move(trimmed));
}

bool valid_cursor(std::string_view text) {
  // The letters, digits, _ and - accepted below need no escaping in a URL, so a valid cursor can
  // be put into one as it is.
  if (text.empty() || text.size() > 256) return false;
  for (char c : text) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_digit(c) || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace friend_focus
