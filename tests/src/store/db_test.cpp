/*
 * Checks the SQLite store through its own functions and, beside them, through raw SQL on the same
 * connection, so that what is stored and what is read back are tested apart. The fixture opens a
 * new store in a temporary folder with a hand-driven clock, which makes the written times exact.
 * Tests take the connection with conn() and keep it while they work; it has to be let go before
 * other threads can use it or the store is closed. The tests at the end call open_store
 * themselves, to check its error texts, the permissions it leaves and the line it logs.
 */
#include "store/db.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <thread>
#include <vector>

#include "platform/fake/manual_clock.h"
#include "store/log.h"
#include "test_support.h"

namespace fs = std::filesystem;

namespace {

// Runs raw SQL on the locked connection; answers SQLite's message on failure.
std::expected<void, std::string> exec(db::Conn& c, const std::string& sql) {
  char* err = nullptr;
  if (sqlite3_exec(c.raw(), sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    // The message is SQLite's allocation, so it is copied before sqlite3_free; err can stay null
    // on failure, hence the "?".
    std::string msg = err != nullptr ? err : "?";
    sqlite3_free(err);
    return std::unexpected(msg);
  }
  return {};
}

// The first column of the first row as text ("" when none).
std::string query(db::Conn& c, const std::string& sql) {
  // A failed prepare comes back as text, so a comparison that fails shows the reason. A failed
  // step looks the same as no row, and a first column that yields no text gives "<not text>".
  auto st = db::Statement::prepare(c, sql);
  if (!st) return "prepare failed: " + st.error();
  auto row = st->step();
  if (!row || !*row) return "";
  return st->column_text(0).value_or("<not text>");
}

// Answers -1 when the statement fails or finds no row, which keeps both apart from a real count or
// time of 0.
std::int64_t query_int(db::Conn& c, const std::string& sql) {
  auto st = db::Statement::prepare(c, sql);
  if (!st || !st->step().value_or(false)) return -1;
  return st->column_int64(0);
}

// Members are destroyed in reverse order: the store goes first, while the clock it was opened with
// and the folder holding its file still exist. Keep store declared last.
class Store : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = db::open_store(dir.path() / "support", clock);
    ASSERT_TRUE(opened.has_value()) << opened.error();
    store = *opened;
  }
  testsupport::TempDir dir;
  platform::fake::ManualClock clock{1'700'000'000'123};
  std::shared_ptr<db::Db> store;
};

TEST_F(Store, KvGetJsonAnswersEmptyArrayWhenNothingReadableIsStored) {
  auto c = store->conn();
  // Raw SQL puts in values that kv_set_json would not write. The blob holds readable JSON bytes
  // but has the wrong column type, and the repeated key makes 'dup' unreadable; both give the same
  // empty array as a missing key. So a caller cannot tell a stored [] from nothing stored.
  ASSERT_TRUE(exec(*c, "INSERT INTO kv VALUES ('text', 'not json', 0),"
                       " ('blob', X'7B2261223A317D', 0),"  // {"a":1} as a blob
                       " ('empty', '[]', 0),"
                       " ('dup', '{\"a\":1,\"a\":2}', 0),"
                       " ('object', '{\"a\":1}', 0)"));
  const std::pair<const char*, json::Value> cases[] = {
      {"missing", json::Value::array()},
      {"text", json::Value::array()},
      {"blob", json::Value::array()},
      {"empty", json::Value::array()},
      {"dup", json::Value::array()},
      {"object", json::Value{{"a", 1}}},
  };
  for (const auto& [key, want] : cases) EXPECT_EQ(db::kv_get_json(*c, key), want) << key;
}

