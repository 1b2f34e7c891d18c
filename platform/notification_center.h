// The user-notification center (the role of the platform's user-notification center): the
// program's notification permission, adding a notification request, and a delegate that decides
// how a notification is presented while the program is in front and hears about clicks.
//
// Completion handlers run on a thread of the center, never on the caller's stack, and may come
// late or (on a center that has gone away) never; callers that wait put a bound on the wait.
// Delegate methods run on a thread of the center as well.
//
// The Linux stand-in posts through libnotify on a thread of its own, so a missing or hanging
// notification daemon never blocks a caller: adding a request then completes with the error.
// Titles and bodies are plain text. Daemons show titles as they are; in a body, the stand-in writes
// & < > " ' as entities unless the daemon says it renders no markup (no "body-markup" among its
// capabilities), so words of other people never become links or images, also when the daemon
// does not answer the question.
// Linux has no notification permission, so the stand-in keeps one for the program: the state is
// a line "granted" or "denied" in the simulated Mac's
// "/Library/Preferences/Notifications/<bundle identifier>" (no file: not determined). A request
// while not determined grants when a notification daemon answers and fails with the daemon's
// error otherwise, leaving the state undecided; a decided state is answered as stored.
//
// Threads: any thread may call.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace platform {

// Authorization states as the center reports them.
inline constexpr long kAuthorizationNotDetermined = 0;
inline constexpr long kAuthorizationDenied = 1;
inline constexpr long kAuthorizationAuthorized = 2;
inline constexpr long kAuthorizationProvisional = 3;
inline constexpr long kAuthorizationEphemeral = 4;

// Options of an authorization request and of a presentation.
inline constexpr unsigned kOptionSound = 2;
inline constexpr unsigned kOptionAlert = 4;
inline constexpr unsigned kPresentationBanner = 16;

struct NotificationRequest {
  std::string identifier;  // a later request with the same identifier replaces the earlier one
  std::string title;
  std::string body;
  bool defaultSound = true;
  // No trigger: a request is delivered at once.
};

class NotificationDelegate {
 public:
  virtual ~NotificationDelegate() = default;
  // A notification arrives while the program is in front; answers the presentation options.
  virtual unsigned willPresent(const std::string& identifier) = 0;
  // The user clicked a notification of the program.
  virtual void didReceive(const std::string& identifier) = 0;
};

class NotificationCenter {
 public:
  using StatusHandler = std::function<void(long status)>;
  // Either an error text or the granted flag.
  using AuthorizationHandler = std::function<void(bool granted, std::optional<std::string> error)>;
  // No error: the system accepted the request.
  using AddHandler = std::function<void(std::optional<std::string> error)>;

  virtual ~NotificationCenter() = default;
  virtual void getAuthorizationStatus(StatusHandler done) = 0;
  virtual void requestAuthorization(unsigned options, AuthorizationHandler done) = 0;
  virtual void add(NotificationRequest request, AddHandler done) = 0;
  // The center keeps the delegate alive; a later call replaces it.
  virtual void setDelegate(std::shared_ptr<NotificationDelegate> delegate) = 0;
};

// The Linux stand-in described above, for the program with this bundle identifier.
std::shared_ptr<NotificationCenter> makeSystemNotificationCenter(const std::string& bundleIdentifier);

}  // namespace platform
