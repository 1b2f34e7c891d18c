// The room's event feed as this Mac takes it: validating a page as a whole, remembering the reading
// position and the ids already taken in the state's `alerts`, choosing the events worth a notice,
// keeping only the most recent of them per pass; and the installation-wide alert preference.
//
// A page read for a position that had no cursor yet (a room's first page, or the first after the
// preference changed) is taken silently: events from before this Mac followed the room never
// raise notices. Pure functions, except the preference, which takes the store's lock only for its
// read or its read and write. Any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "friend_focus/records.h"
#include "friend_focus/state.h"

namespace shell {
class AppHandle;
}

namespace friend_focus {

inline constexpr std::string_view kInvalidEventsPage = "Invalid study-room events response.";
inline constexpr std::string_view kStoreNotOpen = "The local store is not open.";
inline constexpr std::string_view kAlertPreferenceKey = "friend_focus.alert_preference";
inline constexpr std::size_t kMaxPageEvents = 100;
inline constexpr std::size_t kMaxSeenEvents = 200;
inline constexpr std::size_t kMaxCollectedAlerts = 3;

// How old or how far ahead an event may be to raise a notice; tests move the clock, not these.
struct AlertWindow {
  std::uint64_t max_age_ms = 300'000;
  std::uint64_t max_ahead_ms = 30'000;
};

// Takes one page into `alerts`: the events to notify, in feed order. A page that fails any check
// (cursor shape, more than 100 events, promising more without moving on, an event id or time that
// does not read) is refused whole with kInvalidEventsPage and `alerts` stays as it was.
std::expected<std::vector<RoomEvent>, std::string> consume_events(RoomAlerts& alerts, const RoomEventsPage& page,
                                                                   std::uint64_t now_ms, AlertWindow window = {});

// Appends `events` to `collected`, keeping only the last three.
void collect_recent_alerts(std::vector<RoomEvent>& collected, const std::vector<RoomEvent>& events);

// Whether room events may raise notices, and how many times that flag changed.
struct AlertPreference {
  std::uint64_t revision = 0;
  bool enabled = true;
  bool operator==(const AlertPreference&) const = default;
};
// The stored preference; nothing stored, text that is not JSON or values of another type read as
// the defaults (enabled, revision 0). Never fails.
AlertPreference alert_preference(const shell::AppHandle& app);

// The preference command: answers the flag after the call. `enabled` absent answers the stored
// flag; a change is written with the revision moved by one (stopping at the largest value); the
// same flag again writes nothing. Errors: the store's own text; the stored value stays.
std::expected<bool, std::string> friend_focus_notification_preference(const shell::AppHandle& app,
                                                                     std::optional<bool> enabled);

}  // namespace friend_focus
