#include "platform/opener.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <system_error>

#include <gio/gio.h>

#include "platform/mac_root.h"

namespace platform {

namespace {

namespace fs = std::filesystem;

std::string take_message(GError* error) {
  std::string text = error != nullptr && error->message != nullptr ? error->message : "unknown error";
  if (error != nullptr) g_error_free(error);
  return text;
}

// Linux has no System Settings: the pane that would have opened is written down instead, so a
// demo or a test can see which one the program asked for.
std::expected<void, std::string> record_settings_pane(const std::string& address) {
  const fs::path log = macPath("/var/log/opened-settings.log");
  std::error_code ec;
  fs::create_directories(log.parent_path(), ec);
  if (ec) return std::unexpected(ec.message());
  const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return std::unexpected(std::strerror(errno));
  const std::string line = address + "\n";
  // One write with O_APPEND keeps lines from several processes whole.
  const ssize_t n = ::write(fd, line.data(), line.size());
  const int saved = errno;
  ::close(fd);
  if (n != static_cast<ssize_t>(line.size())) return std::unexpected(std::strerror(n < 0 ? saved : EIO));
  return {};
}

std::expected<void, std::string> open_with_default_handler(const std::string& uri) {
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) return std::unexpected(take_message(error));
  return {};
}

void show_items_answered(GObject* source, GAsyncResult* result, gpointer data) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
  char* folder_uri = static_cast<char*>(data);
  if (reply != nullptr) {
    g_variant_unref(reply);
  } else {
    // No file manager answers on the bus: open the folder at least.
    g_error_free(error);
    (void)open_with_default_handler(folder_uri);
  }
  g_free(folder_uri);
}

class SystemOpener final : public Opener {
 public:
  std::expected<void, std::string> open(const std::string& target) override {
    if (std::string_view(target).starts_with(kSettingsScheme)) return record_settings_pane(target);
    return open_with_default_handler(target);
  }

  std::expected<void, std::string> reveal(const fs::path& file) override {
    GError* error = nullptr;
    char* file_uri = g_filename_to_uri(file.c_str(), nullptr, &error);
    if (file_uri == nullptr) return std::unexpected(take_message(error));
    char* folder_uri = g_filename_to_uri(file.parent_path().c_str(), nullptr, nullptr);
    if (folder_uri == nullptr) {
      g_free(file_uri);
      return std::unexpected("cannot name the folder");
    }
    // Asking the bus only when a session bus is announced: without one GLib would try to start a
    // bus of its own.
    const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    GDBusConnection* connection = nullptr;
    if (bus != nullptr && *bus != '\0') connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (connection == nullptr) {
      g_free(file_uri);
      auto opened = open_with_default_handler(folder_uri);
      g_free(folder_uri);
      return opened;
    }
    const char* uris[] = {file_uri, nullptr};
    g_dbus_connection_call(connection, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                           "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr,
                           G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &show_items_answered, folder_uri);
    g_object_unref(connection);
    g_free(file_uri);
    return {};
  }
};

}  // namespace

std::shared_ptr<Opener> makeSystemOpener() { return std::make_shared<SystemOpener>(); }

}  // namespace platform