TEST_F(Store, KvSetJsonStoresCompactTextWithTheClocksTime) {
  auto c = store->conn();
  json::Value doc = {{"b", json::Value::array({true, nullptr})}, {"a", 1.5}, {"é", "x"}};
  ASSERT_TRUE(db::kv_set_json(*c, "doc", doc).has_value());
  EXPECT_EQ(query(*c, "SELECT typeof(value) FROM kv WHERE key = 'doc'"), "text");
  // Keys come out in byte order, not in the order given: b, a, é is stored as a, b, é, without
  // spaces and with é left unescaped.
  EXPECT_EQ(query(*c, "SELECT value FROM kv WHERE key = 'doc'"), R"({"a":1.5,"b":[true,null],"é":"x"})");
  EXPECT_EQ(query_int(*c, "SELECT updated_at FROM kv WHERE key = 'doc'"), 1'700'000'000'123);
  EXPECT_EQ(db::kv_get_json(*c, "doc"), doc);

  clock.advanceMs(5);
  ASSERT_TRUE(db::kv_set_json(*c, "doc", json::Value{{"v", 2}}).has_value());
  EXPECT_EQ(db::kv_get_json(*c, "doc"), (json::Value{{"v", 2}}));
  // The second write replaces value and time in the same row: 123 + 5 gives the final 128, and the
  // count below stays 1.
  EXPECT_EQ(query_int(*c, "SELECT updated_at FROM kv WHERE key = 'doc'"), 1'700'000'000'128);
  EXPECT_EQ(query_int(*c, "SELECT count(*) FROM kv"), 1);
}

TEST_F(Store, TimeBeforeNineteenSeventyIsStoredAsZero) {
  // Five seconds before the epoch; a negative wall time is raised to 0 before it is stored.
  clock.setWallMs(-5000);
  auto c = store->conn();
  ASSERT_TRUE(db::set_account(*c, "u", "e").has_value());
  EXPECT_EQ(query_int(*c, "SELECT updated_at FROM account"), 0);
}

TEST_F(Store, StringsAndDeviceIdReadOnlyJsonStrings) {
  auto c = store->conn();
  EXPECT_EQ(db::get_device_id(*c), std::nullopt);
  ASSERT_TRUE(db::set_device_id(*c, "dev-\"1\"").has_value());
  EXPECT_EQ(db::get_device_id(*c), "dev-\"1\"");
  // The identifier is an ordinary kv row holding a JSON string, so its quotes are part of the
  // stored text and the inner ones are escaped. That is why kv_get_string can read it as well.
  EXPECT_EQ(query(*c, "SELECT value FROM kv WHERE key = 'device_id'"), R"("dev-\"1\"")");
  EXPECT_EQ(db::kv_get_string(*c, "device_id"), "dev-\"1\"");

  ASSERT_TRUE(exec(*c, "UPDATE kv SET value = '42' WHERE key = 'device_id'"));
  EXPECT_EQ(db::get_device_id(*c), std::nullopt) << "a JSON number is not an identifier";

  ASSERT_TRUE(db::kv_set_string(*c, "name", "").has_value());
  // An empty string is a stored value and differs from nullopt, which stands for a missing key or
  // a value that is not a JSON string.
  EXPECT_EQ(db::kv_get_string(*c, "name"), "");
  ASSERT_TRUE(db::kv_set_json(*c, "obj", json::Value{{"k", "v"}}).has_value());
  EXPECT_EQ(db::kv_get_string(*c, "obj"), std::nullopt);
  EXPECT_EQ(db::kv_get_string(*c, "missing"), std::nullopt);
}

