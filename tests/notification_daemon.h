// A notification daemon played by a test: a private session bus (a dbus-daemon child) with an
// org.freedesktop.Notifications service on it, served by a thread of the test, which records every
// notification shown and can play the user's click.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gio/gio.h>

#include "platform/posted_job.h"

// POSIX leaves this declaration to the program; the constructor copies the test's own environment
// from it.
extern char** environ;

namespace testsupport {

// Bounds three separate waits: for the bus socket, for the service to come up and for shown(n). A
// bus that never starts therefore ends in a failed check instead of a hang.
inline constexpr auto kDaemonDeadline = std::chrono::seconds(20);

// GDBus checks incoming calls against this description before method() runs, so the argument types
// of Notify here and the format string that unpacks them there must change together.
inline constexpr const char* kNotificationsIntrospection = R"(
<node>
  <interface name='org.freedesktop.Notifications'>
    <method name='Notify'>
      <arg type='s' direction='in'/><arg type='u' direction='in'/><arg type='s' direction='in'/>
      <arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='as' direction='in'/>
      <arg type='a{sv}' direction='in'/><arg type='i' direction='in'/><arg type='u' direction='out'/>
    </method>
    <method name='GetServerInformation'>
      <arg type='s' direction='out'/><arg type='s' direction='out'/>
      <arg type='s' direction='out'/><arg type='s' direction='out'/>
    </method>
    <method name='GetCapabilities'><arg type='as' direction='out'/></method>
    <method name='CloseNotification'><arg type='u' direction='in'/></method>
    <signal name='ActionInvoked'><arg type='u'/><arg type='s'/></signal>
    <signal name='NotificationClosed'><arg type='u'/><arg type='u'/></signal>
  </interface>
</node>)";

// One Notify call as it was received, plus the id that was answered. A replacement is recorded as
// a further entry; it does not overwrite the earlier one.
struct ShownNotification {
  // Zero asks for a new notification; any other value is the id of the one to replace.
  std::uint32_t replaces = 0;
  std::string summary;
  std::string body;
  // The flat list from the call, in which action keys and their labels alternate.
  std::vector<std::string> actions;
  // Stays empty when the call carries no sound-name hint.
  std::string sound;
  std::uint32_t id = 0;
};

