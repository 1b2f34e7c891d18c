#include "store.h"

#include <sqlite3.h>

#include <string>

namespace kelvane_cloud {

namespace {

// No schema version: tables only ever grow by new IF NOT EXISTS statements.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS users (
  id TEXT PRIMARY KEY,
  email TEXT UNIQUE,
  password_hash TEXT NOT NULL,
  email_verified INTEGER NOT NULL DEFAULT 0,
  max_devices INTEGER NOT NULL,
  created_at INTEGER NOT NULL,
  deleted_at INTEGER
);
CREATE TABLE IF NOT EXISTS tokens (
  hash TEXT PRIMARY KEY,
  user_id TEXT NOT NULL,
  device_id TEXT,
  created_at INTEGER NOT NULL,
  expires_at INTEGER NOT NULL,
  revoked INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS codes (
  user_id TEXT NOT NULL,
  purpose TEXT NOT NULL,
  code TEXT NOT NULL,
  expires_at INTEGER NOT NULL,
  attempts INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (user_id, purpose)
);
CREATE TABLE IF NOT EXISTS devices (
  id TEXT PRIMARY KEY,
  user_id TEXT NOT NULL,
  device_id TEXT NOT NULL,
  name TEXT NOT NULL,
  platform TEXT NOT NULL,
  kind TEXT NOT NULL,
  model TEXT,
  os_version TEXT,
  app_version TEXT,
  created_at INTEGER NOT NULL,
  last_seen_at INTEGER NOT NULL,
  UNIQUE (user_id, device_id)
);
CREATE TABLE IF NOT EXISTS feedback (
  id TEXT PRIMARY KEY,
  user_id TEXT NOT NULL,
  client_request_id TEXT,
  title TEXT NOT NULL,
  body TEXT NOT NULL,
  status TEXT NOT NULL DEFAULT 'open',
  created_at INTEGER NOT NULL,
  UNIQUE (user_id, client_request_id)
);
CREATE TABLE IF NOT EXISTS feedback_votes (
  feedback_id TEXT NOT NULL,
  user_id TEXT NOT NULL,
  PRIMARY KEY (feedback_id, user_id)
);
CREATE TABLE IF NOT EXISTS feedback_reports (
  feedback_id TEXT NOT NULL,
  user_id TEXT NOT NULL,
  reason TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  PRIMARY KEY (feedback_id, user_id)
);
CREATE TABLE IF NOT EXISTS onboarding (
  user_id TEXT PRIMARY KEY,
  record TEXT NOT NULL,
  updated_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS funnel_runs (
  run_id TEXT PRIMARY KEY,
  seq INTEGER NOT NULL,
  record TEXT NOT NULL,
  updated_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS invites (
  id TEXT PRIMARY KEY,
  user_id TEXT NOT NULL,
  session_id TEXT NOT NULL,
  session_name TEXT,
  from_device_id TEXT NOT NULL,
  target_device_id TEXT NOT NULL,
  duration_seconds INTEGER NOT NULL,
  ends_at TEXT NOT NULL,
  ends_at_ms INTEGER NOT NULL,
  hard_lock INTEGER NOT NULL,
  status TEXT NOT NULL,
  created_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS invites_target ON invites (user_id, target_device_id, status);
CREATE TABLE IF NOT EXISTS focus_events (
  user_id TEXT NOT NULL,
  client_event_id TEXT NOT NULL,
  payload TEXT NOT NULL,
  credited INTEGER NOT NULL,
  received_at INTEGER NOT NULL,
  PRIMARY KEY (user_id, client_event_id)
);
CREATE TABLE IF NOT EXISTS rooms (
  id TEXT PRIMARY KEY,
  invite_code TEXT NOT NULL UNIQUE,
  name TEXT,
  duration_minutes INTEGER NOT NULL,
  hard_lock INTEGER NOT NULL,
  status TEXT NOT NULL,
  starts_at INTEGER,
  ends_at INTEGER,
  expires_at INTEGER NOT NULL,
  created_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS room_members (
  id TEXT PRIMARY KEY,
  room_id TEXT NOT NULL,
  user_id TEXT NOT NULL,
  display_name TEXT NOT NULL,
  ready INTEGER NOT NULL DEFAULT 0,
  role TEXT NOT NULL,
  joined_seq INTEGER NOT NULL,
  left_at INTEGER
);
CREATE INDEX IF NOT EXISTS room_members_room ON room_members (room_id, user_id);
CREATE TABLE IF NOT EXISTS room_events (
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  id TEXT NOT NULL UNIQUE,
  room_id TEXT NOT NULL,
  user_id TEXT NOT NULL,
  event_id TEXT NOT NULL,
  kind TEXT NOT NULL,
  actor_display_name TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  UNIQUE (room_id, user_id, event_id)
);
CREATE TABLE IF NOT EXISTS updates (
  target TEXT NOT NULL,
  arch TEXT NOT NULL,
  version TEXT NOT NULL,
  notes TEXT,
  pub_date TEXT NOT NULL,
  file_name TEXT NOT NULL,
  signature TEXT NOT NULL,
  PRIMARY KEY (target, arch, version)
);
)sql";

}  // namespace

Stmt::Stmt(sqlite3* db, std::string_view sql) : db_(db) {
  if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr) != SQLITE_OK) {
    throw StoreError(sqlite3_errmsg(db));
  }
}

Stmt::~Stmt() { sqlite3_finalize(stmt_); }

Stmt& Stmt::text(int index, std::string_view value) {
  if (sqlite3_bind_text(stmt_, index, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT) != SQLITE_OK) {
    throw StoreError(sqlite3_errmsg(db_));
  }
  return *this;
}

Stmt& Stmt::opt_text(int index, const std::optional<std::string>& value) {
  return value ? text(index, *value) : null(index);
}

Stmt& Stmt::integer(int index, std::int64_t value) {
  if (sqlite3_bind_int64(stmt_, index, value) != SQLITE_OK) throw StoreError(sqlite3_errmsg(db_));
  return *this;
}

Stmt& Stmt::null(int index) {
  if (sqlite3_bind_null(stmt_, index) != SQLITE_OK) throw StoreError(sqlite3_errmsg(db_));
  return *this;
}

bool Stmt::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  throw StoreError(sqlite3_errmsg(db_));
}

int Stmt::run() {
  while (step()) {
  }
  return sqlite3_changes(db_);
}

std::string Stmt::col_text(int index) const {
  auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
  if (!p) return {};
  return std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, index)));
}

