// The system's opener (the role of /usr/bin/open): hands a link to the default handler of its
// scheme, opens a System Settings pane by its address, and reveals a file in the file manager.
// Each call starts the work and returns without waiting for the handler to finish; a handler's
// own outcome is never reported back.
//
// The Linux stand-in opens links through GIO's default handler for the scheme (an argument list,
// never a shell); Linux has no System Settings panes, so a pane address is only recorded, one
// line per call, in the simulated Mac's "/var/log/opened-settings.log"; a reveal asks the desktop's
// file manager over D-Bus and falls back to opening the file's folder.
//
// Threads: any thread; calls never wait on the main loop.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>

namespace platform {

class Opener {
 public:
  virtual ~Opener() = default;
  // Opens `target` (a link or a settings address, exactly as given) with its default handler.
  // Error: the system's reason when no handler could be started.
  virtual std::expected<void, std::string> open(const std::string& target) = 0;
  // Shows `file` selected in the file manager. Error: the system's reason.
  virtual std::expected<void, std::string> reveal(const std::filesystem::path& file) = 0;
};

// The Linux stand-in described above.
std::shared_ptr<Opener> makeSystemOpener();

// The prefix of a System Settings pane address.
inline constexpr const char* kSettingsScheme = "x-apple.systempreferences:";

}  // namespace platform