// The daemon and its bus live as long as the object. `env` ("NAME=value") is added to the bus's environment, which services it starts on demand (a
// keyring) inherit: a bus per simulated user needs that user's HOME.
class FakeDaemon {
 public:
  // Starts the bus, waits for its socket, then starts the serving thread and waits for its
  // verdict. Nothing is thrown on failure, so a test has to check ok() before using the rest.
  explicit FakeDaemon(const std::filesystem::path& dir, const std::vector<std::string>& env = {}) {
    namespace fs = std::filesystem;
    const std::string address = "unix:path=" + (dir / "bus").string();
    std::vector<std::string> args = {"dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + address};
    // These pointers, like those in envp below, point into the strings of args and vars, so both
    // vectors must be complete before the pointers are taken and must outlive the spawn.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> vars;
    for (char** e = environ; *e; ++e) {
      bool replaced = false;
      // The comparison covers the name and its "=", so with "HOME=/tmp/a" the five characters
      // "HOME=" decide: an inherited HOME is dropped, while HOMEPAGE stays.
      for (const auto& extra : env) replaced |= std::strncmp(*e, extra.c_str(), extra.find('=') + 1) == 0;
      if (!replaced) vars.emplace_back(*e);
    }
    vars.insert(vars.end(), env.begin(), env.end());
    std::vector<char*> envp;
    for (auto& v : vars) envp.push_back(v.data());
    envp.push_back(nullptr);
    // --nofork keeps the bus in the spawned process, so this pid is the one the destructor can
    // stop and reap.
    if (posix_spawnp(&bus_pid_, "dbus-daemon", nullptr, nullptr, argv.data(), envp.data()) != 0) bus_pid_ = -1;
    address_ = address;
    // The daemon listens once its socket exists.
    const auto until = std::chrono::steady_clock::now() + kDaemonDeadline;
    // Running out of time is not reported here; the connect in serve() then fails and ok() turns
    // false.
    while (!fs::exists(dir / "bus") && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // A context of its own keeps the D-Bus work off the default main context, which the code under
    // test may be using.
    context_ = g_main_context_new();
    loop_ = g_main_loop_new(context_, FALSE);
    std::promise<bool> ready;
    auto owned = ready.get_future();
    thread_ = std::thread([this, &ready] { serve(ready); });
    // get() is reached only once the result is there, since it would otherwise block without a
    // limit.
    ok_ = owned.wait_for(kDaemonDeadline) == std::future_status::ready && owned.get();
  }

  ~FakeDaemon() {
    // The quit is handed to the loop's own context. Joining comes next because the serving thread
    // uses the loop, the context and the connection until it returns; only then are they released
    // and the bus stopped.
    g_main_context_invoke(context_, [](gpointer loop) -> gboolean {
      g_main_loop_quit(static_cast<GMainLoop*>(loop));
      return G_SOURCE_REMOVE;
    }, loop_);
    if (thread_.joinable()) thread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
    // After a failed spawn the pid is -1, and kill() with -1 would signal every process the user
    // may signal.
    if (bus_pid_ > 0) {
      ::kill(bus_pid_, SIGTERM);
      ::waitpid(bus_pid_, nullptr, 0);
    }
  }

  bool ok() const { return ok_; }
  // From now on the daemon says it renders markup in what it shows ("body-markup").
  void read_markup() { markup_.store(true); }
  // From now on the daemon answers no question about its capabilities.
  void refuse_capabilities() { no_capabilities_.store(true); }
  const std::string& address() const { return address_; }

  // Waits until `n` notifications were shown.
  std::vector<ShownNotification> shown(std::size_t n) {
    // The result is a copy taken under the lock. On a timeout it holds fewer than n entries, so
    // callers check the size before indexing.
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, kDaemonDeadline, [&] { return shown_.size() >= n; });
    return shown_;
  }

  // What was shown so far.
  std::vector<ShownNotification> shown_now() {
    std::lock_guard lock(mutex_);
    return shown_;
  }

  // The user clicks notification `id`.
  void click(std::uint32_t id) {
    // Emits from the serving thread, and without waiting for it: the click may reach the client
    // after this returns. It needs connection_, so call it only once ok() is true.
    g_main_context_invoke_full(context_, G_PRIORITY_DEFAULT, platform::PostedJob::runSource,
                               new platform::PostedJob([this, id] {
                                 // With no destination given the signal is broadcast, and clients
                                 // pick out their own by id. "default" is the key the notification
                                 // standard uses for a click on the notification itself.
                                 g_dbus_connection_emit_signal(
                                     connection_, nullptr, "/org/freedesktop/Notifications",
                                     "org.freedesktop.Notifications", "ActionInvoked",
                                     g_variant_new("(us)", id, "default"), nullptr);
                               }),
                               platform::PostedJob::destroy);
  }

 private:
  // Body of the serving thread. It must fulfil the promise on each path, as the constructor is
  // waiting for it.
  void serve(std::promise<bool>& ready) {
    // GDBus delivers calls on the context that is the thread default when the object is
    // registered, so this push has to come first.
    g_main_context_push_thread_default(context_);
    GError* error = nullptr;
    connection_ = g_dbus_connection_new_for_address_sync(
        address_.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (connection_ == nullptr) {
      g_clear_error(&error);
      ready.set_value(false);
      return;
    }
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kNotificationsIntrospection, nullptr);
    static const GDBusInterfaceVTable vtable = {&FakeDaemon::method, nullptr, nullptr, {}};
    g_dbus_connection_register_object(connection_, "/org/freedesktop/Notifications", node->interfaces[0], &vtable,
                                      this, nullptr, nullptr);
    // The object is registered before the name is requested, so a client that sees the name finds
    // a service behind it.
    GVariant* reply = g_dbus_connection_call_sync(
        connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", "org.freedesktop.Notifications", 4u), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
        nullptr);
    if (reply != nullptr) g_variant_unref(reply);
    ready.set_value(reply != nullptr);
    // Calls are answered from here until the destructor quits the loop.
    g_main_loop_run(loop_);
    g_dbus_node_info_unref(node);
    g_object_unref(connection_);
    g_main_context_pop_thread_default(context_);
  }

  // Runs on the serving thread for each call GDBus accepts; `data` is the FakeDaemon given at
  // registration.
  static void method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                     GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<FakeDaemon*>(data);
    const std::string m = name;
    if (m == "GetServerInformation") {
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(ssss)", "fake", "test", "1", "1.2"));
    } else if (m == "GetCapabilities" && self->no_capabilities_.load()) {
      // An error reply, not an empty list, lets a test see how a client copes with a failed query.
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed", "not telling");
    } else if (m == "GetCapabilities") {
      const char* plain[] = {"actions", "body", "sound", nullptr};
      const char* markup[] = {"actions", "body", "body-markup", "body-hyperlinks", "body-images", "sound", nullptr};
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", self->markup_.load() ? markup : plain));
    } else if (m == "Notify") {
      ShownNotification s;
      const char *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
      GVariantIter* actions = nullptr;
      GVariant* hints = nullptr;
      gint32 timeout = 0;
      // The "&" strings are borrowed from params and are copied into s below. The action iterator
      // and the hints are owned here and have to be freed.
      g_variant_get(params, "(&su&s&s&sas@a{sv}i)", &app, &s.replaces, &icon, &summary, &body, &actions, &hints,
                    &timeout);
      s.summary = summary;
      s.body = body;
      const char* action = nullptr;
      while (g_variant_iter_loop(actions, "&s", &action)) s.actions.emplace_back(action);
      g_variant_iter_free(actions);
      const char* sound = nullptr;
      if (g_variant_lookup(hints, "sound-name", "&s", &sound)) s.sound = sound;
      g_variant_unref(hints);
      {
        std::lock_guard lock(self->mutex_);
        // A replacement keeps its id: replaces 5 answers 5, while replaces 0 takes the next
        // number, starting at 1.
        s.id = s.replaces != 0 ? s.replaces : ++self->next_id_;
        self->shown_.push_back(s);
      }
      self->cv_.notify_all();
      // The record is stored before the reply goes out, so a client that has its id can rely on
      // shown_now() containing the notification.
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", s.id));
    } else {
      // Of the declared methods only CloseNotification gets here; it returns no values and is not
      // recorded.
      g_dbus_method_invocation_return_value(invocation, nullptr);
    }
  }

  pid_t bus_pid_ = -1;
  std::string address_;
  bool ok_ = false;
  // Both switches are set from the test's thread and read on the serving thread, hence atomic.
  std::atomic<bool> markup_{false};
  std::atomic<bool> no_capabilities_{false};
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* connection_ = nullptr;
  std::thread thread_;
  // Guards shown_ and next_id_, which the serving thread changes while the test reads the list.
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<ShownNotification> shown_;
  std::uint32_t next_id_ = 0;
};

}  // namespace testsupport
