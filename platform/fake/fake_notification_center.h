// A notification center for tests: answers from values the test sets (or holds the completion
// for the test to fire later, or never), records every request, and lets the test play the
// system's part: presenting a notification while the program is in front, or a click.
//
// Completions are called on the calling thread unless held. Threads: any; internally locked.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/notification_center.h"

namespace platform::fake {

class FakeNotificationCenter final : public NotificationCenter {
 public:
  struct AuthorizationAnswer {
    bool granted = false;
    std::optional<std::string> error;
  };

  // ---- what the center answers (set before use) ----
  std::optional<long> status = kAuthorizationNotDetermined;  // none: the completion is held
  std::optional<AuthorizationAnswer> authorization = AuthorizationAnswer{true, std::nullopt};  // none: held
  std::optional<std::string> addError;  // the system refuses every request with this text
  bool holdAdds = false;                // keep add completions for the test to fire

  void getAuthorizationStatus(StatusHandler done) override {
    std::unique_lock lock(mutex_);
    ++statusCalls_;
    if (!status) {
      heldStatus_.push_back(std::move(done));
      return;
    }
    const long answer = *status;
    lock.unlock();
    done(answer);
  }

  void requestAuthorization(unsigned options, AuthorizationHandler done) override {
    std::unique_lock lock(mutex_);
    requestOptions_.push_back(options);
    if (!authorization) {
      heldAuthorization_.push_back(std::move(done));
      return;
    }
    const AuthorizationAnswer answer = *authorization;
    lock.unlock();
    done(answer.granted, answer.error);
  }

  void add(NotificationRequest request, AddHandler done) override {
    std::unique_lock lock(mutex_);
    added_.push_back(std::move(request));
    if (holdAdds) {
      heldAdds_.push_back(std::move(done));
      return;
    }
    const std::optional<std::string> error = addError;
    lock.unlock();
    done(error);
  }

  void setDelegate(std::shared_ptr<NotificationDelegate> delegate) override {
    std::lock_guard lock(mutex_);
    delegate_ = std::move(delegate);
  }

  // ---- the system's part ----

  // Fires every held status completion with `value`.
  void answerHeldStatus(long value) {
    for (auto& done : take(heldStatus_)) done(value);
  }
  void answerHeldAuthorization(bool granted, std::optional<std::string> error) {
    for (auto& done : take(heldAuthorization_)) done(granted, error);
  }
  void answerHeldAdds(std::optional<std::string> error) {
    for (auto& done : take(heldAdds_)) done(error);
  }
  // A notification arrives while the program is in front: the delegate's options, or none when
  // no delegate is set (the system's default presentation).
  std::optional<unsigned> presentInFront(const std::string& identifier) {
    auto delegate = currentDelegate();
    if (!delegate) return std::nullopt;
    return delegate->willPresent(identifier);
  }
  // The user clicks a notification; false when no delegate hears it.
  bool click(const std::string& identifier) {
    auto delegate = currentDelegate();
    if (!delegate) return false;
    delegate->didReceive(identifier);
    return true;
  }

  // ---- records ----
  std::vector<NotificationRequest> added() const {
    std::lock_guard lock(mutex_);
    return added_;
  }
  std::vector<unsigned> requestOptions() const {
    std::lock_guard lock(mutex_);
    return requestOptions_;
  }
  int statusCalls() const {
    std::lock_guard lock(mutex_);
    return statusCalls_;
  }
  std::shared_ptr<NotificationDelegate> currentDelegate() const {
    std::lock_guard lock(mutex_);
    return delegate_;
  }

 private:
  template <class T>
  std::vector<T> take(std::vector<T>& held) {
    std::lock_guard lock(mutex_);
    return std::exchange(held, {});
  }

  mutable std::mutex mutex_;
  std::vector<NotificationRequest> added_;
  std::vector<unsigned> requestOptions_;
  int statusCalls_ = 0;
  std::vector<StatusHandler> heldStatus_;
  std::vector<AuthorizationHandler> heldAuthorization_;
  std::vector<AddHandler> heldAdds_;
  std::shared_ptr<NotificationDelegate> delegate_;
};

}  // namespace platform::fake
