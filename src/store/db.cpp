/*
 * Keeps one account row and a table of keyed JSON values in an SQLite file, and wraps prepared
 * statements so that errors come back as values. open_store readies the folder, opens the file,
 * applies settings and schema, and hands the connection to a Db, which closes it when destroyed.
 * The account and key functions prepare a Statement on a Conn, bind its values and then step or
 * run it. Setters report errors, while getters give the same empty answer for an error as for a
 * missing row.
 */
#include "store/db.h"

#include "store/paths.h"

#include <sqlite3.h>

#include <system_error>

#include "store/log.h"

namespace db {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "kelvane_lib::db";

// Three tables in one batch. No schema version and no migration: the tables only ever grow by
// new IF NOT EXISTS statements.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS kv (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL,
  updated_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS focus_event_outbox_v2 (
  owner_user_id TEXT NOT NULL,
  client_event_id TEXT NOT NULL,
  payload TEXT NOT NULL,
  error TEXT,
  PRIMARY KEY(owner_user_id, client_event_id)
);
CREATE TABLE IF NOT EXISTS account (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  user_id TEXT NOT NULL,
  email TEXT NOT NULL,
  updated_at INTEGER NOT NULL
);
)sql";

constexpr std::string_view kSelectAccount = "SELECT user_id, email FROM account WHERE id = 1";
// The id is fixed at 1 and the table's CHECK allows no other, so a second account overwrites the
// first. "excluded" is the row the INSERT tried to add.
constexpr std::string_view kUpsertAccount =
    "INSERT INTO account (id, user_id, email, updated_at) VALUES (1, ?1, ?2, ?3)\n"
    "ON CONFLICT(id) DO UPDATE SET user_id = excluded.user_id, email = excluded.email, "
    "updated_at = excluded.updated_at";
constexpr std::string_view kDeleteAccount = "DELETE FROM account WHERE id = 1";
constexpr std::string_view kSelectKv = "SELECT value FROM kv WHERE key = ?1";
constexpr std::string_view kUpsertKv =
    "INSERT INTO kv (key, value, updated_at) VALUES (?1, ?2, ?3)\n"
    "ON CONFLICT(key) DO UPDATE SET value = excluded.value, updated_at = excluded.updated_at";
constexpr std::string_view kSelectDeviceId = "SELECT value FROM kv WHERE key = 'device_id'";
constexpr std::string_view kDeviceIdKey = "device_id";

// Reads the first row's only column as text; nothing on no row, any error, or a non-text value.
std::optional<std::string> first_text(Statement& st) {
  auto row = st.step();
  if (!row || !*row) return std::nullopt;
  return st.column_text(0);
}

// `key` is left out for SQL without a parameter, such as kSelectDeviceId, where binding one would
// fail.
std::optional<std::string> select_text(Conn& conn, std::string_view sql, std::optional<std::string_view> key) {
  auto st = Statement::prepare(conn, sql);
  if (!st) return std::nullopt;
  if (key && !st->bind_text(1, *key)) return std::nullopt;
  return first_text(*st);
}

// The fallback is an empty array, not null, so a caller can't tell a missing or malformed value
// from a stored [].
json::Value parse_or_empty(const std::optional<std::string>& text) {
  if (!text) return json::Value::array();
  auto v = json::parse_strict(*text);
  if (!v) return json::Value::array();
  return std::move(*v);
}

// Needs no check of its own for missing or malformed text: the fallback array isn't a string and
// gives nothing as well.
std::optional<std::string> string_content(const std::optional<std::string>& text) {
  json::Value v = parse_or_empty(text);
  if (!v.is_string()) return std::nullopt;
  return v.get<std::string>();
}

}  // namespace

Db::Db(sqlite3* handle, const platform::Clock& clock, fs::path path)
    : conn_(handle, clock), path_(std::move(path)) {}

// The v2 close accepts statements that are still open; SQLite then frees the connection once the
// last of them is finalized.
Db::~Db() { sqlite3_close_v2(conn_.raw()); }

