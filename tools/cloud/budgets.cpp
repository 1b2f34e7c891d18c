#include "budgets.h"

#include <algorithm>
#include <chrono>
#include <iterator>
#include <utility>

#include "internal.h"

namespace kelvane_cloud {

namespace {

// Requests take their time before they spend, so times can come a little out of order; kept in
// order, the oldest is always the first.
template <class Event>
void add_time(std::vector<Event>& times, std::int64_t at, std::uint64_t id) {
  times.insert(std::ranges::upper_bound(times, at, {}, &Event::at), Event{at, id});
}

}  // namespace

Budget::Budget(int limit, std::int64_t window_ms, std::size_t max_keys, std::size_t max_bytes)
    : limit_(std::max(limit, 0)),
      window_ms_(std::max<std::int64_t>(window_ms, 1)),
      max_keys_(std::max<std::size_t>(max_keys, 1)),
      max_bytes_(max_bytes) {}

std::int64_t Budget::wait_locked(const std::string& key, std::int64_t now) {
  if (limit_ == 0) return window_ms_;  // a budget of nothing
  auto it = entries_.find(key);
  if (it == entries_.end()) return 0;
  auto& times = it->second.times;
  times.erase(times.begin(), std::ranges::upper_bound(times, now - window_ms_, {}, &Event::at));  // gone from the window
  if (static_cast<int>(times.size()) < limit_) return 0;
  return times.front().at + window_ms_ - now;
}

// What an entry takes: the map's node and bucket and the order's node (about 128 bytes on a
// 64-bit system), a key too long to be kept inside its string, and the times.
void Budget::recount(Entries::iterator it) {
  constexpr std::size_t kNodes = 128;
  const std::string& key = it->first;
  std::size_t cost = kNodes + (key.size() > 15 ? key.capacity() + 1 : 0) +
                     it->second.times.capacity() * sizeof(Event);
  bytes_ = bytes_ - it->second.cost + cost;
  it->second.cost = cost;
}

void Budget::drop_oldest() {
  auto it = entries_.find(*order_.front());
  bytes_ -= it->second.cost;
  order_.pop_front();
  entries_.erase(it);
}

// Lets go of the keys whose last event is oldest while the table is past either bound, never
// the key `keep` (the one just used).
void Budget::shrink_to_bounds(const std::string* keep) {
  while (!order_.empty() && order_.front() != keep && (entries_.size() > max_keys_ || bytes_ > max_bytes_)) {
    drop_oldest();
  }
}

// The key's entry, made when missing, and moved to the back of the order as just used. A new key
// first lets go of keys whose last event has left the window, then, while the table is full, of
// the key whose last event is oldest.
Budget::Entry& Budget::entry_for(const std::string& key, std::int64_t now) {
  auto it = entries_.find(key);
  if (it != entries_.end()) {
    order_.splice(order_.end(), order_, it->second.place);
    return it->second;
  }
  // A few at a time, so no insertion pays for a sweep of the whole table.
  for (int i = 0; i < 4 && !order_.empty(); ++i) {
    const auto& times = entries_.at(*order_.front()).times;
    if (!times.empty() && times.back().at + window_ms_ > now) break;
    drop_oldest();
  }
  it = entries_.emplace(key, Entry{}).first;
  it->second.place = order_.insert(order_.end(), &it->first);
  recount(it);
  shrink_to_bounds(&it->first);
  return it->second;
}

void Budget::add_time_locked(Entries::iterator it, std::int64_t at, std::uint64_t id) {
  auto& times = it->second.times;
  add_time(times, at, id);
  if (static_cast<int>(times.size()) > std::max(limit_, 1)) times.erase(times.begin());
  recount(it);
  shrink_to_bounds(&it->first);
}

std::int64_t Budget::wait_ms(const std::string& key, std::int64_t now) {
  std::lock_guard lock(mutex_);
  return wait_locked(key, now);
}

std::int64_t Budget::try_spend(const std::string& key, std::int64_t now, Reservation* held) {
  std::lock_guard lock(mutex_);
  if (std::int64_t wait = wait_locked(key, now)) return wait;
  entry_for(key, now);
  std::uint64_t id = next_id_++;
  add_time_locked(entries_.find(key), now, id);
  if (held) *held = Reservation{this, key, id};
  return 0;
}

void Budget::spend(const std::string& key, std::int64_t now) {
  std::lock_guard lock(mutex_);
  entry_for(key, now);
  add_time_locked(entries_.find(key), now, 0);
}

void Budget::give_back(Reservation& held) {
  std::uint64_t id = std::exchange(held.id, 0);
  if (id == 0 || held.budget != this) return;
  std::lock_guard lock(mutex_);
  auto it = entries_.find(held.key);
  if (it == entries_.end()) return;  // forgotten or pushed out meanwhile: nothing left to give back
  std::erase_if(it->second.times, [id](const Event& e) { return e.id == id; });
}

void Reservation::give_back() {
  if (budget) budget->give_back(*this);
}

void give_back_all(std::span<Reservation> held) {
  for (Reservation& r : held) r.give_back();
}

void Budget::forget(const std::string& key) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return;
  bytes_ -= it->second.cost;
  order_.erase(it->second.place);
  entries_.erase(it);
}

