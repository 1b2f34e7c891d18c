/*
 * Connects the two start-up calls to the real process: the executable path and arguments come from
 * /proc and go, with the native launcher or clean-up dependencies, to the overloads that do the
 * work.
 */
#include "installation.h"

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "installation/cleanup.h"
#include "installation/launch.h"

namespace installation {

namespace {

namespace fs = std::filesystem;

std::optional<fs::path> running_executable() {
  std::error_code ec;
  auto exe = fs::read_symlink("/proc/self/exe", ec);
  // With none, the clean-up overload returns without starting anything.
  if (ec || exe.empty()) return std::nullopt;
  return exe;
}

// The process arguments after the program name, as the bytes they are.
std::vector<std::string> process_arguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::vector<std::string> args;
  std::string arg;
  while (std::getline(in, arg, '\0')) args.push_back(arg);
  // An unreadable file leaves the list empty, and erasing begin() of an empty vector is undefined.
  if (!args.empty()) args.erase(args.begin());
  return args;
}

}  // namespace

bool handle_installer_launch() {
  NativeLauncher launcher(gtk_dialog());
  return handle_installer_launch(running_executable(), process_arguments(), launcher);
}

void cleanup_after_launch() { (void)cleanup_after_launch(running_executable(), native_cleanup_deps()); }

}  // namespace installation
