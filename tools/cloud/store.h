// The local cloud service's state: one SQLite file, cloud.db, in the state folder. One connection
// behind one mutex: every request handler takes `Store::lock()` for its statements and lets go
// before it sleeps, hashes a password or waits on anything else. Another process (the
// `publish-update` command) may write the same file; SQLite's own locking and a busy timeout keep
// the two apart.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

struct sqlite3;
struct sqlite3_stmt;

namespace kelvane_cloud {

class Stmt {
 public:
  Stmt(sqlite3* db, std::string_view sql);
  Stmt(Stmt&& other) noexcept : db_(other.db_), stmt_(std::exchange(other.stmt_, nullptr)) {}
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  Stmt& operator=(Stmt&&) = delete;
  ~Stmt();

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
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
};

struct StoreError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class Store {
 public:
  static std::expected<std::unique_ptr<Store>, std::string> open(const std::filesystem::path& file);
  ~Store();

  std::unique_lock<std::mutex> lock() { return std::unique_lock(mutex_); }
  sqlite3* raw() const { return db_; }
  void exec(std::string_view sql);

  // BEGIN IMMEDIATE ... COMMIT, rolled back when the body throws.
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

 private:
  explicit Store(sqlite3* db) : db_(db) {}
  void exec_noexcept(std::string_view sql);
  sqlite3* db_;
  std::mutex mutex_;
};

}  // namespace kelvane_cloud