std::expected<std::shared_ptr<Db>, std::string> open_store(
    const std::expected<fs::path, std::string>& app_data_dir, const platform::Clock& clock) {
  if (!app_data_dir) return std::unexpected("app_data_dir unavailable: " + app_data_dir.error());

  // An absolute path can never be read as a "file:" URI, whatever HOME holds.
  std::error_code ec;
  fs::path dir = fs::absolute(*app_data_dir, ec);
  if (ec) return std::unexpected("create app_data_dir failed: " + ec.message());
  fs::create_directories(dir, ec);
  // is_directory writes `ec` anew, hence the second test: if the look itself failed, its error
  // stays, and only a clean "no" becomes not_a_directory.
  if (!ec && !fs::is_directory(dir, ec) && !ec) ec = std::make_error_code(std::errc::not_a_directory);
  if (ec) return std::unexpected("create app_data_dir failed: " + ec.message());
  // The store names the account; the folder and the files in it (also those an earlier run or
  // another umask left wider) are the user's alone.
  paths::make_private(dir);

  fs::path file = dir / kFileName;
  sqlite3* handle = nullptr;
  // NOMUTEX leaves out SQLite's lock on the connection, so threads that share it must take turns.
  int rc = sqlite3_open_v2(file.c_str(), &handle,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX,
                           nullptr);
  // A store created just now has SQLite's default mode; its journals follow the store's mode.
  if (rc == SQLITE_OK) paths::make_private(dir);
  if (rc == SQLITE_OK) rc = sqlite3_extended_result_codes(handle, 1);
  // When another connection holds the database lock, a statement retries for up to 5 seconds
  // before it fails as busy.
  if (rc == SQLITE_OK) rc = sqlite3_busy_timeout(handle, 5000);
  if (rc != SQLITE_OK) {
    // A failed open usually still yields a handle, which carries the message and must be closed.
    // It is null when SQLite had no memory for it; closing null does nothing.
    std::string msg = handle != nullptr ? sqlite3_errmsg(handle) : sqlite3_errstr(rc);
    sqlite3_close_v2(handle);
    return std::unexpected("open db failed: " + msg);
  }

  char* err = nullptr;
  // Runs at every open; IF NOT EXISTS leaves existing tables and their rows as they are.
  rc = sqlite3_exec(handle, kSchema, nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    // Copied first, since the text belongs to SQLite and is freed on the next line.
    std::string msg = err != nullptr ? err : sqlite3_errstr(rc);
    sqlite3_free(err);
    sqlite3_close_v2(handle);
    return std::unexpected("init schema failed: " + msg);
  }

  klog::info(kTarget, "sqlite ready at {}", file.string());
  // From here the Db owns the handle; the failures above had to close it themselves.
  return std::make_shared<Db>(handle, clock, file);
}

std::optional<Account> get_account(Conn& conn) {
  auto st = Statement::prepare(conn, kSelectAccount);
  if (!st) return std::nullopt;
  auto row = st->step();
  if (!row || !*row) return std::nullopt;
  auto user_id = st->column_text(0);
  auto email = st->column_text(1);
  // A column that isn't text counts as no account.
  if (!user_id || !email) return std::nullopt;
  return Account{std::move(*user_id), std::move(*email)};
}

// Stops at the first failing bind, before anything is written; the Statement's destructor frees
// the prepared statement on each way out.
std::expected<void, std::string> set_account(Conn& conn, std::string_view user_id, std::string_view email) {
  auto st = Statement::prepare(conn, kUpsertAccount);
  if (!st) return std::unexpected(st.error());
  if (auto r = st->bind_text(1, user_id); !r) return r;
  if (auto r = st->bind_text(2, email); !r) return r;
  if (auto r = st->bind_int64(3, conn.now_ms()); !r) return r;
  return st->run();
}

// Succeeds as well when there is no account row to delete.
std::expected<void, std::string> clear_account(Conn& conn) {
  auto st = Statement::prepare(conn, kDeleteAccount);
  if (!st) return std::unexpected(st.error());
  return st->run();
}

json::Value kv_get_json(Conn& conn, std::string_view key) {
  return parse_or_empty(select_text(conn, kSelectKv, key));
}

std::expected<void, std::string> kv_set_json(Conn& conn, std::string_view key, const json::Value& value) {
  std::string text = json::dump_compact(value);
  auto st = Statement::prepare(conn, kUpsertKv);
  if (!st) return std::unexpected(st.error());
  if (auto r = st->bind_text(1, key); !r) return r;
  if (auto r = st->bind_text(2, text); !r) return r;
  if (auto r = st->bind_int64(3, conn.now_ms()); !r) return r;
  return st->run();
}

