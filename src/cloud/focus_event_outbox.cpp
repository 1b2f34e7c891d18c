/*
 * Keeps finished focus events in a database table and delivers them to the cloud service one
 * request at a time. `focus_event_enqueue_v2` checks that the owner is the signed-in account and
 * lets `enqueue` validate and insert the event. `focus_events_flush_v2` reads a batch, registers
 * the device, posts each event and then deletes the row through `acknowledge` or marks it as
 * rejected. A flush captures account, token and generation in a Session at the start and compares
 * them again around each request, because the store's lock is free while the network is busy.
 */
#include "cloud/focus_event_outbox.h"

#include <optional>
#include <utility>
#include <vector>

#include "cloud/client.h"
#include "cloud/devices.h"
#include "cloud/invites.h"
#include "cloud/session.h"
#include "shell/app.h"
#include "shell/runtime.h"
#include "store/db.h"

namespace focus_event_outbox {

namespace {

const std::string kAccountChanged = "account_changed";
const std::string kNotAuthenticated = "not_authenticated";
const std::string kInvalidAck = "invalid_v2_ack";

// One flush at a time; a flush asked for meanwhile waits for it.
rt::AsyncMutex& flush_mutex() {
  static rt::AsyncMutex m;
  return m;
}

struct Row {
  std::string client_event_id;
  std::string payload;
};

std::expected<std::vector<Row>, std::string> queued_rows(db::Conn& conn, std::string_view owner) {
  // Ascending rowid puts earlier inserts first, and a row with an error set is left out. The 50 is
  // written into the SQL and also stands in the header as kRowsPerFlush; change both together.
  auto st = db::Statement::prepare(conn,
                                   "SELECT client_event_id, payload FROM focus_event_outbox_v2 "
                                   "WHERE owner_user_id=?1 AND error IS NULL ORDER BY rowid LIMIT 50");
  if (!st) return std::unexpected(std::move(st.error()));
  if (auto b = st->bind_text(1, owner); !b) return std::unexpected(std::move(b.error()));
  std::vector<Row> rows;
  for (;;) {
    auto more = st->step();
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) break;
    auto id = st->column_text(0);
    auto payload = st->column_text(1);
    if (!id || !payload) return std::unexpected(std::string("outbox row holds a value that is not text"));
    rows.push_back({std::move(*id), std::move(*payload)});
  }
  return rows;
}

std::expected<void, std::string> mark_rejected(db::Conn& conn, std::string_view owner, std::string_view id,
                                               std::string_view error) {
  auto st = db::Statement::prepare(
      conn, "UPDATE focus_event_outbox_v2 SET error=?3 WHERE owner_user_id=?1 AND client_event_id=?2");
  if (!st) return std::unexpected(std::move(st.error()));
  for (auto [i, text] : {std::pair{1, owner}, {2, id}, {3, error}}) {
    if (auto b = st->bind_text(i, text); !b) return std::unexpected(std::move(b.error()));
  }
  return st->run();
}

// What a flush holds on to: the account, its token and the account generation it started with.
struct Session {
  std::string user_id;
  std::string token;
  std::uint64_t generation;

  // Any one difference is enough: a fresh token for the same account, or a moved generation with
  // the same account and token, also ends the flush. With nobody signed in the account id is
  // absent and compares unequal.
  bool unchanged(const shell::AppHandle& app) const {
    if (cloud::invite_account_id(app) != user_id) return false;
    if (cloud::load_token() != token) return false;
    return cloud::ACCOUNT_GENERATION.load() == generation;
  }
};

}  // namespace

