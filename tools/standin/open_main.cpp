// `open`, the stand-in of the Mac's opener, for the simulated Mac. Linux has no System Settings, so
// the only thing it opens is a settings pane, and opening one means writing its address down:
//
//   open x-apple.systempreferences:<pane>
//
// appends the address and a line feed to the simulated Mac's /var/log/opened-settings.log (the
// same record the program's own opener keeps), in one append so that lines from several callers
// stay whole. Exit status 0; 1 with a message on standard error for anything else (links and files
// are opened by the program's opener, not through this tool).
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <unistd.h>

#include "platform/mac_root.h"

namespace {

constexpr std::string_view kSettingsScheme = "x-apple.systempreferences:";

bool printable(std::string_view s) {
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7f) return false;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view target = argc == 2 ? argv[1] : "";
  if (!target.starts_with(kSettingsScheme) || !printable(target)) {
    std::fputs("open: the simulated Mac opens only System Settings addresses (x-apple.systempreferences:...)\n", stderr);
    return 1;
  }
  const std::filesystem::path log = platform::macPath("/var/log/opened-settings.log");
  std::error_code ec;
  std::filesystem::create_directories(log.parent_path(), ec);
  const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) {
    std::fprintf(stderr, "open: cannot record %s: %s\n", log.c_str(), std::strerror(errno));
    return 1;
  }
  const std::string line = std::string(target) + "\n";
  const ssize_t n = ::write(fd, line.data(), line.size());
  const int err = errno;
  ::close(fd);
  if (n != static_cast<ssize_t>(line.size())) {
    std::fprintf(stderr, "open: cannot record %s: %s\n", log.c_str(), std::strerror(n < 0 ? err : EIO));
    return 1;
  }
  return 0;
}
