// An in-memory Keychain for unit tests: items by (service, account), with failures that a test
// can switch on (reads refused, stores failing at open or at write). Safe from several threads.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "platform/keychain.h"

namespace platform::fake {

// Keeps secrets in a map behind one mutex. Reads and stores consult the failure switches before
// touching the map, while remove ignores them. Switches and items share the lock, so a change made
// by a test falls between calls, not inside one.
class FakeKeychain final : public Keychain {
 public:
  std::optional<std::string> read(std::string_view service, std::string_view account) override {
    std::lock_guard lock(mu_);
    // Counted before the refusal check, so reads() includes refused and missing lookups.
    ++reads_;
    if (refuseReads_) return std::nullopt;
    auto it = items_.find(key(service, account));
    if (it == items_.end()) return std::nullopt;
    return it->second;
  }

  std::optional<KeychainError> store(std::string_view service, std::string_view account,
                                     std::string_view secret) override {
    std::lock_guard lock(mu_);
    // Fails every store until failStores is given none; an item stored earlier keeps its secret.
    if (storeFailure_) return storeFailure_;
    // Overwrites an existing item, so storing twice under one pair leaves size() unchanged.
    items_[key(service, account)] = std::string(secret);
    return std::nullopt;
  }

  void remove(std::string_view service, std::string_view account) override {
    std::lock_guard lock(mu_);
    items_.erase(key(service, account));
  }

  std::string describe() const override { return "in-memory keychain"; }

  // Test controls.
  void refuseReads(bool refuse) {
    std::lock_guard lock(mu_);
    refuseReads_ = refuse;
  }
  void failStores(std::optional<KeychainError> failure) {
    std::lock_guard lock(mu_);
    storeFailure_ = std::move(failure);
  }
  std::size_t size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }
  int reads() const {
    std::lock_guard lock(mu_);
    return reads_;
  }

 private:
  // A pair, not joined text, keeps ("ab", "c") apart from ("a", "bc").
  static std::pair<std::string, std::string> key(std::string_view s, std::string_view a) {
    return {std::string(s), std::string(a)};
  }
  mutable std::mutex mu_;
  std::map<std::pair<std::string, std::string>, std::string> items_;
  bool refuseReads_ = false;
  std::optional<KeychainError> storeFailure_;
  int reads_ = 0;
};

}  // namespace platform::fake
