#include "platform/notification_center.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include <gio/gio.h>
#include <libnotify/notify.h>

#include "platform/mac_root.h"
#include "platform/posted_job.h"

namespace platform {

namespace {

namespace fs = std::filesystem;

constexpr const char* kAppName = "Kelvane";
// How long the permission request waits for the notification daemon to answer.
constexpr int kProbeTimeoutMs = 10'000;

std::string take_message(GError* error, std::string_view fallback) {
  std::string text = error != nullptr && error->message != nullptr ? error->message : std::string(fallback);
  if (error != nullptr) g_error_free(error);
  return text;
}

// Text for a daemon that reads markup: the five characters markup gives a meaning to, as entities.
// "&apos;" rather than a numeric reference, which some daemons show as it stands.
std::string escape_markup(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

// Whether the daemon renders markup in bodies (the "body-markup" capability): yes, no, or unknown
// when it does not say (no answer, or an empty list).
enum class BodyMarkup { read, not_read, unknown };

BodyMarkup daemon_body_markup() {
  GList* caps = notify_get_server_caps();
  if (caps == nullptr) return BodyMarkup::unknown;
  bool markup = false;
  for (GList* c = caps; c != nullptr; c = c->next) {
    if (c->data != nullptr && std::string_view(static_cast<const char*>(c->data)) == "body-markup") markup = true;
  }
  g_list_free_full(caps, g_free);
  return markup ? BodyMarkup::read : BodyMarkup::not_read;
}

bool usable_identifier(const std::string& id) {
  return !id.empty() && id != "." && id != ".." && id.find('/') == std::string::npos &&
         id.find('\0') == std::string::npos;
}

class LibnotifyCenter final : public NotificationCenter {
 public:
  explicit LibnotifyCenter(std::string bundleIdentifier) : bundleIdentifier_(std::move(bundleIdentifier)) {
    context_ = g_main_context_new();
    loop_ = g_main_loop_new(context_, FALSE);
    thread_ = std::thread([this] { run(); });
  }

  ~LibnotifyCenter() override {
    // Notifications still on screen are dropped on the worker, which owns them; then the loop ends.
    invoke([this] {
      for (auto& [id, notification] : live_) g_object_unref(notification);
      live_.clear();
      g_main_loop_quit(loop_);
    });
    if (std::this_thread::get_id() == thread_.get_id()) {
      // Dropped from one of its own completions: the loop ends after this job.
      thread_.detach();
    } else if (thread_.joinable()) {
      thread_.join();
    }
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
  }

  void getAuthorizationStatus(StatusHandler done) override {
    invoke([this, done = std::move(done)] { done(readStatus()); });
  }

  void requestAuthorization(unsigned /*options*/, AuthorizationHandler done) override {
    invoke([this, done = std::move(done)] {
      switch (readStatus()) {
        case kAuthorizationDenied:
          done(false, std::nullopt);
          return;
        case kAuthorizationAuthorized:
          done(true, std::nullopt);
          return;
        default:
          break;
      }
      // No prompt exists here: a running notification daemon stands for the user's yes.
      if (auto error = probeDaemon()) {
        done(false, std::move(error));
        return;
      }
      if (auto error = storeStatus("granted")) {
        done(false, std::move(error));
        return;
      }
      done(true, std::nullopt);
    });
  }

  void add(NotificationRequest request, AddHandler done) override {
    invoke([this, request = std::move(request), done = std::move(done)] { show(request, done); });
  }

  void setDelegate(std::shared_ptr<NotificationDelegate> delegate) override {
    std::lock_guard lock(mutex_);
    delegate_ = std::move(delegate);
  }

 private:
  struct ClickTarget {
    LibnotifyCenter* center;
    std::string identifier;
  };

  // Holds references of its own: after the loop ends it no longer touches the object, which may
  // be gone by then.
  void run() {
    GMainContext* context = g_main_context_ref(context_);
    GMainLoop* loop = g_main_loop_ref(loop_);
    g_main_context_push_thread_default(context);
    // libnotify binds its bus signals (the clicks) to the context current at its first use, so
    // every libnotify call is made here.
    notify_init(kAppName);
    g_main_loop_run(loop);
    g_main_context_pop_thread_default(context);
    g_main_loop_unref(loop);
    g_main_context_unref(context);
  }

  template <class F>
  void invoke(F&& job) {
    g_main_context_invoke_full(context_, G_PRIORITY_DEFAULT, platform::PostedJob::runSource,
                               new platform::PostedJob(std::forward<F>(job)), platform::PostedJob::destroy);
  }

  std::shared_ptr<NotificationDelegate> delegate() {
    std::lock_guard lock(mutex_);
    return delegate_;
  }

  fs::path statusFile() const { return macPath("/Library/Preferences/Notifications") / bundleIdentifier_; }

  long readStatus() const {
    if (!usable_identifier(bundleIdentifier_)) return kAuthorizationNotDetermined;
    std::ifstream in(statusFile());
    std::string word;
    if (!(in >> word)) return kAuthorizationNotDetermined;
    if (word == "granted") return kAuthorizationAuthorized;
    if (word == "denied") return kAuthorizationDenied;
    return kAuthorizationNotDetermined;
  }

  std::optional<std::string> storeStatus(std::string_view word) const {
    if (!usable_identifier(bundleIdentifier_)) return "the program has no usable bundle identifier";
    const fs::path file = statusFile();
    std::error_code ec;
    fs::create_directories(file.parent_path(), ec);
    if (ec) return ec.message();
    std::ofstream out(file, std::ios::trunc);
    out << word << '\n';
    out.close();
    if (!out) return std::string("cannot record the notification permission");
    return std::nullopt;
  }

  // Asks the notification daemon who it is; the error text when nobody answers.
  static std::optional<std::string> probeDaemon() {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (bus == nullptr) return take_message(error, "no session bus");
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
        "GetServerInformation", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, kProbeTimeoutMs, nullptr, &error);
    g_object_unref(bus);
    if (reply == nullptr) return take_message(error, "the notification daemon did not answer");
    g_variant_unref(reply);
    return std::nullopt;
  }

  void show(const NotificationRequest& request, const AddHandler& done) {
    if (auto d = delegate()) {
      // Linux shows every notification; the delegate still decides whether this one appears.
      const unsigned options = d->willPresent(request.identifier);
      if ((options & (kPresentationBanner | kOptionAlert)) == 0) {
        done(std::nullopt);
        return;
      }
    }
    // Bodies carry other people's words (a study-room member's display name): a daemon that reads
    // markup must show them as text, never as a link or an image, so a body is escaped unless the
    // daemon says it reads none. Titles are plain text to every daemon, and go as they are.
    const std::string& title = request.title;
    const std::string body =
        daemon_body_markup() == BodyMarkup::not_read ? request.body : escape_markup(request.body);
    NotifyNotification* notification = nullptr;
    bool fresh = false;
    if (auto it = live_.find(request.identifier); it != live_.end()) {
      notification = it->second;
      notify_notification_update(notification, title.c_str(), body.c_str(), nullptr);
    } else {
      notification = notify_notification_new(title.c_str(), body.c_str(), nullptr);
      fresh = true;
      notify_notification_add_action(notification, "default", "Open", &LibnotifyCenter::clicked,
                                     new ClickTarget{this, request.identifier},
                                     [](gpointer data) { delete static_cast<ClickTarget*>(data); });
      g_signal_connect_data(
          notification, "closed", G_CALLBACK(&LibnotifyCenter::closed), new ClickTarget{this, request.identifier},
          [](gpointer data, GClosure*) { delete static_cast<ClickTarget*>(data); }, GConnectFlags(0));
    }
    if (request.defaultSound) {
      notify_notification_set_hint(notification, "sound-name", g_variant_new_string("message-new-instant"));
    } else {
      notify_notification_set_hint(notification, "suppress-sound", g_variant_new_boolean(TRUE));
    }
    GError* error = nullptr;
    if (!notify_notification_show(notification, &error)) {
      if (fresh) g_object_unref(notification);
      done(take_message(error, "the notification was refused"));
      return;
    }
    if (fresh) live_.emplace(request.identifier, notification);
    done(std::nullopt);
  }

  static void clicked(NotifyNotification* /*notification*/, char* /*action*/, gpointer data) {
    auto* target = static_cast<ClickTarget*>(data);
    if (auto d = target->center->delegate()) d->didReceive(target->identifier);
  }

  // The daemon closed a notification: forget it, and let go of it once the signal is over.
  static void closed(NotifyNotification* notification, gpointer data) {
    auto* target = static_cast<ClickTarget*>(data);
    auto& live = target->center->live_;
    if (auto it = live.find(target->identifier); it != live.end() && it->second == notification) {
      live.erase(it);
      GSource* idle = g_idle_source_new();
      g_source_set_callback(
          idle, [](gpointer object) -> gboolean { g_object_unref(object); return G_SOURCE_REMOVE; }, notification,
          nullptr);
      g_source_attach(idle, target->center->context_);
      g_source_unref(idle);
    }
  }

  const std::string bundleIdentifier_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::thread thread_;
  std::mutex mutex_;
  std::shared_ptr<NotificationDelegate> delegate_;
  std::map<std::string, NotifyNotification*> live_;  // worker thread only
};

}  // namespace

std::shared_ptr<NotificationCenter> makeSystemNotificationCenter(const std::string& bundleIdentifier) {
  return std::make_shared<LibnotifyCenter>(bundleIdentifier);
}

}  // namespace platform
