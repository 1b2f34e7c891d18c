// The desktop program's local store: one SQLite file, kelvane.db, in the application data
// directory, holding small JSON documents by key (`kv`), the single signed-in account (`account`)
// and the outbox of finished-session records (`focus_event_outbox_v2`, whose statements live with
// the outbox module).
//
// Threads: the process has exactly one connection, opened without SQLite's own mutex. Every use of
// it, from any thread, goes through `Db::conn()`, which holds one process-wide mutex for as long as
// the returned guard lives. Keep the guard for the statements only: never wait on the main thread,
// the network or another lock while holding it. The functions below take the locked connection.
//
// Reads never fail (they answer nothing, or an empty JSON array); writes answer SQLite's message
// for the failure and leave the table unchanged.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/clock.h"
#include "platform/json.h"

struct sqlite3;
struct sqlite3_stmt;

namespace db {

// The open connection together with the clock that stamps `updated_at` (desktop wall time).
class Conn {
 public:
  Conn(sqlite3* handle, const platform::Clock& clock) : handle_(handle), clock_(&clock) {}
  sqlite3* raw() const { return handle_; }
  const platform::Clock& clock() const { return *clock_; }
  // The current time in whole milliseconds since 1970 (0 before 1970).
  std::int64_t now_ms() const { return static_cast<std::int64_t>(clock_->wallMsWhole()); }

 private:
  sqlite3* handle_;
  const platform::Clock* clock_;
};

// The shared handle of the store. Owns the connection; closing happens only when the last owner
// lets go (in the program: never before the process ends).
class Db {
 public:
  // The locked connection. A std::mutex is released when a holder unwinds, so a failed holder
  // never leaves the store unusable.
  class Guard {
   public:
    Conn& operator*() const { return *conn_; }
    Conn* operator->() const { return conn_; }
    Conn& get() const { return *conn_; }

   private:
    friend class Db;
    Guard(std::mutex& m, Conn& c) : lock_(m), conn_(&c) {}
    std::unique_lock<std::mutex> lock_;
    Conn* conn_;
  };

  // Takes ownership of an open connection to the file at `path`.
  Db(sqlite3* handle, const platform::Clock& clock, std::filesystem::path path);
  ~Db();
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  Guard conn() { return Guard(mutex_, conn_); }
  // The database file's path.
  const std::filesystem::path& path() const { return path_; }

 private:
  std::mutex mutex_;
  Conn conn_;
  std::filesystem::path path_;
};

// The file name of the store inside the application data directory.
inline constexpr std::string_view kFileName = "kelvane.db";

// Opens (creating when absent) kelvane.db in the application data directory and creates the
// schema. `app_data_dir` is the shell's answer for that directory, or its error. Error texts:
// "app_data_dir unavailable: {}", "create app_data_dir failed: {}", "open db failed: {}",
// "init schema failed: {}". Logs "sqlite ready at {}" on success. Call once, at start-up.
std::expected<std::shared_ptr<Db>, std::string> open_store(
    const std::expected<std::filesystem::path, std::string>& app_data_dir,
    const platform::Clock& clock = platform::systemClock());

// The signed-in account: (user_id, email).
struct Account {
  std::string user_id;
  std::string email;
  bool operator==(const Account&) const = default;
};

std::optional<Account> get_account(Conn& conn);
std::expected<void, std::string> set_account(Conn& conn, std::string_view user_id, std::string_view email);
std::expected<void, std::string> clear_account(Conn& conn);

// The document stored under `key`; an empty JSON array when nothing (readable) is stored.
json::Value kv_get_json(Conn& conn, std::string_view key);
std::expected<void, std::string> kv_set_json(Conn& conn, std::string_view key, const json::Value& value);
// The stored text under `key` as it is, JSON or not; nothing when there is no row or it cannot be read.
std::optional<std::string> kv_get_text(Conn& conn, std::string_view key);
// A document that is a JSON string: its content; nothing otherwise.
std::optional<std::string> kv_get_string(Conn& conn, std::string_view key);
std::expected<void, std::string> kv_set_string(Conn& conn, std::string_view key, std::string_view text);

// The device identifier kept under "device_id" as a JSON string.
std::optional<std::string> get_device_id(Conn& conn);
std::expected<void, std::string> set_device_id(Conn& conn, std::string_view id);

// How many rows the connection's last INSERT, UPDATE or DELETE changed.
std::int64_t changes(Conn& conn);

// A prepared statement, finalised when it goes out of scope; for modules that run their own
// statements on the locked connection. Errors are SQLite's message for the failure.
class Statement {
 public:
  static std::expected<Statement, std::string> prepare(Conn& conn, std::string_view sql);
  Statement(Statement&& other) noexcept : db_(other.db_), stmt_(std::exchange(other.stmt_, nullptr)) {}
  Statement& operator=(Statement&&) = delete;
  Statement(const Statement&) = delete;
  ~Statement();

  // Parameters are numbered from 1 (?1, ?2, ...). Text is bound as TEXT, never as a blob.
  std::expected<void, std::string> bind_text(int index, std::string_view text);
  std::expected<void, std::string> bind_int64(int index, std::int64_t value);
  std::expected<void, std::string> bind_null(int index);

  // Runs one step: true when a row is ready, false when the statement is done.
  std::expected<bool, std::string> step();
  // Runs to completion, ignoring rows.
  std::expected<void, std::string> run();

  // Column readers for the current row. `column_text` answers nothing unless the value is TEXT.
  std::optional<std::string> column_text(int index) const;
  std::int64_t column_int64(int index) const;
  bool column_is_null(int index) const;

 private:
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  std::string error() const;
  sqlite3* db_;
  sqlite3_stmt* stmt_;
};

}  // namespace db
