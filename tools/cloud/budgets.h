// What holds the local cloud service against guessing and flooding: budgets of events per key over
// a sliding window (wrong codes, mailed codes, failed sign-ins, funnel runs, rooms), kept in memory,
// and the gate that lets only a few password hashes run at once.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

namespace kelvane_cloud {

// At most `limit` events per key within any `window_ms`. The table holds at most `max_keys` keys:
// a new key pushes out the key whose last event is oldest (first one whose window has passed,
// which is forgotten anyway). So a flood of fresh keys never refuses anyone else's new key; it can
// only push out a held-back key by outnumbering every key used since, which the per-client
// budgets in front of each table make slow.
class Budget {
 public:
  // `max_bytes`: what the table's keys and times may take in memory together (an estimate that
  // counts the table's own nodes), so that long keys fill it no further than short ones.
  Budget(int limit, std::int64_t window_ms, std::size_t max_keys = 100'000, std::size_t max_bytes = 8u << 20);

  // Milliseconds until the key may spend again; 0 when it may now.
  std::int64_t wait_ms(const std::string& key, std::int64_t now);
  // Spends (reserves) one event when the budget allows; otherwise the wait as `wait_ms` gives it.
  std::int64_t try_spend(const std::string& key, std::int64_t now);
  // Records one event whatever the budget (a failure that already happened).
  void spend(const std::string& key, std::int64_t now);
  // Gives back one event spent at `at` (a reservation that turned out not to count).
  void refund(const std::string& key, std::int64_t at);
  void forget(const std::string& key);
  std::size_t size();
  std::size_t bytes();  // the estimate `max_bytes` bounds

 private:
  struct Entry {
    // The newest `limit_` times, oldest first: a vector, since limits are small and a deque
    // would hold half a KiB for every key of a full table.
    std::vector<std::int64_t> times;
    std::list<const std::string*>::iterator place;  // in `order_`
    std::size_t cost = 0;  // its share of `bytes_`
  };
  using Entries = std::unordered_map<std::string, Entry>;
  std::int64_t wait_locked(const std::string& key, std::int64_t now);
  Entry& entry_for(const std::string& key, std::int64_t now);
  void add_time_locked(Entries::iterator it, std::int64_t at);
  void recount(Entries::iterator it);
  void drop_oldest();
  void shrink_to_bounds(const std::string* keep);

  const int limit_;
  const std::int64_t window_ms_;
  const std::size_t max_keys_;
  const std::size_t max_bytes_;
  std::mutex mutex_;
  Entries entries_;
  std::list<const std::string*> order_;  // the keys (in `entries_`) by their last event, oldest first
  std::size_t bytes_ = 0;
};

// One event on one key of one budget, spent with the others of a request or not at all.
struct Charge {
  Budget& budget;
  std::string key;
};

// Spends one event from each budget when every one of them allows it; otherwise spends nothing
// and answers the longest wait among those that refuse, so a Retry-After built on it is true.
std::int64_t try_spend_all(std::span<const Charge> charges, std::int64_t now);
void refund_all(std::span<const Charge> charges, std::int64_t at);

// Lets at most `slots` password hashes run at once: each Argon2id hash holds its memory cost
// (64 MiB at the interactive level) while it runs, so the slots bound what a burst can take.
// Callers that find every slot taken wait in line, at most `waiters` of them; a slot that frees
// is handed to the first in line.
class HashGate {
 public:
  explicit HashGate(int slots, int waiters = 8);

  // A place in line. `wake` is called once, from the thread that frees a slot, when a slot is
  // handed to it; the holder ends its wait with `settle`.
  struct Ticket {
    std::function<void()> wake;
    bool granted = false;  // under the gate's mutex
  };
  // A free slot (taken: the caller holds it), or a place in line while fewer than `waiters`
  // wait, or nothing (full: the caller is turned away at once).
  enum class Try { taken, queued, full };
  Try take_or_queue(std::shared_ptr<Ticket>& ticket, std::function<void()> wake);
  // Ends a ticket's wait: true when a slot was handed to it (the caller holds it now), false when
  // none was (the ticket leaves the line).
  bool settle(const std::shared_ptr<Ticket>& ticket);

  // Waits up to `wait_ms` (real time) in line for a slot, holding the calling thread; false when
  // none came free, and at once when the line is full.
  bool acquire(std::int64_t wait_ms);
  void release();
  int peak() const;  // the most slots ever held at once

 private:
  const int slots_;
  const int waiters_;
  mutable std::mutex mutex_;
  int busy_ = 0;
  int peak_ = 0;
  std::deque<std::shared_ptr<Ticket>> line_;
};

// Seconds for a Retry-After header: the wait rounded up, at least one.
std::int64_t retry_after_seconds(std::int64_t wait_ms);

}  // namespace kelvane_cloud