// Gives the stored JSON as it is: after kv_set_string with hello, this returns "hello" with its
// quotes, while kv_get_string returns hello.
std::optional<std::string> kv_get_text(Conn& conn, std::string_view key) {
  return select_text(conn, kSelectKv, key);
}

std::optional<std::string> kv_get_string(Conn& conn, std::string_view key) {
  return string_content(select_text(conn, kSelectKv, key));
}

// Stored as a JSON string, the form that kv_get_string decodes.
std::expected<void, std::string> kv_set_string(Conn& conn, std::string_view key, std::string_view text) {
  return kv_set_json(conn, key, json::Value(std::string(text)));
}

// Reads the row set_device_id writes; the key inside kSelectDeviceId and kDeviceIdKey must stay
// the same.
std::optional<std::string> get_device_id(Conn& conn) {
  return string_content(select_text(conn, kSelectDeviceId, std::nullopt));
}

std::expected<void, std::string> set_device_id(Conn& conn, std::string_view id) {
  return kv_set_json(conn, kDeviceIdKey, json::Value(std::string(id)));
}

// ---- Statement ----

std::expected<Statement, std::string> Statement::prepare(Conn& conn, std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  // The length is passed because a string_view needn't end in a zero. Only the first statement in
  // `sql` is compiled; the null last argument drops the rest.
  int rc = sqlite3_prepare_v2(conn.raw(), sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return std::unexpected(std::string(sqlite3_errmsg(conn.raw())));
  }
  // SQLite reports success with no statement for text that is empty or only a comment.
  if (stmt == nullptr) return std::unexpected(std::string("not an SQL statement"));
  return Statement(conn.raw(), stmt);
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

// The message belongs to the connection, not to this statement, so it must be read right after the
// failing call, before another one replaces it.
std::string Statement::error() const { return sqlite3_errmsg(db_); }

std::expected<void, std::string> Statement::bind_text(int index, std::string_view text) {
  // SQLITE_TRANSIENT makes SQLite copy the text now, so the caller's view may end before the
  // statement runs. Parameters count from 1.
  if (sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8) != SQLITE_OK)
    return std::unexpected(error());
  return {};
}

std::expected<void, std::string> Statement::bind_int64(int index, std::int64_t value) {
  if (sqlite3_bind_int64(stmt_, index, value) != SQLITE_OK) return std::unexpected(error());
  return {};
}

std::expected<void, std::string> Statement::bind_null(int index) {
  if (sqlite3_bind_null(stmt_, index) != SQLITE_OK) return std::unexpected(error());
  return {};
}

// True means a row is ready to read, false that the statement has finished.
std::expected<bool, std::string> Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(error());
}

// Steps to the end and drops any rows on the way, so a statement that returns rows is completed
// too.
std::expected<void, std::string> Statement::run() {
  for (;;) {
    auto r = step();
    if (!r) return std::unexpected(r.error());
    if (!*r) return {};
  }
}

std::optional<std::string> Statement::column_text(int index) const {
  // The type is checked before the text is asked for, because sqlite3_column_text would turn a
  // number into text. Columns count from 0, unlike bound parameters.
  if (sqlite3_column_type(stmt_, index) != SQLITE_TEXT) return std::nullopt;
  const unsigned char* p = sqlite3_column_text(stmt_, index);
  // Asked after the text, so that it counts the bytes of the UTF-8 form; the text may itself
  // contain zero bytes.
  int n = sqlite3_column_bytes(stmt_, index);
  if (p == nullptr) return std::string();
  return std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n));
}

// SQLite gives 0 for NULL; column_is_null tells the two apart.
std::int64_t Statement::column_int64(int index) const { return sqlite3_column_int64(stmt_, index); }

bool Statement::column_is_null(int index) const { return sqlite3_column_type(stmt_, index) == SQLITE_NULL; }

// Counts the rows of the latest INSERT, UPDATE or DELETE on this connection; a SELECT in between
// leaves the number as it was.
std::int64_t changes(Conn& conn) { return static_cast<std::int64_t>(sqlite3_changes64(conn.raw())); }

}  // namespace db
