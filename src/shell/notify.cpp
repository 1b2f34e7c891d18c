/*
 * Posts notifications, reads and requests the permission for them, and passes clicks to a stored
 * callback. `Notifier` does the work on the bundle, center and clock it is given, and its
 * operations on the system first ask `center()`, which yields nothing when the program has no
 * bundle identity. The permission calls turn an asynchronous completion into a bounded wait
 * through a `Channel`. The free functions forward to one shared notifier, built on first use
 * unless `configure` supplied one, and the command bodies at the end run the blocking calls on a
 * task and turn exceptions into error text.
 */
#include "shell/notify.h"

#include <atomic>
#include <exception>
#include <utility>

#include <fmt/format.h>

#include "platform/macsim/stand_ins.h"
#include "shell/participant.h"
#include "shell/runtime.h"
#include "store/log.h"

namespace notify {

namespace {

// One answer travelling from a completion (on any thread, possibly after the waiter gave up)
// to one waiter. A second answer is ignored.
template <class T>
class Channel {
 public:
  void send(T value) {
    // The atomic exchange lets one sender through even when two race; a second `set_value` on the
    // promise would throw.
    if (sent_.exchange(true)) return;
    promise_.set_value(std::move(value));
  }
  std::future<T> receiver() { return promise_.get_future(); }

 private:
  std::atomic<bool> sent_{false};
  std::promise<T> promise_;
};

// Empty when the wait runs out. The waiter holds its own reference to the channel, so a completion
// that is dropped unanswered ends as a timeout, not as a broken promise.
template <class T>
std::optional<T> receive_within(std::future<T>& future, std::chrono::milliseconds wait) {
  if (future.wait_for(wait) != std::future_status::ready) return std::nullopt;
  return future.get();
}

std::string failure_text(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown failure";
  }
}

}  // namespace

// Provisional and ephemeral authorisation count as granted; a status not listed here, unknown
// values included, reads as "undetermined".
std::string permission_word(long status) {
  switch (status) {
    case platform::kAuthorizationDenied:
      return "denied";
    case platform::kAuthorizationAuthorized:
    case platform::kAuthorizationProvisional:
    case platform::kAuthorizationEphemeral:
      return "granted";
    default:
      return "undetermined";
  }
}

// The time in hexadecimal: 255 gives "kelvane-ff", and a clock before the epoch gives "kelvane-0".
// Two calls with the same reading get the same identifier.
std::string identifier_at(std::int64_t wall_ns) {
  return fmt::format("kelvane-{:x}", wall_ns < 0 ? std::uint64_t{0} : static_cast<std::uint64_t>(wall_ns));
}

// Presents notifications while the program is in front and hands clicks to the stored callback.
class Notifier::Delegate final : public platform::NotificationDelegate {
 public:
  explicit Delegate(std::shared_ptr<ClickCell> cell) : cell_(std::move(cell)) {}
  unsigned willPresent(const std::string& /*identifier*/) override { return kPresentOptions; }
  void didReceive(const std::string& /*identifier*/) override {
    // Copied under the lock and called outside it, so a callback may itself use `set_on_click`
    // without deadlocking.
    ClickCallback callback;
    {
      std::lock_guard lock(cell_->mutex);
      callback = cell_->callback;
    }
    if (callback) callback();
  }

 private:
  // Shared with the `Notifier`, so a callback stored after the delegate was installed is still
  // found, and the cell outlives whichever of the two goes first.
  std::shared_ptr<ClickCell> cell_;
};

Notifier::Notifier(std::shared_ptr<const platform::MainBundle> bundle,
                   std::shared_ptr<platform::NotificationCenter> center, const platform::Clock& clock, Waits waits)
    : bundle_(std::move(bundle)), center_(std::move(center)), clock_(clock), waits_(waits) {}

std::shared_ptr<platform::NotificationCenter> Notifier::center() const {
  if (!bundle_ || !bundle_->bundleIdentifier() || !center_) {
    klog::warn(kTarget, "no app bundle identity — notifications are off for this run (dev binary?)");
    return nullptr;
  }
  return center_;
}

void Notifier::install_delegate() {
  auto c = center();
  if (!c) return;
  // The center is checked before this, so a call that finds none does not use up the once flag.
  std::call_once(delegate_once_, [&] {
    delegate_ = std::make_shared<Delegate>(on_click_);
    c->setDelegate(delegate_);
  });
}

void Notifier::set_on_click(ClickCallback callback) {
  std::lock_guard lock(on_click_->mutex);
  // The first non-empty callback stays; later ones are dropped.
  if (!on_click_->callback) on_click_->callback = std::move(callback);
}

std::string Notifier::permission_status_blocking() const {
  auto c = center();
  if (!c) return "undetermined";
  // Held by the completion as well as by this call, so an answer that comes after the timeout
  // still has a live promise to write to.
  auto channel = std::make_shared<Channel<std::string>>();
  auto answer = channel->receiver();
  c->getAuthorizationStatus([channel](long status) { channel->send(permission_word(status)); });
  return receive_within(answer, waits_.status).value_or("undetermined");
}