std::expected<void, std::string> enqueue(db::Conn& conn, std::string_view owner, std::string_view device_id,
                                         const json::Value& event) {
  const json::Value* id = nullptr;
  if (event.is_object()) {
    if (auto it = event.find("clientEventId"); it != event.end()) id = &*it;
  }
  if (id == nullptr || !id->is_string() || id->get_ref<const std::string&>().empty() ||
      id->get_ref<const std::string&>().size() > kMaxEventIdBytes)
    return std::unexpected(std::string("missing_event_id"));
  auto device = event.find("deviceId");
  if (device == event.end() || !device->is_string() || device->get_ref<const std::string&>() != device_id)
    return std::unexpected(std::string("device_mismatch"));

  const std::string& client_event_id = id->get_ref<const std::string&>();
  const std::string payload = json::dump_compact(event);
  {
    // OR IGNORE makes a repeated insert succeed without writing, so this statement alone cannot
    // tell a repeat from a clash. The stored payload is read back below and decides: the same text
    // is success, another text is a conflict and the first row stays.
    auto insert = db::Statement::prepare(
        conn,
        "INSERT OR IGNORE INTO focus_event_outbox_v2(owner_user_id, client_event_id, payload) VALUES (?1, ?2, ?3)");
    if (!insert) return std::unexpected(std::move(insert.error()));
    for (auto [i, text] : {std::pair{1, owner}, {2, std::string_view(client_event_id)}, {3, std::string_view(payload)}}) {
      if (auto b = insert->bind_text(i, text); !b) return std::unexpected(std::move(b.error()));
    }
    if (auto r = insert->run(); !r) return std::unexpected(std::move(r.error()));
  }
  auto select = db::Statement::prepare(
      conn, "SELECT payload FROM focus_event_outbox_v2 WHERE owner_user_id=?1 AND client_event_id=?2");
  if (!select) return std::unexpected(std::move(select.error()));
  if (auto b = select->bind_text(1, owner); !b) return std::unexpected(std::move(b.error()));
  if (auto b = select->bind_text(2, client_event_id); !b) return std::unexpected(std::move(b.error()));
  auto found = select->step();
  if (!found) return std::unexpected(std::move(found.error()));
  if (!*found || select->column_text(0) != payload) return std::unexpected(std::string("event_id_conflict"));
  return {};
}

bool is_acknowledgement(const json::Value& reply, std::string_view client_event_id) {
  if (!reply.is_object()) return false;
  auto version = reply.find("eventVersion");
  // nlohmann keeps a parsed 2 as unsigned but 2.0 as floating point, so 2.0 is refused.
  if (version == reply.end() || !version->is_number_unsigned() || version->get<std::uint64_t>() != 2) return false;
  auto results = reply.find("results");
  // Exactly one result, because the flush puts a single event into each request.
  if (results == reply.end() || !results->is_array() || results->size() != 1) return false;
  const json::Value& r = (*results)[0];
  if (!r.is_object()) return false;
  auto id = r.find("clientEventId");
  if (id == r.end() || !id->is_string() || id->get_ref<const std::string&>() != client_event_id) return false;
  auto status = r.find("status");
  if (status == r.end() || !status->is_string()) return false;
  const std::string& s = status->get_ref<const std::string&>();
  // "deduped" releases the row just as "stored" does, so an event sent again after a lost reply
  // can still be cleared.
  if (s != "stored" && s != "deduped") return false;
  auto credited = r.find("credited");
  return credited != r.end() && credited->is_boolean();
}

std::expected<std::int64_t, std::string> acknowledge(db::Conn& conn, std::string_view owner,
                                                     std::string_view client_event_id, std::string_view payload,
                                                     const json::Value& reply) {
  if (!is_acknowledgement(reply, client_event_id)) return std::unexpected(kInvalidAck);
  // Matching the payload as well protects a row whose text is no longer what was sent: nothing is
  // deleted and the count is 0.
  auto st = db::Statement::prepare(
      conn, "DELETE FROM focus_event_outbox_v2 WHERE owner_user_id=?1 AND client_event_id=?2 AND payload=?3");
  if (!st) return std::unexpected(std::move(st.error()));
  for (auto [i, text] : {std::pair{1, owner}, {2, client_event_id}, {3, payload}}) {
    if (auto b = st->bind_text(i, text); !b) return std::unexpected(std::move(b.error()));
  }
  if (auto r = st->run(); !r) return std::unexpected(std::move(r.error()));
  // Must directly follow the delete on this connection, since SQLite counts the rows of the latest
  // changing statement.
  return db::changes(conn);
}