TEST_F(Store, AccountHoldsOneRow) {
  auto c = store->conn();
  EXPECT_EQ(db::get_account(*c), std::nullopt);
  ASSERT_TRUE(db::clear_account(*c).has_value()) << "clearing an empty table succeeds";
  ASSERT_TRUE(db::set_account(*c, "u1", "one@example.com").has_value());
  clock.advanceMs(10);
  ASSERT_TRUE(db::set_account(*c, "u2", "two@example.com").has_value());
  EXPECT_EQ(db::get_account(*c), (db::Account{"u2", "two@example.com"}));
  EXPECT_EQ(query_int(*c, "SELECT count(*) FROM account"), 1);
  EXPECT_EQ(query_int(*c, "SELECT updated_at FROM account"), 1'700'000'000'133);

  // The table itself refuses a second row: id 2 breaks a CHECK constraint even when the SQL goes
  // round set_account.
  auto second = exec(*c, "INSERT INTO account (id, user_id, email, updated_at) VALUES (2, 'x', 'y', 0)");
  ASSERT_FALSE(second.has_value());
  // The extended code describes the connection's latest failed call, so it is read before anything
  // else runs on c.
  EXPECT_EQ(sqlite3_extended_errcode(c->raw()), SQLITE_CONSTRAINT_CHECK) << second.error();

  ASSERT_TRUE(db::clear_account(*c).has_value());
  EXPECT_EQ(db::get_account(*c), std::nullopt);
}

TEST_F(Store, WriteFailuresAnswerSqlitesMessageAndChangeNothing) {
  auto c = store->conn();
  ASSERT_TRUE(db::kv_set_json(*c, "k", json::Value{{"v", 1}}).has_value());
  ASSERT_TRUE(db::set_account(*c, "u", "e").has_value());
  // The triggers make chosen writes fail on demand. RAISE(ABORT) undoes the running statement and
  // its text becomes SQLite's error message. They fire only for UPDATE and DELETE, so this also
  // shows that setting an existing key or account updates the row instead of deleting and
  // inserting it.
  ASSERT_TRUE(exec(*c, "CREATE TRIGGER freeze_kv BEFORE UPDATE ON kv BEGIN SELECT RAISE(ABORT, 'kv frozen'); END;"
                       "CREATE TRIGGER freeze_acct BEFORE UPDATE ON account BEGIN SELECT RAISE(ABORT, 'acct frozen'); END;"
                       "CREATE TRIGGER keep_acct BEFORE DELETE ON account BEGIN SELECT RAISE(ABORT, 'acct kept'); END;"));
  auto kv = db::kv_set_json(*c, "k", json::Value{{"v", 2}});
  ASSERT_FALSE(kv.has_value());
  EXPECT_EQ(kv.error(), "kv frozen");
  EXPECT_EQ(db::kv_get_json(*c, "k"), (json::Value{{"v", 1}}));
  EXPECT_TRUE(db::set_device_id(*c, "d").has_value()) << "a new key is inserted, not updated";
  EXPECT_EQ(db::kv_set_string(*c, "k", "s").error(), "kv frozen");

  EXPECT_EQ(db::set_account(*c, "u2", "e2").error(), "acct frozen");
  EXPECT_EQ(db::clear_account(*c).error(), "acct kept");
  EXPECT_EQ(db::get_account(*c), (db::Account{"u", "e"}));
}

TEST_F(Store, ReadsSwallowErrors) {
  auto c = store->conn();
  ASSERT_TRUE(db::set_account(*c, "u", "e").has_value());
  ASSERT_TRUE(db::kv_set_string(*c, "k", "v").has_value());
  // With the tables gone the statements cannot even be prepared. The getters then answer as if
  // nothing had been stored, while a write still reports the cause.
  ASSERT_TRUE(exec(*c, "DROP TABLE kv; DROP TABLE account;"));
  EXPECT_EQ(db::kv_get_json(*c, "k"), json::Value::array());
  EXPECT_EQ(db::kv_get_string(*c, "k"), std::nullopt);
  EXPECT_EQ(db::get_device_id(*c), std::nullopt);
  EXPECT_EQ(db::get_account(*c), std::nullopt);
  auto write = db::kv_set_string(*c, "k", "v");
  ASSERT_FALSE(write.has_value());
  EXPECT_EQ(write.error(), "no such table: kv");
}

TEST_F(Store, LinkedSqliteIsThreeFiftyTwo) {
  // This asks the library the program runs with, not the header it was built against. Moving to
  // another SQLite means changing both strings here.
  EXPECT_STREQ(sqlite3_libversion(), "3.52.0");
  auto c = store->conn();
  EXPECT_EQ(query(*c, "SELECT sqlite_version()"), "3.52.0");
}