std::expected<std::string, std::string> Notifier::request_permission_blocking() const {
  auto c = center();
  if (!c) return "undetermined";
  using Answer = std::expected<bool, std::string>;
  auto channel = std::make_shared<Channel<Answer>>();
  auto answer = channel->receiver();
  c->requestAuthorization(kRequestOptions, [channel](bool granted, std::optional<std::string> error) {
    // An error outranks the flag: a completion that carries both is reported as the error.
    if (error) {
      channel->send(std::unexpected(std::move(*error)));
    } else {
      channel->send(granted);
    }
  });
  // Three layers to unwrap: no value means the wait ran out, an unexpected value is the center's
  // error, and the inner bool is the user's answer.
  auto got = receive_within(answer, waits_.request);
  if (!got) return "undetermined";
  if (!*got) return std::unexpected(got->error());
  return **got ? "granted" : "denied";
}

Outcome Notifier::post(std::string_view title, std::string_view body) const {
  return submit(title, body, identifier_at(clock_.wallNs()), std::nullopt);
}

// Success means only that the request was handed to the center. A later failure reaches the log
// and, if given, `reply`. Without an identity the returned error is the only answer and `reply` is
// never set.
Outcome Notifier::submit(std::string_view title, std::string_view body, std::string_view identifier,
                         std::optional<Reply> reply) const {
  auto c = center();
  if (!c) return std::unexpected(std::string(kNoIdentity));
  platform::NotificationRequest request{std::string(identifier), std::string(title), std::string(body), true};
  // The reply's promise moves into a shared holder: the completion may run on another thread.
  std::shared_ptr<Reply> sender = reply ? std::make_shared<Reply>(std::move(*reply)) : nullptr;
  c->add(std::move(request), [sender](std::optional<std::string> error) {
    if (error) {
      klog::warn(kTarget, "could not post notification: {}", *error);
      if (sender) sender->set_value(std::unexpected(std::move(*error)));
    } else if (sender) {
      sender->set_value(Outcome{});
    }
  });
  return {};
}

// An empty name after cleaning falls back to a neutral one: with `website` false the body reads
// "Someone in your room was blocked from opening an app." The outcome is dropped, so a failure
// does not reach the caller.
void Notifier::study_room(std::string_view participant, bool website) const {
  std::string name = safe_study_participant(participant);
  if (name.empty()) name = "Someone in your room";
  (void)post("Study room",
             fmt::format("{} was blocked from opening {}.", name, website ? "a website" : "an app"));
}

// ---- the program's notifier ----

namespace {

std::mutex g_mutex;
std::shared_ptr<Notifier> g_notifier;

std::shared_ptr<Notifier> make_process_notifier() {
  // The identity comes from the bundle the executable runs in; a development build runs outside
  // any bundle and has none.
  const auto info = macsim::makeBundleInfo();
  std::shared_ptr<const platform::MainBundle> bundle = platform::makeProcessMainBundle(info.get());
  std::shared_ptr<platform::NotificationCenter> center;
  // Without an identifier the center stays null, which `Notifier::center()` reports as
  // notifications being off.
  if (auto id = bundle->bundleIdentifier()) center = platform::makeSystemNotificationCenter(*id);
  return std::make_shared<Notifier>(std::move(bundle), std::move(center), platform::systemClock());
}

}  // namespace

// Replaces the shared notifier for later calls; a call already running keeps the one it obtained.
void configure(std::shared_ptr<Notifier> n) {
  std::lock_guard lock(g_mutex);
  g_notifier = std::move(n);
}

// Built under the lock, so concurrent first callers get the same instance. The returned copy lets
// callers work, and block, without holding `g_mutex`.
std::shared_ptr<Notifier> notifier() {
  std::lock_guard lock(g_mutex);
  if (!g_notifier) g_notifier = make_process_notifier();
  return g_notifier;
}

std::shared_ptr<platform::NotificationCenter> center() { return notifier()->center(); }
void install_delegate() { notifier()->install_delegate(); }
void set_on_click(ClickCallback callback) { notifier()->set_on_click(std::move(callback)); }
std::string permission_status_blocking() { return notifier()->permission_status_blocking(); }
std::expected<std::string, std::string> request_permission_blocking() {
  return notifier()->request_permission_blocking();
}
Outcome post(std::string_view title, std::string_view body) { return notifier()->post(title, body); }
Outcome submit(std::string_view title, std::string_view body, std::string_view identifier, std::optional<Reply> reply) {
  return notifier()->submit(title, body, identifier, std::move(reply));
}
void study_room(std::string_view participant, bool website) { notifier()->study_room(participant, website); }

// ---- command bodies ----

std::expected<std::string, std::string> notification_permission_status(const Notifier& n) {
  // `n` is captured by reference and must stay alive until the task has finished; the result is
  // collected before this function returns.
  auto task = rt::spawn_blocking([&n] { return n.permission_status_blocking(); });
  try {
    return task.get();
  } catch (...) {
    return std::unexpected(fmt::format("permission read failed: {}", failure_text(std::current_exception())));
  }
}

std::expected<std::string, std::string> request_notification_permission(const Notifier& n) {
  auto task = rt::spawn_blocking([&n] { return n.request_permission_blocking(); });
  try {
    // An error the request itself returned passes through unchanged; only an exception gets the
    // "permission request failed" prefix.
    return task.get();
  } catch (...) {
    return std::unexpected(fmt::format("permission request failed: {}", failure_text(std::current_exception())));
  }
}

}  // namespace notify
