// User notifications of the desktop program: the notification permission as the page sees it
// ("granted", "denied", "undetermined"), posting a notification (a finished update, invitations,
// a study-room partner who tried to open something blocked), and the delegate through which
// notifications show while the program is in front and a click brings the window forward.
//
// Everything goes through the platform's notification center, which exists only when the
// program has a bundle identity; a program run outside its bundle (a development build) has
// none, and then every operation degrades: the permission reads "undetermined", posting fails
// with kNoIdentity, nothing is installed, and each attempt logs a warning.
//
// Threads: every function may be called from any thread. The two *_blocking functions wait on
// the center (at most kStatusWait and kRequestWait) and must not run on the main thread; the
// commands run them on the runtime's blocking pool. The click callback is called on a thread of
// the center.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/clock.h"
#include "platform/main_bundle.h"
#include "platform/notification_center.h"

namespace notify {

inline constexpr std::string_view kTarget = "kelvane_lib::notify";
inline constexpr std::string_view kNoIdentity = "notifications unavailable: this process has no app bundle identity";
inline constexpr std::chrono::milliseconds kStatusWait{5'000};
inline constexpr std::chrono::milliseconds kRequestWait{60'000};
// Banner and sound while the program is in front; alert and sound (no badge) when asking.
inline constexpr unsigned kPresentOptions = platform::kPresentationBanner | platform::kOptionSound;  // 18
inline constexpr unsigned kRequestOptions = platform::kOptionAlert | platform::kOptionSound;        // 6

using Outcome = std::expected<void, std::string>;
// The sending end of a reply channel: receives, once the system has accepted or refused the
// request, success or the system's error text. Dropped unsent when nothing was submitted.
using Reply = std::promise<Outcome>;
using ClickCallback = std::function<void()>;

// The system's authorization status as the page's word.
std::string permission_word(long status);
// "kelvane-" and the wall time in nanoseconds since 1970 in lower-case hexadecimal (0 before 1970).
std::string identifier_at(std::int64_t wall_ns);

// The notification service over one bundle and one center. The program has one (below); tests
// make their own with fakes.
class Notifier {
 public:
  struct Waits {
    std::chrono::milliseconds status = kStatusWait;
    std::chrono::milliseconds request = kRequestWait;
  };

  // `center` is used only while `bundle` has a bundle identifier; it may be null then as well.
  Notifier(std::shared_ptr<const platform::MainBundle> bundle, std::shared_ptr<platform::NotificationCenter> center,
           const platform::Clock& clock, Waits waits);
  Notifier(std::shared_ptr<const platform::MainBundle> bundle, std::shared_ptr<platform::NotificationCenter> center,
           const platform::Clock& clock)
      : Notifier(std::move(bundle), std::move(center), clock, Waits{}) {}

  // The center, or none (with the warning logged) when the program has no bundle identity.
  std::shared_ptr<platform::NotificationCenter> center() const;
  // Makes this service the center's delegate; once, later calls change nothing.
  void install_delegate();
  // Keeps the first callback given; later ones are dropped.
  void set_on_click(ClickCallback callback);

  std::string permission_status_blocking() const;
  std::expected<std::string, std::string> request_permission_blocking() const;
  // Posts with a fresh identifier without waiting for the system.
  Outcome post(std::string_view title, std::string_view body) const;
  // Adds the request and answers at once; `reply`, when given, hears the system's verdict later.
  Outcome submit(std::string_view title, std::string_view body, std::string_view identifier,
                 std::optional<Reply> reply) const;
  // "Study room" / "{name} was blocked from opening {a website|an app}."; failures are ignored.
  void study_room(std::string_view participant, bool website) const;

 private:
  class Delegate;
  struct ClickCell {
    std::mutex mutex;
    ClickCallback callback;
  };

  std::shared_ptr<const platform::MainBundle> bundle_;
  std::shared_ptr<platform::NotificationCenter> center_;
  const platform::Clock& clock_;
  Waits waits_;
  std::shared_ptr<ClickCell> on_click_ = std::make_shared<ClickCell>();
  std::once_flag delegate_once_;
  std::shared_ptr<platform::NotificationDelegate> delegate_;
};

// ---- the program's notifier ----

// Replaces the program's notifier (tests, or start-up before anything posts). Without it the
// program's notifier reads the bundle this executable runs in ("<Name>.app/Contents/MacOS/"),
// which a development build does not have, and posts through the system's center.
void configure(std::shared_ptr<Notifier> notifier);
std::shared_ptr<Notifier> notifier();

std::shared_ptr<platform::NotificationCenter> center();
void install_delegate();
void set_on_click(ClickCallback callback);
std::string permission_status_blocking();
std::expected<std::string, std::string> request_permission_blocking();
Outcome post(std::string_view title, std::string_view body);
Outcome submit(std::string_view title, std::string_view body, std::string_view identifier, std::optional<Reply> reply);
void study_room(std::string_view participant, bool website);

// ---- command bodies (run as tasks, never on the main thread) ----

// The permission read on the blocking pool; "permission read failed: {}" when that task fails.
std::expected<std::string, std::string> notification_permission_status(const Notifier& n);
// The request on the blocking pool; "permission request failed: {}" when that task fails.
std::expected<std::string, std::string> request_notification_permission(const Notifier& n);

}  // namespace notify