TEST_F(Store, OneConnectionServesManyThreads) {
  constexpr int kThreads = 8, kRounds = 150;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        std::string key = "t" + std::to_string(t);
        // The connection is held for the whole round, so no other thread can come between the
        // write and the read that checks it. It is let go at the end of each round, which gives
        // the other threads their turn.
        auto c = store->conn();
        // Threads only count failures in an atomic; the main thread checks the sum after joining
        // them.
        if (!db::kv_set_json(*c, key, json::Value{{"i", i}}).has_value()) ++failures;
        if (db::kv_get_json(*c, key) != json::Value{{"i", i}}) ++failures;
        if (!db::set_account(*c, key, "e").has_value()) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  // Taken only after the join: holding the connection earlier would keep the threads waiting for
  // it. Each key must then show its last round, 149, and the account row that all eight threads
  // overwrote must still be a single one.
  auto c = store->conn();
  for (int t = 0; t < kThreads; ++t)
    EXPECT_EQ(db::kv_get_json(*c, "t" + std::to_string(t)), (json::Value{{"i", kRounds - 1}}));
  EXPECT_EQ(query_int(*c, "SELECT count(*) FROM account"), 1);
}

TEST_F(Store, ReopeningKeepsTablesAndRows) {
  // Copied out because the store that owns the path is dropped further down.
  fs::path file = store->path();
  EXPECT_EQ(file, dir.path() / "support" / "kelvane.db");
  {
    // The inner block gives the connection back before store.reset(), so nothing still uses the
    // store when its last owner lets go and the second open has to read from disk.
    auto c = store->conn();
    ASSERT_TRUE(db::kv_set_json(*c, "k", json::Value{{"a", 1}}).has_value());
    ASSERT_TRUE(db::set_account(*c, "u", "e").has_value());
    ASSERT_TRUE(exec(*c, "INSERT INTO focus_event_outbox_v2 VALUES ('u', 'c1', '{}', NULL)"));
  }
  store.reset();
  auto again = db::open_store(dir.path() / "support", clock);
  ASSERT_TRUE(again.has_value()) << again.error();
  auto c = (*again)->conn();
  // The subquery sorts the names before they are joined, which makes the text comparable. A table
  // added to the schema has to be added to this list too.
  EXPECT_EQ(query(*c, "SELECT group_concat(name, ',') FROM (SELECT name FROM sqlite_master WHERE type = 'table' "
                      "ORDER BY name)"),
            "account,focus_event_outbox_v2,kv");
  EXPECT_EQ(db::kv_get_json(*c, "k"), (json::Value{{"a", 1}}));
  EXPECT_EQ(db::get_account(*c), (db::Account{"u", "e"}));
  EXPECT_EQ(query_int(*c, "SELECT count(*) FROM focus_event_outbox_v2"), 1);
}

// Whether this process still has a descriptor open on `file`.
bool holds_open(const fs::path& file) {
  // Each entry in /proc/self/fd is a link to what the descriptor has open. A link that cannot be
  // read yields an empty path, which matches no file, so the scan goes on without throwing.
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (fs::read_symlink(entry.path(), ec) == file) return true;
  }
  return false;
}