std::expected<void, std::string> focus_event_enqueue_v2(const shell::AppHandle& app, std::string_view owner_user_id,
                                                        const json::Value& event) {
  const std::string device_id = cloud::ensure_device_id(app);
  auto store = app.try_state<db::Db>();
  if (!store) return std::unexpected(kAccountChanged);
  // Taken only after ensure_device_id has returned, as that locks the store itself. The account
  // check and the insert share this one hold, so the account cannot change in the store between
  // them.
  auto conn = store->conn();
  auto account = db::get_account(*conn);
  if (!account || account->user_id != owner_user_id) return std::unexpected(kAccountChanged);
  return enqueue(*conn, owner_user_id, device_id, event);
}

std::expected<std::int64_t, std::string> focus_events_flush_v2(const shell::AppHandle& app) {
  auto flushing = flush_mutex().lock();

  auto user_id = cloud::invite_account_id(app);
  if (!user_id) return std::unexpected(kNotAuthenticated);
  auto token = cloud::load_token();
  if (!token) return std::unexpected(kNotAuthenticated);
  const std::string device_id = cloud::ensure_device_id(app);
  const Session session{std::move(*user_id), std::move(*token), cloud::ACCOUNT_GENERATION.load()};

  auto store = app.try_state<db::Db>();
  if (!store) return std::unexpected(kNotAuthenticated);
  std::expected<std::vector<Row>, std::string> rows;
  {
    // The rows are copied out and the lock is released at the closing brace; the requests below
    // may take long and others need the store.
    auto conn = store->conn();
    rows = queued_rows(*conn, session.user_id);
  }
  if (!rows) return std::unexpected(std::move(rows.error()));
  if (rows->empty()) return 0;

  auto registered = cloud::register_device(app);
  // Tested before the registration result, so a switch of account is reported as such and not as
  // whatever error it caused in the request.
  if (!session.unchanged(app)) return std::unexpected(kAccountChanged);
  if (!registered) return std::unexpected(std::move(registered.error().message));

  std::int64_t delivered = 0;
  for (const Row& row : *rows) {
    if (!session.unchanged(app)) return std::unexpected(kAccountChanged);
    auto event = json::parse_strict(row.payload);
    if (!event) return std::unexpected(std::move(event.error()));
    json::Value body = json::Value::object();
    body["eventVersion"] = 2;
    body["events"] = json::Value::array({std::move(*event)});
    auto reply = cloud::post_auth_dev("/sync/events/v2", session.token, device_id, body);
    // The reply belongs to the session that sent it; after a change it may neither mark nor delete
    // a row. Rows handled earlier in the loop stay handled.
    if (!session.unchanged(app)) return std::unexpected(kAccountChanged);

    if (!reply) {
      const cloud::ApiErr& err = reply.error();
      // 400 and 409 are taken as a verdict on this one event, so it is marked and the loop goes
      // on. Another failure, say a 503, ends the flush with this row and the later ones still
      // queued for the next call.
      if (err.status != 400 && err.status != 409) return std::unexpected(err.message);
      auto conn = store->conn();
      if (auto marked = mark_rejected(*conn, session.user_id, row.client_event_id, err.message); !marked)
        return std::unexpected(std::move(marked.error()));
      continue;
    }
    auto conn = store->conn();
    // The account is read again under the same lock as the delete, closing the gap between the
    // check above and this point.
    auto account = db::get_account(*conn);
    if (!account || account->user_id != session.user_id) return std::unexpected(kAccountChanged);
    auto removed = acknowledge(*conn, session.user_id, row.client_event_id, row.payload, *reply);
    if (!removed) return std::unexpected(std::move(removed.error()));
    delivered += *removed;
  }
  return delivered;
}

}  // namespace focus_event_outbox
