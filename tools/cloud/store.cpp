/*
 * Runs one SQLite file behind a pool of connections. Store::open makes the first connection and
 * the schema; a Lease then takes a connection for its thread, and Stmt borrows a prepared
 * statement from that connection and hands it back when destroyed. Store::raw finds the connection
 * through a thread-local chain of leases, so a Stmt has to be gone before its lease ends. The
 * pool's lists and its opening_ count are guarded by pool_mutex_, while a connection's statement
 * cache has no lock and relies on one lease holding the connection at a time.
 */
#include "store.h"

#include <sqlite3.h>

#include <algorithm>
#include <string>
#include <unordered_map>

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
-- The device list comes out in this order without a sort.
CREATE INDEX IF NOT EXISTS devices_user_created ON devices (user_id, created_at);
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
-- The daily quotas of an account count its newest rows through these.
CREATE INDEX IF NOT EXISTS focus_events_user_received ON focus_events (user_id, received_at);
CREATE INDEX IF NOT EXISTS feedback_user_created ON feedback (user_id, created_at);
CREATE INDEX IF NOT EXISTS invites_user_created ON invites (user_id, created_at);
-- An account's deletion ends its memberships without reading every room's members.
CREATE INDEX IF NOT EXISTS room_members_user ON room_members (user_id);
-- A room's feed reads its attempts page by page in order; old rooms' attempts go by end time.
CREATE INDEX IF NOT EXISTS room_events_room_seq ON room_events (room_id, seq);
CREATE INDEX IF NOT EXISTS rooms_ends ON rooms (ends_at);
CREATE INDEX IF NOT EXISTS funnel_runs_updated ON funnel_runs (updated_at);
-- The board's newest ideas are read in this order, a page at a time.
CREATE INDEX IF NOT EXISTS feedback_created ON feedback (created_at);
-- A sign-in tells a device that signed in to the account before by its tokens.
CREATE INDEX IF NOT EXISTS tokens_user_device ON tokens (user_id, device_id);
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


// Statement texts a connection keeps prepared; texts beyond it (none today: every route's SQL is
// a constant) are prepared and finalised per use.
constexpr std::size_t kMaxCachedTexts = 512;

// Being transparent, together with std::equal_to<>, lets the cache be searched by string_view, so
// a hit in Stmt's constructor builds no std::string.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// Head of this thread's chain of live leases, linked through Lease::outer_. Leases of different
// stores share the one chain, which is why raw() compares stores as it walks.
thread_local Store::Lease* tl_innermost = nullptr;

}  // namespace

// Owns one SQLite handle and the idle statements prepared on it. Statements in use belong to their
// Stmt and are absent from the cache until it gives them back.
class Connection {
 public:
  explicit Connection(sqlite3* handle) : db(handle) {}
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() {
    // Statements go first: sqlite3_close refuses with SQLITE_BUSY, leaving the handle open, while
    // any statement on it is unfinalised.
    for (auto& [text, idle] : cache) {
      for (sqlite3_stmt* s : idle) sqlite3_finalize(s);
    }
    sqlite3_close(db);
  }

  sqlite3* const db;
  bool writable = false;  // whether the current lease may write
  // Maps an SQL text to its idle statements. It is a list because the same text can be in use
  // twice at once on one connection, for example in a nested query, and each use needs its own
  // statement.
  std::unordered_map<std::string, std::vector<sqlite3_stmt*>, TextHash, std::equal_to<>> cache;
};

