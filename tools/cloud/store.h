// The local cloud service's state: one SQLite file, cloud.db, in the state folder, in WAL mode.
//
// A request handler takes a lease for its statements and lets go before it sleeps, hashes a
// password or waits on anything else:
//
//   auto lease = store.read();   // reads only; any number side by side, never waiting on a writer
//   auto lease = store.lock();   // reads and writes; one writer at a time in this process
//
// Each lease holds one connection of a small pool for the calling thread; `raw()` names it, and
// `Stmt(store.raw(), sql)` takes that connection's prepared statement for the text (prepared on
// first use, then kept). Writers are serialised here rather than by SQLite's busy handler, so a
// read-then-write inside `lock()` sees no other writer of this process between its statements,
// as it did when the whole store was one connection behind one mutex. Another process (the
// `publish-update` command) may write the same file; SQLite's own locking and a busy timeout keep
// the two apart.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace kelvane_cloud {

class Connection;  // one SQLite connection and its prepared statements

class Stmt {
 public:
  Stmt(Connection* conn, std::string_view sql);
  Stmt(Stmt&& other) noexcept
      : conn_(other.conn_), stmt_(std::exchange(other.stmt_, nullptr)), slot_(other.slot_) {}
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  Stmt& operator=(Stmt&&) = delete;
  ~Stmt();  // resets the statement and hands it back to its connection

  // Parameters are numbered from 1. Every failure to prepare, bind or step throws StoreError:
  // a handler that meets one answers 500 and its transaction is rolled back.
  Stmt& text(int index, std::string_view value);
  Stmt& opt_text(int index, const std::optional<std::string>& value);
  Stmt& integer(int index, std::int64_t value);
  Stmt& null(int index);

  // One step: true while a row is ready.
  bool step();
  // Runs to completion; the number of rows changed.
  int run();

  std::string col_text(int index) const;
  std::optional<std::string> col_opt_text(int index) const;
  std::int64_t col_int(int index) const;
  bool col_null(int index) const;

 private:
  Connection* conn_;
  sqlite3_stmt* stmt_ = nullptr;
  void* slot_ = nullptr;  // the connection's list of idle statements of this text
};

struct StoreError : std::runtime_error {
  explicit StoreError(const std::string& what, int sqlite_code = 0) : std::runtime_error(what), code(sqlite_code) {}
  int code;  // SQLite's primary result code, 0 when the failure is not SQLite's
  // The disk (or the store's size bound) had no room for the write: nothing of it was kept.
  bool full() const;
};

class Store {
 public:
  // `max_connections`: the pool's bound; a lease beyond it waits for one to come back.
  // `max_bytes` (0: none): the database file never grows past it; a write that would fails as a
  // full disk does (StoreError::full()).
  static std::expected<std::unique_ptr<Store>, std::string> open(const std::filesystem::path& file,
                                                                 int max_connections = 64,
                                                                 std::uint64_t max_bytes = 0);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  class Lease {
   public:
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease();

   private:
    friend class Store;
    Lease(Store& store, bool writer);
    Store& store_;
    std::unique_lock<std::mutex> write_lock_;
    Connection* conn_ = nullptr;
    Lease* outer_ = nullptr;  // the thread's previous lease, of this or another store
  };

  Lease lock() { return Lease(*this, true); }
  Lease read() { return Lease(*this, false); }

  // The connection of the calling thread's innermost lease of this store; StoreError without one.
  Connection* raw() const;
  // Runs SQL text on the lease's connection.
  void exec(std::string_view sql);

  // BEGIN IMMEDIATE ... COMMIT under `lock()`, rolled back when the body throws.
  template <class F>
  auto transaction(F&& body) {
    exec("BEGIN IMMEDIATE");
    try {
      if constexpr (std::is_void_v<decltype(body())>) {
        body();
        exec("COMMIT");
      } else {
        auto result = body();
        exec("COMMIT");
        return result;
      }
    } catch (...) {
      exec_noexcept("ROLLBACK");
      throw;
    }
  }

  int connections_opened() const;

 private:
  Store(std::filesystem::path file, int max_connections, std::uint64_t max_bytes);
  std::expected<Connection*, std::string> acquire();
  void release(Connection* conn);
  void exec_noexcept(std::string_view sql);

  const std::filesystem::path file_;
  const int max_connections_;
  const std::uint64_t max_bytes_;
  std::mutex write_mutex_;
  mutable std::mutex pool_mutex_;
  std::condition_variable returned_;
  std::vector<std::unique_ptr<Connection>> all_;
  std::vector<Connection*> idle_;
  int opening_ = 0;
};

}  // namespace kelvane_cloud