std::optional<std::string> Stmt::col_opt_text(int index) const {
  if (col_null(index)) return std::nullopt;
  return col_text(index);
}

std::int64_t Stmt::col_int(int index) const { return sqlite3_column_int64(stmt_, index); }

bool Stmt::col_null(int index) const { return sqlite3_column_type(stmt_, index) == SQLITE_NULL; }

std::expected<std::unique_ptr<Store>, std::string> Store::open(const std::filesystem::path& file) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(file.c_str(), &db,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW,
                           nullptr);
  if (rc != SQLITE_OK) {
    std::string message = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close(db);
    return std::unexpected("cannot open " + file.string() + ": " + message);
  }
  std::unique_ptr<Store> store(new Store(db));
  try {
    sqlite3_busy_timeout(db, 5000);
    store->exec("PRAGMA journal_mode=WAL");
    store->exec("PRAGMA synchronous=NORMAL");
    store->exec("PRAGMA foreign_keys=ON");
    store->exec(kSchema);
  } catch (const StoreError& e) {
    return std::unexpected("cannot prepare " + file.string() + ": " + e.what());
  }
  return store;
}

Store::~Store() { sqlite3_close(db_); }

void Store::exec(std::string_view sql) {
  char* err = nullptr;
  std::string text(sql);
  if (sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    std::string message = err ? err : "unknown error";
    sqlite3_free(err);
    throw StoreError(message);
  }
}

void Store::exec_noexcept(std::string_view sql) {
  std::string text(sql);
  sqlite3_exec(db_, text.c_str(), nullptr, nullptr, nullptr);
}

}  // namespace kelvane_cloud
