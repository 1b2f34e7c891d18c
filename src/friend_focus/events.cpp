/*
 * Takes pages of room events into the saved alerts and keeps the stored notice preference.
 * consume_events checks a page completely before it touches the alerts, then records the new ids,
 * selects the events recent enough to announce and moves the cursor; collect_recent_alerts trims
 * what successive pages selected. The preference functions share one stored JSON value, whose
 * revision feed.cpp compares with the one in the alerts to drop a cursor taken under an earlier
 * setting.
 */
#include "friend_focus/events.h"

#include <algorithm>
#include <limits>
#include <unordered_set>

#include "shell/app.h"
#include "shell/participant.h"
#include "store/db.h"

namespace friend_focus {

namespace {

std::unexpected<std::string> refused() { return std::unexpected(std::string(kInvalidEventsPage)); }

// Clamps at the largest value, since a wrapped sum would come out small and make the look-ahead
// test reject current events.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// The stored revision: an unsigned integer, else 0 (negative and fractional numbers included).
std::uint64_t stored_revision(const json::Value& stored) {
  if (!stored.is_object()) return 0;
  auto it = stored.find("revision");
  if (it == stored.end() || !it->is_number_unsigned()) return 0;
  return it->get<std::uint64_t>();
}

std::optional<bool> stored_enabled(const json::Value& stored) {
  if (!stored.is_object()) return std::nullopt;
  auto it = stored.find("enabled");
  if (it == stored.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

}  // namespace

std::expected<std::vector<RoomEvent>, std::string> consume_events(RoomAlerts& alerts, const RoomEventsPage& page,
                                                                   std::uint64_t now_ms, AlertWindow window) {
  if (!valid_cursor(page.next_cursor)) return refused();
  if (page.events.size() > kMaxPageEvents) return refused();
  // Following a repeated cursor would only request the same page again.
  if (page.has_more && alerts.cursor && page.next_cursor == *alerts.cursor) return refused();
  // Parallel to page.events: the second loop relies on created[i] being the time of event i.
  std::vector<std::uint64_t> created;
  created.reserve(page.events.size());
  for (const auto& event : page.events) {
    if (!valid_id(event.id)) return refused();
    auto at = timestamp(event.created_at);
    if (!at) return refused();
    created.push_back(static_cast<std::uint64_t>(*at));
  }

  // Read before the cursor is overwritten below, since an empty cursor is what marks a silent
  // page.
  const bool primed = alerts.cursor.has_value();
  std::unordered_set<std::string> seen(alerts.seen.begin(), alerts.seen.end());
  std::vector<RoomEvent> selected;
  for (std::size_t i = 0; i < page.events.size(); ++i) {
    RoomEvent event = page.events[i];
    // The insert fails for ids remembered from earlier pages and for repeats within this page.
    if (!seen.insert(event.id).second) continue;
    alerts.seen.push_back(event.id);
    event.actor_display_name = notify::safe_study_participant(event.actor_display_name);
    const std::uint64_t at = created[i];
    // An event from the future gets age 0 instead of a wrapped huge one. With the default window
    // and now_ms at 1,000,000, times from 700,000 to 1,030,000 pass, both ends included. Events
    // outside it stay in seen all the same, so they are not weighed again on a later page.
    const std::uint64_t age = now_ms > at ? now_ms - at : 0;
    if (primed && age <= window.max_age_ms && at <= saturating_add(now_ms, window.max_ahead_ms) &&
        alerts.enabled != false)
      selected.push_back(std::move(event));
  }
  // New ids are appended, so the oldest sit in front: 200 remembered plus 5 new drops the first 5.
  if (alerts.seen.size() > kMaxSeenEvents)
    alerts.seen.erase(alerts.seen.begin(), alerts.seen.end() - static_cast<std::ptrdiff_t>(kMaxSeenEvents));
  alerts.cursor = page.next_cursor;
  alerts.has_more = page.has_more;
  return selected;
}

void collect_recent_alerts(std::vector<RoomEvent>& collected, const std::vector<RoomEvent>& events) {
  collected.insert(collected.end(), events.begin(), events.end());
  if (collected.size() > kMaxCollectedAlerts)
    collected.erase(collected.begin(), collected.end() - static_cast<std::ptrdiff_t>(kMaxCollectedAlerts));
}

AlertPreference alert_preference(const shell::AppHandle& app) {
  json::Value stored;
  if (auto store = app.try_state<db::Db>()) {
    auto conn = store->conn();
    stored = db::kv_get_json(*conn, kAlertPreferenceKey);
  }
  return {stored_revision(stored), stored_enabled(stored).value_or(true)};
}

std::expected<bool, std::string> friend_focus_notification_preference(const shell::AppHandle& app,
                                                                     std::optional<bool> enabled) {
  auto store = app.try_state<db::Db>();
  if (!store) return std::unexpected(std::string(kStoreNotOpen));
  // Held to the end, so two changes never read the same revision.
  auto conn = store->conn();
  const json::Value stored = db::kv_get_json(*conn, kAlertPreferenceKey);
  const std::optional<bool> current = stored_enabled(stored);
  const bool answer = enabled.value_or(current.value_or(true));
  // An absent argument also ends here. With nothing stored the flag counts as true, so asking for
  // true writes nothing, while asking for false stores revision 1.
  if (answer == current.value_or(true)) return answer;
  const std::uint64_t revision = stored_revision(stored);
  const std::uint64_t next = revision == std::numeric_limits<std::uint64_t>::max() ? revision : revision + 1;
  if (auto written = db::kv_set_json(*conn, kAlertPreferenceKey, json::Value{{"enabled", answer}, {"revision", next}});
      !written)
    return std::unexpected(std::move(written.error()));
  return answer;
}

}  // namespace friend_focus