std::size_t Budget::size() {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

std::size_t Budget::bytes() {
  std::lock_guard lock(mutex_);
  return bytes_;
}

std::int64_t try_spend_all(std::span<const Charge> charges, std::int64_t now, Reservations* held) {
  std::int64_t wait = 0;
  for (const Charge& c : charges) wait = std::max(wait, c.budget.wait_ms(c.key, now));
  if (wait > 0) return wait;
  Reservations mine(charges.size());
  for (std::size_t i = 0; i < charges.size(); ++i) {
    // Another request may have spent the last event since the check above.
    if (std::int64_t late = charges[i].budget.try_spend(charges[i].key, now, &mine[i])) {
      give_back_all(std::span(mine).first(i));
      return late;
    }
  }
  if (held) std::ranges::move(mine, std::back_inserter(*held));
  return 0;
}

namespace {
int share_of(int total, int share) { return share <= 0 ? total : std::min(share, total); }
}  // namespace

HashGate::HashGate(int slots, int waiters, int slots_per_client, int waiters_per_client)
    : slots_(std::max(slots, 1)),
      waiters_(std::max(waiters, 0)),
      slots_per_client_(share_of(slots_, slots_per_client)),
      waiters_per_client_(share_of(waiters_, waiters_per_client)) {}

std::map<std::string, HashGate::Share>::iterator HashGate::share_locked(const std::string& client) {
  return shares_.try_emplace(client).first;
}

// Counts a slot or a place of the client's, and forgets a client that holds and waits for none.
void HashGate::add_locked(std::map<std::string, Share>::iterator it, int Share::*field, int delta) {
  it->second.*field += delta;
  if (it->second.held <= 0 && it->second.waiting <= 0) shares_.erase(it);
}

bool HashGate::may_take_locked(const std::string& client) const {
  if (client.empty()) return true;
  auto it = shares_.find(client);
  return it == shares_.end() || it->second.held < slots_per_client_;
}

HashGate::Try HashGate::take_or_queue(std::shared_ptr<Ticket>& ticket, std::function<void()> wake,
                                      const std::string& client) {
  std::lock_guard lock(mutex_);
  if (busy_ < slots_ && may_take_locked(client)) {
    ++busy_;
    peak_ = std::max(peak_, busy_);
    if (!client.empty()) add_locked(share_locked(client), &Share::held, 1);
    return Try::taken;
  }
  if (static_cast<int>(line_.size()) >= waiters_) return Try::full;
  if (!client.empty()) {
    auto it = shares_.find(client);
    if (it != shares_.end() && it->second.waiting >= waiters_per_client_) return Try::full;
    add_locked(share_locked(client), &Share::waiting, 1);
  }
  ticket = std::make_shared<Ticket>();
  ticket->client = client;
  ticket->wake = std::move(wake);
  line_.push_back(ticket);
  return Try::queued;
}

bool HashGate::settle(const std::shared_ptr<Ticket>& ticket) {
  std::lock_guard lock(mutex_);
  if (ticket->granted) return true;
  if (std::erase(line_, ticket) > 0 && !ticket->client.empty()) {
    add_locked(share_locked(ticket->client), &Share::waiting, -1);
  }
  return false;
}

bool HashGate::acquire(std::int64_t wait_ms, const std::string& client) {
  auto ready = std::make_shared<std::condition_variable>();
  std::shared_ptr<Ticket> ticket;
  Try t = take_or_queue(ticket, [ready] { ready->notify_one(); }, client);
  if (t != Try::queued) return t == Try::taken;
  {
    std::unique_lock lock(mutex_);
    ready->wait_for(lock, std::chrono::milliseconds(std::max<std::int64_t>(wait_ms, 0)),
                    [&] { return ticket->granted; });
  }
  return settle(ticket);
}

// A slot that frees goes to the first in line whose client may hold one more: the others in line
// wait only for their own client's slots, so none of them is passed over while a slot is free.
void HashGate::release(const std::string& client) {
  std::shared_ptr<Ticket> next;
  {
    std::lock_guard lock(mutex_);
    if (!client.empty()) add_locked(share_locked(client), &Share::held, -1);
    auto it = std::ranges::find_if(line_, [&](const auto& t) { return may_take_locked(t->client); });
    if (it == line_.end()) {
      --busy_;
      return;
    }
    // The slot goes to that waiter as it is: the number held stays the same.
    next = std::move(*it);
    line_.erase(it);
    if (!next->client.empty()) {
      auto share = share_locked(next->client);
      share->second.held += 1;
      add_locked(share, &Share::waiting, -1);
    }
    next->granted = true;
  }
  next->wake();
}

int HashGate::peak() const {
  std::lock_guard lock(mutex_);
  return peak_;
}

int HashGate::held_by(const std::string& client) const {
  std::lock_guard lock(mutex_);
  auto it = shares_.find(client);
  return it == shares_.end() ? 0 : it->second.held;
}

Guards::Guards(const Limits& l)
    : code_guesses(l.code_guesses_per_address, l.code_window_ms, l.budget_keys, l.budget_bytes),
      code_guesses_address(l.code_guesses_per_address_all_clients, l.code_window_ms, l.budget_keys, l.budget_bytes),
      code_guesses_client(l.code_guesses_per_client, l.code_window_ms, l.budget_keys, l.budget_bytes),
      mails(l.codes_mailed_per_address, l.code_window_ms, l.budget_keys, l.budget_bytes),
      mails_address(l.codes_mailed_per_address_all_clients, l.code_window_ms, l.budget_keys, l.budget_bytes),
      mails_client(l.codes_mailed_per_client, l.code_window_ms, l.budget_keys, l.budget_bytes),
      login_pair(l.login_failures_per_address, l.login_window_ms, l.budget_keys, l.budget_bytes),
      login_address(l.login_failures_per_address_all_clients, l.login_window_ms, l.budget_keys, l.budget_bytes),
      login_client(l.login_failures_per_client, l.login_window_ms, l.budget_keys, l.budget_bytes),
      login_device(l.login_failures_per_device, l.login_window_ms, l.budget_keys, l.budget_bytes),
      sign_ins_address(l.sign_ins_per_address, l.login_window_ms, l.budget_keys, l.budget_bytes),
      sign_ins_client(l.sign_ins_per_client, l.login_window_ms, l.budget_keys, l.budget_bytes),
      sign_ins_device(l.sign_ins_per_address, l.login_window_ms, l.budget_keys, l.budget_bytes),
      sign_ins_known_client(l.known_device_sign_ins_per_client, l.login_window_ms, l.budget_keys, l.budget_bytes),
      funnel_runs(l.funnel_records_per_run, l.quota_window_ms, l.budget_keys, l.budget_bytes),
      funnel_clients(l.funnel_runs_per_client, l.quota_window_ms, l.budget_keys, l.budget_bytes),
      funnel_all(l.funnel_runs_per_day_all_clients, l.quota_window_ms, 1),
      sign_ups_all(l.sign_ups_per_hour_all_clients, l.code_window_ms, 1),
      rooms(l.rooms_per_day, l.quota_window_ms, l.budget_keys, l.budget_bytes),
      hashes(l.password_hashes_at_once, l.password_hash_waiters, l.password_hashes_per_client,
             l.password_hash_waiters_per_client) {}

std::int64_t quota_wait(Service::Impl& svc, std::string_view newest_sql, const std::string& user_id, int limit,
                        std::int64_t adding, std::int64_t now) {
  std::int64_t window = svc.options.limits.quota_window_ms;
  if (adding <= 0) return 0;
  if (adding > limit) return window;
  // Room for `adding` more while fewer than limit - adding + 1 rows are in the window: the row at
  // that place, newest first, is the one whose leaving makes the room.
  Stmt st(svc.store->raw(), newest_sql);
  st.text(1, user_id).integer(2, now - window).integer(3, limit - adding);
  if (!st.step()) return 0;
  return std::max<std::int64_t>(st.col_int(0) + window - now, 1);
}

std::int64_t retry_after_seconds(std::int64_t wait_ms) { return std::max<std::int64_t>((wait_ms + 999) / 1000, 1); }

}  // namespace kelvane_cloud
