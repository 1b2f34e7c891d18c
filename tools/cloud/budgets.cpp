#include "budgets.h"

#include <algorithm>
#include <chrono>

#include "internal.h"

namespace kelvane_cloud {

Budget::Budget(int limit, std::int64_t window_ms, std::size_t max_keys)
    : limit_(std::max(limit, 0)), window_ms_(std::max<std::int64_t>(window_ms, 1)), max_keys_(std::max<std::size_t>(max_keys, 1)) {}

std::int64_t Budget::wait_locked(const std::string& key, std::int64_t now) {
  auto it = events_.find(key);
  if (it == events_.end()) return limit_ > 0 ? 0 : window_ms_;
  auto& times = it->second;
  while (!times.empty() && times.front() + window_ms_ <= now) times.pop_front();
  if (static_cast<int>(times.size()) < limit_) return 0;
  if (times.empty()) return window_ms_;  // a budget of nothing
  return times.front() + window_ms_ - now;
}

// Drops the keys whose events have all left the window; false when the table is still full.
bool Budget::make_room(std::int64_t now) {
  if (events_.size() < max_keys_) return true;
  std::erase_if(events_, [&](const auto& entry) {
    return entry.second.empty() || entry.second.back() + window_ms_ <= now;
  });
  return events_.size() < max_keys_;
}

std::int64_t Budget::wait_ms(const std::string& key, std::int64_t now) {
  std::lock_guard lock(mutex_);
  if (!events_.contains(key) && !make_room(now)) return window_ms_;
  return wait_locked(key, now);
}

std::int64_t Budget::try_spend(const std::string& key, std::int64_t now) {
  std::lock_guard lock(mutex_);
  if (!events_.contains(key) && !make_room(now)) return window_ms_;
  std::int64_t wait = wait_locked(key, now);
  if (wait > 0) return wait;
  events_[key].push_back(now);
  return 0;
}

void Budget::spend(const std::string& key, std::int64_t now) {
  std::lock_guard lock(mutex_);
  if (!events_.contains(key) && !make_room(now)) return;  // refused anyway while the table is full
  auto& times = events_[key];
  times.push_back(now);
  while (static_cast<int>(times.size()) > std::max(limit_, 1)) times.pop_front();
}

void Budget::forget(const std::string& key) {
  std::lock_guard lock(mutex_);
  events_.erase(key);
}

HashGate::HashGate(int slots) : slots_(std::max(slots, 1)) {}

bool HashGate::acquire(std::int64_t wait_ms) {
  std::unique_lock lock(mutex_);
  if (!freed_.wait_for(lock, std::chrono::milliseconds(std::max<std::int64_t>(wait_ms, 0)),
                       [&] { return busy_ < slots_; })) {
    return false;
  }
  ++busy_;
  peak_ = std::max(peak_, busy_);
  return true;
}

void HashGate::release() {
  {
    std::lock_guard lock(mutex_);
    --busy_;
  }
  freed_.notify_one();
}

int HashGate::peak() const {
  std::lock_guard lock(mutex_);
  return peak_;
}

Guards::Guards(const Limits& l)
    : code_guesses(l.code_guesses_per_address, l.code_window_ms),
      mails(l.codes_mailed_per_address, l.code_window_ms),
      login_address(l.login_failures_per_address, l.login_window_ms),
      login_client(l.login_failures_per_client, l.login_window_ms),
      funnel_runs(l.funnel_records_per_run, 24LL * 60 * 60 * 1000),
      hashes(l.password_hashes_at_once) {}

std::int64_t retry_after_seconds(std::int64_t wait_ms) { return std::max<std::int64_t>((wait_ms + 999) / 1000, 1); }

}  // namespace kelvane_cloud
