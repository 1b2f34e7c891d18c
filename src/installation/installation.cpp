/*
 * Joins the start-up decision and the clean-up to the real process: its executable, its arguments,
 * the GTK dialog and the native disk tools.
 */
#include "installation/installation.h"

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "installation/cleanup.h"
#include "installation/launch.h"
#include "platform/self_exe.h"

namespace installation {

namespace {

namespace fs = std::filesystem;

std::optional<fs::path> running_executable() {
  auto exe = platform::self_exe();
  if (!exe || exe->empty()) return std::nullopt;
  return *exe;
}

// The process arguments after the program name, as the bytes they are.
std::vector<std::string> process_arguments() {
  std::vector<std::string> args = platform::self_args();
  // The check matters because erasing from an empty vector is undefined.
  if (!args.empty()) args.erase(args.begin());
  return args;
}

}  // namespace

bool handle_installer_launch() {
  NativeLauncher launcher(gtk_dialog());
  return handle_installer_launch(running_executable(), process_arguments(), launcher);
}

// The answer is dropped, since a later trigger tries again anyway.
void cleanup_after_launch() { (void)cleanup_after_launch(running_executable(), native_cleanup_deps()); }

}  // namespace installation