TEST(StoreOpening, FailuresGiveTheirTexts) {
  testsupport::TempDir dir;
  platform::fake::ManualClock clock;
  std::ofstream(dir.path() / "plain-file") << "x";
  fs::create_directories(dir.path() / "db-is-folder/kelvane.db");
  fs::create_directories(dir.path() / "not-a-db");
  // 4096 bytes of 'z' are no SQLite header. SQLite reads the file only when the first statement
  // needs it, so this fails in the schema step and not in the open step.
  std::ofstream(dir.path() / "not-a-db/kelvane.db") << std::string(4096, 'z');

  struct Case {
    // Holds either a folder or the error from looking one up; open_store takes both and passes the
    // lookup error on in its own text.
    std::expected<fs::path, std::string> app_dir;
    std::string want;
  };
  std::vector<Case> cases = {
      {std::unexpected(std::string("HOME is not set")), "app_data_dir unavailable: HOME is not set"},
      {dir.path() / "plain-file" / "support", "create app_data_dir failed: "},
      {dir.path() / "plain-file", "create app_data_dir failed: "},
      {dir.path() / "db-is-folder", "open db failed: " + std::string(sqlite3_errstr(SQLITE_CANTOPEN))},
      {dir.path() / "not-a-db", "init schema failed: " + std::string(sqlite3_errstr(SQLITE_NOTADB))},
  };
  if (::geteuid() != 0) {  // permission bits do not stop root
    fs::create_directories(dir.path() / "read-only");
    ::chmod((dir.path() / "read-only").c_str(), 0555);
    cases.push_back({dir.path() / "read-only", "open db failed: " + std::string(sqlite3_errstr(SQLITE_CANTOPEN))});
  }
  for (const auto& [app_dir, want] : cases) {
    auto r = db::open_store(app_dir, clock);
    ASSERT_FALSE(r.has_value()) << want;
    // A text ending in ": " is only a prefix, as the rest comes from the system; something must
    // follow it. The other texts have to match exactly.
    if (want.ends_with(": "))
      EXPECT_TRUE(r.error().starts_with(want) && r.error().size() > want.size()) << r.error();
    else
      EXPECT_EQ(r.error(), want);
  }
  EXPECT_FALSE(holds_open(dir.path() / "not-a-db/kelvane.db")) << "a failed schema batch closes its connection";
}

// The store names the account: under the usual umask it would be readable by everyone.
TEST(StoreOpening, TheStoreAndItsFolderAreTheUsersAloneNewOrLeftWiderByAnEarlierRun) {
  testsupport::TempDir dir;
  // With 022, plain creation would give 0755 and 0644, so the modes checked below cannot come from
  // the umask.
  const mode_t old = ::umask(022);
  const fs::path fresh = dir.path() / "fresh";
  auto created = db::open_store(fresh);
  const fs::path earlier = dir.path() / "earlier";
  fs::create_directories(earlier);
  // An empty file counts as an empty database to SQLite, so this stands for a store left by an
  // earlier run, here with modes 0755 and 0644.
  std::ofstream(earlier / "kelvane.db").close();
  fs::permissions(earlier, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
  fs::permissions(earlier / "kelvane.db", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                              fs::perms::others_read);
  auto reopened = db::open_store(earlier);
  ::umask(old);
  // The checks start only after the umask is back, because it is process-wide and a failing ASSERT
  // leaves the test at once.
  ASSERT_TRUE(created.has_value()) << created.error();
  ASSERT_TRUE(reopened.has_value()) << reopened.error();
  for (const fs::path& d : {fresh, earlier}) {
    EXPECT_EQ(fs::status(d).permissions(), fs::perms::owner_all) << d;
    EXPECT_EQ(fs::status(d / "kelvane.db").permissions(), fs::perms::owner_read | fs::perms::owner_write) << d;
  }
}

TEST(StoreOpening, CreatesTheFolderAndLogsWhereTheStoreIs) {
  testsupport::TempDir dir;
  ASSERT_TRUE(klog::init({.dir = dir.path() / "logs", .console = false}).has_value());
  fs::path app_dir = dir.path() / "a" / "b";
  auto r = db::open_store(app_dir);
  // Logging ends before the first ASSERT can return, so later tests do not inherit this folder,
  // and before the log file is read.
  klog::shutdown();
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_TRUE(fs::is_regular_file(app_dir / "kelvane.db"));
  std::ifstream in(dir.path() / "logs" / "kelvane.log");
  std::string all((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(all.find("[kelvane_lib::db][INFO] sqlite ready at " + (app_dir / "kelvane.db").string() + "\n"),
            std::string::npos)
      << all;
}

}  // namespace
