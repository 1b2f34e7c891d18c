// The service's store: readers beside a writer, one writer at a time, and read leases that
// cannot write.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include "store.h"
#include "test_support.h"

namespace kelvane_cloud {
namespace {

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = Store::open(dir.path() / "cloud.db", 8);
    ASSERT_TRUE(opened) << opened.error();
    store = std::move(*opened);
  }

  void add_user(const std::string& id) {
    auto lease = store->lock();
    Stmt(store->raw(), "INSERT INTO users (id, email, password_hash, max_devices, created_at) VALUES (?1, ?1, '', 3, 0)")
        .text(1, id)
        .run();
  }

  int count_users() {
    auto lease = store->read();
    Stmt st(store->raw(), "SELECT COUNT(*) FROM users");
    st.step();
    return static_cast<int>(st.col_int(0));
  }

  testsupport::TempDir dir;
  std::unique_ptr<Store> store;
};

TEST_F(StoreTest, AWriterCommitsWhileAReaderHoldsItsSnapshot) {
  add_user("a");
  auto reader = store->read();
  Stmt open_read(store->raw(), "SELECT id FROM users");
  ASSERT_TRUE(open_read.step());  // the reader's snapshot stays open while this statement has a row

  // On another thread (another connection) a write commits at once instead of waiting for the reader.
  auto writer = std::async(std::launch::async, [&] {
    add_user("b");
    return count_users();
  });
  EXPECT_EQ(writer.get(), 2);
  EXPECT_FALSE(open_read.step());  // the open read still sees its own snapshot: one row
}

TEST_F(StoreTest, AReadLeaseRefusesWritesAndTransactions) {
  auto lease = store->read();
  EXPECT_THROW(Stmt(store->raw(), "DELETE FROM users").run(), StoreError);
  EXPECT_THROW(store->transaction([] {}), StoreError);
}

TEST_F(StoreTest, ConcurrentReadModifyWritesUnderLockLoseNothing) {
  add_user("u");
  {
    auto lease = store->lock();
    Stmt(store->raw(), "UPDATE users SET max_devices = 0 WHERE id = 'u'").run();
  }
  // Each worker reads the value, then writes it back plus one, in separate statements: only one
  // writer at a time between them keeps every increment.
  constexpr int kThreads = 8, kRounds = 50;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        auto lease = store->lock();
        Stmt get(store->raw(), "SELECT max_devices FROM users WHERE id = 'u'");
        get.step();
        std::int64_t v = get.col_int(0);
        Stmt(store->raw(), "UPDATE users SET max_devices = ?1 WHERE id = 'u'").integer(1, v + 1).run();
      }
    });
  }
  for (int i = 0; i < 200; ++i) count_users();  // readers alongside
  for (auto& t : threads) t.join();
  auto lease = store->read();
  Stmt st(store->raw(), "SELECT max_devices FROM users WHERE id = 'u'");
  ASSERT_TRUE(st.step());
  EXPECT_EQ(st.col_int(0), kThreads * kRounds);
  EXPECT_LE(store->connections_opened(), 8);
}

}  // namespace
}  // namespace kelvane_cloud
