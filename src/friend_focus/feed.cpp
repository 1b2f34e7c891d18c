#include "friend_focus/feed.h"

#include <atomic>
#include <optional>

#include "friend_focus/clock.h"
#include "friend_focus/events.h"
#include "friend_focus/friend_focus.h"
#include "friend_focus/study_room_policy.h"
#include "friend_focus/transport.h"
#include "shell/app.h"
#include "shell/notify.h"
#include "store/log.h"

namespace friend_focus {

namespace {

constexpr std::string_view kTarget = "kelvane_lib::friend_focus";
constexpr std::string_view kNotRefreshed = "study-room notifications could not be refreshed";

std::atomic<std::int64_t> g_budget_ms{kEventBudget.count()};

using Events = std::expected<std::vector<RoomEvent>, std::string>;

// The feed is followed in the lobby (first page only) and while the shared session runs; never
// once this Mac is leaving or the session is over. The error is the room's unreadable end.
std::expected<bool, std::string> feed_open(const RoomState& s) {
  const Room& room = *s.room;
  if (s.pending_leave) return false;
  if (room.status == "waiting") return true;
  if (room.status != "active") return false;
  auto ends = timestamp(room.ends_at.value_or(""));
  if (!ends) return std::unexpected(std::move(ends.error()));
  return now_ms() < static_cast<std::uint64_t>(*ends);
}

// A position taken under another preference no longer counts: the next page is read from the start
// of the feed again, silently.
void restamp(RoomAlerts& alerts, const AlertPreference& pref) {
  if (alerts.preference_revision != pref.revision || alerts.enabled != pref.enabled) {
    alerts.cursor.reset();
    alerts.has_more = false;
  }
  alerts.preference_revision = pref.revision;
  alerts.enabled = pref.enabled;
}

// Whether this Mac protects the room right now, as a notice needs.
bool protecting(const RoomState& s) {
  if (s.pending_leave || s.consumed || !s.room || s.room->status != "active" || !s.policy) return false;
  if (now_ms() >= s.policy->ends_at_ms) return false;
  return study_room_policy::active(*s.policy);
}

bool before_room_end(const RoomState& s) {
  if (!s.room || !s.room->ends_at) return false;
  auto ends = timestamp(*s.room->ends_at);
  return ends && now_ms() < static_cast<std::uint64_t>(*ends);
}

// Every notice is checked again just before it is posted: the account, the preference (and the
// revision the events were taken under), the room's end and this Mac's protection may all have
// moved while the pages were read.
void post_notices(const shell::AppHandle& app, std::string_view account_id, const RoomState& s,
                  const std::vector<RoomEvent>& collected) {
  if (collected.empty() || !protecting(s)) return;
  for (const auto& event : collected) {
    if (!check_operation(app, account_id, s)) {
      klog::debug(kTarget, "{}", kNotRefreshed);
      return;
    }
    const AlertPreference pref = alert_preference(app);
    if (!pref.enabled) return;
    if (s.alerts && s.alerts->preference_revision != pref.revision) return;
    if (!before_room_end(s) || !protecting(s)) return;
    notify::study_room(event.actor_display_name, event.kind == AttemptKind::website);
  }
}

}  // namespace

Events receive_room_events(const shell::AppHandle& app, std::string_view account_id, RoomState& s,
                           std::chrono::milliseconds budget) {
  const Room room = *s.room;
  auto open = feed_open(s);
  if (!open) return std::unexpected(std::move(open.error()));
  if (!*open) {
    if (s.alerts) s.alerts->has_more = false;
    return std::vector<RoomEvent>{};
  }

  RoomAlerts alerts;
  if (s.alerts && s.alerts->room_id == room.id)
    alerts = *s.alerts;
  else
    alerts.room_id = room.id;
  const AlertPreference pref = alert_preference(app);
  restamp(alerts, pref);
  s.alerts = alerts;
  if (auto saved = save(app, account_id, s); !saved) return std::unexpected(std::move(saved.error()));

  // In the lobby only the first page is read: it fixes the position from which the session's
  // attempts will count.
  if (room.status == "waiting" && alerts.cursor) return std::vector<RoomEvent>{};

  std::string path = "/friend-focus/rooms/" + room.id + "/events";
  if (alerts.cursor && valid_cursor(*alerts.cursor))
    path += "?after=" + *alerts.cursor;
  else
    alerts.cursor.reset();

  if (auto ok = check_operation(app, account_id, s); !ok) return std::unexpected(std::move(ok.error()));
  auto reply = cloud::friend_focus_request(app, account_id, path, std::nullopt, budget);
  if (!reply) {
    if (reply.error().message == cloud::kRoomRequestTimedOut) return std::unexpected(std::string(kEventReadTimedOut));
    return std::unexpected(std::move(reply.error().message));
  }
  if (auto ok = check_operation(app, account_id, s); !ok) return std::unexpected(std::move(ok.error()));

  // The preference changed while the page was on its way: the page was read under the old one.
  if (const AlertPreference now = alert_preference(app); now != pref) {
    restamp(alerts, now);
    s.alerts = alerts;
    if (auto saved = save(app, account_id, s); !saved) return std::unexpected(std::move(saved.error()));
    return std::vector<RoomEvent>{};
  }

  auto page = read_room_events_page(*reply);
  if (!page) return std::unexpected(std::string(kInvalidEventsPage));
  auto events = consume_events(alerts, *page, now_ms());
  if (!events) return events;
  s.alerts = std::move(alerts);
  if (auto saved = save(app, account_id, s); !saved) return std::unexpected(std::move(saved.error()));
  return events;
}

void receive_room_event_batch(const shell::AppHandle& app, std::string_view account_id, RoomState& s) {
  const auto budget = std::chrono::milliseconds(g_budget_ms.load());
  const auto start = std::chrono::steady_clock::now();
  const auto elapsed = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  };
  std::vector<RoomEvent> collected;
  for (int pages = 0; pages < kEventPagesPerStep;) {
    ++pages;
    const auto spent = elapsed();
    if (spent >= budget) break;
    const std::optional<std::optional<std::uint64_t>> revision =
        s.alerts ? std::optional(s.alerts->preference_revision) : std::nullopt;
    auto events = receive_room_events(app, account_id, s, budget - spent);
    if (!events) {
      if (s.alerts) s.alerts->has_more = false;
      if (!save(app, account_id, s)) {
        klog::debug(kTarget, "{}", kNotRefreshed);
        return;
      }
      klog::debug(kTarget, "study-room event batch paused after a read failure");
      break;
    }
    const std::optional<std::optional<std::uint64_t>> now_revision =
        s.alerts ? std::optional(s.alerts->preference_revision) : std::nullopt;
    // Events taken under an earlier preference are not announced under the new one.
    if (now_revision != revision) collected.clear();
    collect_recent_alerts(collected, *events);
    if (!s.alerts || !s.alerts->has_more || elapsed() >= budget) break;
  }
  post_notices(app, account_id, s, collected);
}

void set_event_budget(std::chrono::milliseconds budget) { g_budget_ms.store(budget.count()); }

}  // namespace friend_focus
