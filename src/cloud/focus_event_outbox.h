// The outbox of finished focus sessions: each event the page hands over is checked and kept in the
// store's table focus_event_outbox_v2 (owner, client event id, payload, error) until the cloud
// service acknowledges it, so an event survives being offline, a restart and a sign-out.
//
// Contract for callers:
// - `focus_event_enqueue_v2` runs on the main thread; it takes the store's lock itself (after the
//   device id, which takes it too). The same event enqueued twice leaves one row.
// - `focus_events_flush_v2` runs as a runtime task; flushes run one at a time (later ones wait).
//   It sends up to 50 queued events of the signed-in account, oldest first, one request each;
//   the store's lock is taken only around single statements, never across a request. It ends
//   with "account_changed" as soon as the account, its token or the account generation moved,
//   leaving the rows as they are. Its failures are never passed through map_api_err: a refusal
//   here signs nobody out.
// - A row is deleted only by an acknowledgement that names it (or when the account is found
//   gone); a 400 or 409 marks it with the service's text and it is never sent again.
// - `enqueue` and `acknowledge` work on a connection the caller has locked.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "platform/json.h"

namespace db {
class Conn;
}
namespace shell {
class AppHandle;
}

namespace focus_event_outbox {

inline constexpr std::size_t kMaxEventIdBytes = 256;
inline constexpr int kRowsPerFlush = 50;

// Checks the event's "clientEventId" (a string of 1 to 256 bytes: else "missing_event_id"), then
// its "deviceId" (exactly `device_id`: else "device_mismatch"), and stores it as compact JSON with
// sorted keys. A row of the same owner and id with another payload: "event_id_conflict", the row
// kept. Database failures answer SQLite's text.
std::expected<void, std::string> enqueue(db::Conn& conn, std::string_view owner, std::string_view device_id,
                                         const json::Value& event);

// Whether `reply` acknowledges exactly the event `client_event_id`: integer eventVersion 2, one
// result with that clientEventId, status "stored" or "deduped" and a boolean `credited`.
bool is_acknowledgement(const json::Value& reply, std::string_view client_event_id);

// Deletes the row when `reply` acknowledges it and its payload is still `payload`: the number of
// rows deleted (1, or 0 when the row changed), "invalid_v2_ack", or a database error's text.
std::expected<std::int64_t, std::string> acknowledge(db::Conn& conn, std::string_view owner,
                                                     std::string_view client_event_id, std::string_view payload,
                                                     const json::Value& reply);

// Command bodies. The flush answers how many rows it delivered and removed.
std::expected<void, std::string> focus_event_enqueue_v2(const shell::AppHandle& app, std::string_view owner_user_id,
                                                        const json::Value& event);
std::expected<std::int64_t, std::string> focus_events_flush_v2(const shell::AppHandle& app);

}  // namespace focus_event_outbox
