// What holds the local cloud service against guessing and flooding: budgets of events per key over
// a sliding window (wrong codes, mailed codes, failed sign-ins, funnel records), kept in memory, and
// the gate that lets only a few password hashes run at once.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>

namespace kelvane_cloud {

// At most `limit` events per key within any `window_ms`. Keys whose window has passed are
// forgotten; when `max_keys` keys are still live, a new key is refused as if it were spent, so a
// flood of fresh keys can neither grow the table nor wash out a key that is being held back.
class Budget {
 public:
  Budget(int limit, std::int64_t window_ms, std::size_t max_keys = 100'000);

  // Milliseconds until the key may spend again; 0 when it may now.
  std::int64_t wait_ms(const std::string& key, std::int64_t now);
  // Spends one event when the budget allows; otherwise the wait as `wait_ms` gives it.
  std::int64_t try_spend(const std::string& key, std::int64_t now);
  // Records one event whatever the budget (a failure that already happened).
  void spend(const std::string& key, std::int64_t now);
  void forget(const std::string& key);

 private:
  std::int64_t wait_locked(const std::string& key, std::int64_t now);
  bool make_room(std::int64_t now);

  const int limit_;
  const std::int64_t window_ms_;
  const std::size_t max_keys_;
  std::mutex mutex_;
  std::unordered_map<std::string, std::deque<std::int64_t>> events_;  // the newest `limit_` times
};

// Lets at most `slots` password hashes run at once: each Argon2id hash holds its memory cost
// (64 MiB at the interactive level) while it runs, so the slots bound what a burst can take.
class HashGate {
 public:
  explicit HashGate(int slots);

  // Waits up to `wait_ms` (real time) for a slot; false when none came free.
  bool acquire(std::int64_t wait_ms);
  void release();
  int peak() const;  // the most slots ever held at once

 private:
  const int slots_;
  mutable std::mutex mutex_;
  std::condition_variable freed_;
  int busy_ = 0;
  int peak_ = 0;
};

// Seconds for a Retry-After header: the wait rounded up, at least one.
std::int64_t retry_after_seconds(std::int64_t wait_ms);

}  // namespace kelvane_cloud
