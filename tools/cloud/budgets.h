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
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

namespace kelvane_cloud {

class Budget;

// One event a budget holds for a request until its outcome is known: given back by itself (not
// by a time, which a request answered on a later turn no longer has), at most once, and only
// while the budget still holds it.
struct Reservation {
  Budget* budget = nullptr;
  std::string key;
  std::uint64_t id = 0;  // 0: holds nothing
  void give_back();
};
using Reservations = std::vector<Reservation>;
void give_back_all(std::span<Reservation> held);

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
  // Spends (reserves) one event when the budget allows, and tells `held` (when given) which one,
  // so that it can be given back; otherwise the wait as `wait_ms` gives it.
  std::int64_t try_spend(const std::string& key, std::int64_t now, Reservation* held = nullptr);
  // Records one event whatever the budget (a failure that already happened).
  void spend(const std::string& key, std::int64_t now);
  // Gives back the event `held` reserved, when the budget still holds it (it may have left the
  // window, or its key been forgotten or pushed out); `held` holds nothing afterwards.
  void give_back(Reservation& held);
  void forget(const std::string& key);
  std::size_t size();
  std::size_t bytes();  // the estimate `max_bytes` bounds

 private:
  struct Event {
    std::int64_t at;
    std::uint64_t id;  // a reservation's (never 0), or 0 for an event that is no reservation
  };
  struct Entry {
    // The newest `limit_` events, oldest first: a vector, since limits are small and a deque
    // would hold half a KiB for every key of a full table.
    std::vector<Event> times;
    std::list<const std::string*>::iterator place;  // in `order_`
    std::size_t cost = 0;  // its share of `bytes_`
  };
  using Entries = std::unordered_map<std::string, Entry>;
  std::int64_t wait_locked(const std::string& key, std::int64_t now);
  Entry& entry_for(const std::string& key, std::int64_t now);
  void add_time_locked(Entries::iterator it, std::int64_t at, std::uint64_t id);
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
  std::uint64_t next_id_ = 1;
};

// One event on one key of one budget, spent with the others of a request or not at all.
struct Charge {
  Budget& budget;
  std::string key;
};

// Spends one event from each budget when every one of them allows it, and adds what it reserved
// to `held` (when given) in the order of `charges`; otherwise spends nothing and answers the
// longest wait among those that refuse, so a Retry-After built on it is true.
std::int64_t try_spend_all(std::span<const Charge> charges, std::int64_t now, Reservations* held = nullptr);

// Lets at most `slots` password hashes run at once: each Argon2id hash holds its memory cost
// (64 MiB at the interactive level) while it runs, so the slots bound what a burst can take.
// Callers that find every slot taken wait in line, at most `waiters` of them; a slot that frees
// is handed to the first in line that may take it. One client (a network) holds at most
// `slots_per_client` of the slots and `waiters_per_client` of the places in line, so that whatever
// one network sends, the others find slots and places left. The empty client (the service's own
// work: seeding) has no share of its own and is held only by the totals.
class HashGate {
 public:
  // A share of 0 (or more than the total) is the total.
  explicit HashGate(int slots, int waiters = 8, int slots_per_client = 0, int waiters_per_client = 0);

  // A place in line. `wake` is called once, from the thread that frees a slot, when a slot is
  // handed to it; the holder ends its wait with `settle`.
  struct Ticket {
    std::string client;
    std::function<void()> wake;
    bool granted = false;  // under the gate's mutex
  };
  // A free slot (taken: the caller holds it), or a place in line while the line and the client's
  // share of it have room, or nothing (full: the caller is turned away at once).
  enum class Try { taken, queued, full };
  Try take_or_queue(std::shared_ptr<Ticket>& ticket, std::function<void()> wake, const std::string& client = {});
  // Ends a ticket's wait: true when a slot was handed to it (the caller holds it now), false when
  // none was (the ticket leaves the line).
  bool settle(const std::shared_ptr<Ticket>& ticket);

  // Waits up to `wait_ms` (real time) in line for a slot, holding the calling thread; false when
  // none came free, and at once when the line is full.
  bool acquire(std::int64_t wait_ms, const std::string& client = {});
  // Frees a slot the client held (or hands it to the first in line that may take it).
  void release(const std::string& client = {});
  int peak() const;  // the most slots ever held at once
  int held_by(const std::string& client) const;  // the slots the client holds now

 private:
  struct Share {
    int held = 0;
    int waiting = 0;
  };
  bool may_take_locked(const std::string& client) const;
  void add_locked(std::map<std::string, Share>::iterator it, int Share::*field, int delta);
  std::map<std::string, Share>::iterator share_locked(const std::string& client);

  const int slots_;
  const int waiters_;
  const int slots_per_client_;
  const int waiters_per_client_;
  mutable std::mutex mutex_;
  int busy_ = 0;
  int peak_ = 0;
  std::deque<std::shared_ptr<Ticket>> line_;
  // The clients that hold a slot or wait now: at most `slots` + `waiters` of them.
  std::map<std::string, Share> shares_;
};

// Seconds for a Retry-After header: the wait rounded up, at least one.
std::int64_t retry_after_seconds(std::int64_t wait_ms);

}  // namespace kelvane_cloud