namespace {

// Opens and configures one connection. With create set it also switches the file to WAL and
// applies the schema; without it, a missing file is an error, so a later pool connection can't
// silently start an empty database.
std::expected<std::unique_ptr<Connection>, std::string> open_connection(const std::filesystem::path& file,
                                                                        bool create, std::uint64_t max_bytes) {
  sqlite3* db = nullptr;
  // NOMUTEX turns off SQLite's own locking of the handle, so two threads must not use one
  // connection at the same time; the pool's leases keep to that.
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW | (create ? SQLITE_OPEN_CREATE : 0);
  int rc = sqlite3_open_v2(file.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // SQLite may hand back a handle even when opening fails. The message lives in that handle, so
    // it is copied before the close.
    std::string message = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close(db);
    return std::unexpected("cannot open " + file.string() + ": " + message);
  }
  // From here the Connection owns the handle, and each early error return below closes it.
  auto conn = std::make_unique<Connection>(db);
  // Set before the setup statements so that these too wait up to 5 seconds for a lock held by
  // another process.
  sqlite3_busy_timeout(db, 5000);
  // WAL's NORMAL: a commit survives a crash of the service, only a power cut may lose the last ones.
  const char* setup = create ? "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA foreign_keys=ON;"
                             : "PRAGMA synchronous=NORMAL; PRAGMA foreign_keys=ON;";
  char* err = nullptr;
  if (sqlite3_exec(db, setup, nullptr, nullptr, &err) != SQLITE_OK ||
      (create && sqlite3_exec(db, kSchema, nullptr, nullptr, &err) != SQLITE_OK)) {
    std::string message = err ? err : "unknown error";
    sqlite3_free(err);
    return std::unexpected("cannot prepare " + file.string() + ": " + message);
  }
  // The page limit isn't stored in the file, so each connection sets its own. With 4096-byte pages
  // a max_bytes of 1048576 gives 256 pages; a max_bytes smaller than one page divides to 0 and is
  // raised to 1.
  if (max_bytes > 0) {
    // The bound is in pages of the file's own size; a file already past it only shrinks.
    sqlite3_stmt* st = nullptr;
    std::int64_t page = 4096;
    if (sqlite3_prepare_v2(db, "PRAGMA page_size", -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW) {
      page = std::max<std::int64_t>(sqlite3_column_int64(st, 0), 512);
    }
    sqlite3_finalize(st);
    std::string pragma = "PRAGMA max_page_count = " + std::to_string(std::max<std::uint64_t>(max_bytes / page, 1));
    if (sqlite3_exec(db, pragma.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
      return std::unexpected("cannot bound " + file.string() + ": " + sqlite3_errmsg(db));
    }
  }
  return conn;
}

}  // namespace

// Takes an idle statement for this text if there is one, otherwise prepares a new one. The
// destructor decides by slot_ whether to keep it.
Stmt::Stmt(Connection* conn, std::string_view sql) : conn_(conn) {
  if (!conn) throw StoreError("no store connection on this thread");
  auto it = conn->cache.find(sql);
  if (it == conn->cache.end() && conn->cache.size() < kMaxCachedTexts) {
    it = conn->cache.emplace(std::string(sql), std::vector<sqlite3_stmt*>{}).first;
  }
  if (it != conn->cache.end()) {
    // The pointer stays valid while other texts are added, since an unordered_map doesn't move its
    // elements when it rehashes. It stays null for a text that found the cache full.
    slot_ = &it->second;
    if (!it->second.empty()) {
      stmt_ = it->second.back();
      it->second.pop_back();
      return;
    }
  }
  if (sqlite3_prepare_v3(conn->db, sql.data(), static_cast<int>(sql.size()), slot_ ? SQLITE_PREPARE_PERSISTENT : 0,
                         &stmt_, nullptr) != SQLITE_OK) {
    // A throwing constructor gets no destructor call, so the cleanup happens here; finalising a
    // null statement does nothing.
    sqlite3_finalize(stmt_);
    stmt_ = nullptr;
    throw StoreError(sqlite3_errmsg(conn->db), sqlite3_errcode(conn->db) & 0xff);
  }
}

// Depends on code holding the primary result code. Errors thrown with a message alone carry 0 and
// so never count as full.
bool StoreError::full() const { return code == SQLITE_FULL; }

Stmt::~Stmt() {
  if (!stmt_) return;
  // Resetting ends the statement's hold on its read snapshot or lock, even if the caller stopped
  // before the last row. Clearing the bindings keeps this use's values from leaking into the next
  // one. A moved-from Stmt has no statement and returns above.
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
  if (slot_) {
    static_cast<std::vector<sqlite3_stmt*>*>(slot_)->push_back(stmt_);
  } else {
    sqlite3_finalize(stmt_);
  }
}

Stmt& Stmt::text(int index, std::string_view value) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes, so the caller's string need not outlive this
  // call.
  if (sqlite3_bind_text(stmt_, index, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT) != SQLITE_OK) {
    throw StoreError(sqlite3_errmsg(conn_->db));
  }
  return *this;
}

Stmt& Stmt::opt_text(int index, const std::optional<std::string>& value) {
  return value ? text(index, *value) : null(index);
}

Stmt& Stmt::integer(int index, std::int64_t value) {
  if (sqlite3_bind_int64(stmt_, index, value) != SQLITE_OK) throw StoreError(sqlite3_errmsg(conn_->db));
  return *this;
}

Stmt& Stmt::null(int index) {
  if (sqlite3_bind_null(stmt_, index) != SQLITE_OK) throw StoreError(sqlite3_errmsg(conn_->db));
  return *this;
}

bool Stmt::step() {
  // SQLite itself would allow the write, as each connection is opened read-write. This check is
  // what keeps writes behind write_mutex_.
  if (!conn_->writable && !sqlite3_stmt_readonly(stmt_)) throw StoreError("a write under a read-only lease");
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // The mask reduces an extended code to its primary one: SQLITE_BUSY_SNAPSHOT, 517, becomes 5,
  // SQLITE_BUSY.
  throw StoreError(sqlite3_errmsg(conn_->db), rc & 0xff);
}

// Steps past any rows the statement yields. The count is meant for INSERT, UPDATE and DELETE:
// other statements leave SQLite's counter at the value of an earlier write.
int Stmt::run() {
  while (step()) {
  }
  return sqlite3_changes(conn_->db);
}

// NULL comes back as an empty string; col_opt_text tells the two apart. The text is fetched before
// its length because fetching may convert the value, and it is copied because SQLite's buffer is
// only good until the next step or reset.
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

// A pool bound below 1 becomes 1, as acquire() would otherwise wait for a connection that could
// never exist.
Store::Store(std::filesystem::path file, int max_connections, std::uint64_t max_bytes)
    : file_(std::move(file)), max_connections_(max_connections < 1 ? 1 : max_connections), max_bytes_(max_bytes) {}

// Opening the first connection here reports a bad path or schema at once, and ensures the tables
// exist before the pool opens further connections without create.
std::expected<std::unique_ptr<Store>, std::string> Store::open(const std::filesystem::path& file,
                                                               int max_connections, std::uint64_t max_bytes) {
  auto first = open_connection(file, true, max_bytes);
  if (!first) return std::unexpected(first.error());
  std::unique_ptr<Store> store(new Store(file, max_connections, max_bytes));
  store->idle_.push_back(first->get());
  store->all_.push_back(std::move(*first));
  return store;
}

// Destroying all_ closes the connections. Leases refer back to the store, so they must have ended
// by then.
Store::~Store() = default;

// Prefers the connection returned last, opens a new one while below the bound, and otherwise
// waits. The loop rechecks everything after a wake-up, since another thread may have taken the
// returned connection first.
std::expected<Connection*, std::string> Store::acquire() {
  std::unique_lock lock(pool_mutex_);
  for (;;) {
    if (!idle_.empty()) {
      Connection* c = idle_.back();
      idle_.pop_back();
      return c;
    }
    if (static_cast<int>(all_.size()) + opening_ < max_connections_) {
      // Reserves a place while the lock is dropped for the slow open. With a bound of 2 and one
      // connection leased, the first caller makes the sum 1 + 1, so a second caller waits instead
      // of opening a third.
      ++opening_;
      lock.unlock();
      auto opened = open_connection(file_, false, max_bytes_);
      lock.lock();
      --opening_;
      if (!opened) {
        // The failed open gave its place back, so a waiter may now try to open one itself; no
        // release would wake it for that.
        returned_.notify_one();
        return std::unexpected(opened.error());
      }
      all_.push_back(std::move(*opened));
      return all_.back().get();
    }
    returned_.wait(lock);
  }
}

void Store::release(Connection* conn) {
  {
    std::lock_guard lock(pool_mutex_);
    idle_.push_back(conn);
  }
  returned_.notify_one();
}

int Store::connections_opened() const {
  std::lock_guard lock(pool_mutex_);
  return static_cast<int>(all_.size());
}

// The write lock comes before the connection, so queued writers don't tie up pool connections that
// readers could use. The mutex isn't recursive: a thread holding a write lease must not ask this
// store for another. If acquire() fails, the throw releases the lock and leaves the chain
// untouched.
Store::Lease::Lease(Store& store, bool writer) : store_(store) {
  if (writer) write_lock_ = std::unique_lock(store.write_mutex_);
  auto conn = store.acquire();
  if (!conn) throw StoreError(conn.error());
  conn_ = *conn;
  conn_->writable = writer;
  outer_ = tl_innermost;
  tl_innermost = this;
}

// Leases must end on the thread that made them, in reverse order, for the chain to stay right. The
// connection loses its write permission before it returns to the pool, and the write lock is
// released last, as a member.
Store::Lease::~Lease() {
  tl_innermost = outer_;
  conn_->writable = false;
  store_.release(conn_);
}

Connection* Store::raw() const {
  // The innermost match wins: with a read lease nested inside a write lease of the same store,
  // statements run on the read connection, and writes throw until the inner lease ends.
  for (Lease* l = tl_innermost; l; l = l->outer_) {
    if (&l->store_ == this) return l->conn_;
  }
  throw StoreError("no lease of the store on this thread");
}

void Store::exec(std::string_view sql) {
  Connection* conn = raw();
  if (!conn->writable) throw StoreError("a write under a read-only lease");
  char* err = nullptr;
  // sqlite3_exec needs a terminated string, which a string_view doesn't promise.
  std::string text(sql);
  if (int rc = sqlite3_exec(conn->db, text.c_str(), nullptr, nullptr, &err); rc != SQLITE_OK) {
    std::string message = err ? err : "unknown error";
    sqlite3_free(err);
    throw StoreError(message, rc & 0xff);
  }
}

void Store::exec_noexcept(std::string_view sql) {
  std::string text(sql);
  // The result is ignored because SQLite may already have rolled back by itself, for example on a
  // full disk, and then ROLLBACK fails. The body's own exception is the one that has to reach the
  // caller.
  sqlite3_exec(raw()->db, text.c_str(), nullptr, nullptr, nullptr);
}

}  // namespace kelvane_cloud
