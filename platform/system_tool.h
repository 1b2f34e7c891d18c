// Command-line tools of the Mac (`sips`, `defaults`, `/usr/bin/pgrep`, `/bin/kill`, `/usr/bin/mdfind`,
// ...), run as child processes with an argument list, never through a shell. This is the one runner
// both programs use for such tools.
//
// A tool is named the way the caller would name it on a Mac: by a bare name looked up on the search
// path ("sips") or by its absolute path ("/usr/bin/pgrep"). `resolveTool` maps that name onto this
// machine (see there). `run` waits for the child to exit, with no time-out, and hands back its exit
// status and everything it wrote to standard output and standard error; standard input is
// /dev/null. `run` may be called from several threads at once.
//
// Tests use platform/fake/fake_system_tool.h instead, or the real runner with the stand-in tools
// installed in a temporary simulated Mac.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// How a finished tool ended and what it printed.
struct ToolOutput {
  std::optional<int> exitCode;  // set when the tool exited
  std::optional<int> signal;    // set when a signal ended it
  std::string out;              // standard output, raw bytes
  std::string err;              // standard error, raw bytes

  bool exitedWith(int code) const { return exitCode && *exitCode == code; }
  bool succeeded() const { return exitedWith(0); }
};

class SystemTool {
 public:
  virtual ~SystemTool() = default;
  // Runs the tool to completion. Fails only when the tool cannot be started: "tool not found: {}"
  // or "cannot start {}: {}" with the system's error text. A tool that starts and then fails is a
  // success of `run` with a non-zero exit code or a signal.
  virtual std::expected<ToolOutput, std::string> run(std::string_view tool,
                                                     const std::vector<std::string>& args) = 0;
  // Starts the tool with this process's standard streams and returns without waiting for it (the
  // way a settings pane or a link is opened); the child is reaped in the background when it ends.
  // Fails only when the tool cannot be started, with the same texts as `run`.
  virtual std::expected<void, std::string> start(std::string_view tool, const std::vector<std::string>& args) = 0;
};

// The real runner: posix_spawn with pipes, both pipes drained together so a chatty tool never
// blocks on a full pipe.
class ProcessSystemTool final : public SystemTool {
 public:
  std::expected<ToolOutput, std::string> run(std::string_view tool, const std::vector<std::string>& args) override;
  std::expected<void, std::string> start(std::string_view tool, const std::vector<std::string>& args) override;
};

// The process-wide real runner.
SystemTool& systemTool();

// Where a tool name leads on this machine, or nothing.
//
// - The simulated Mac first: a bare name is looked up in its usr/bin, bin and usr/sbin (the Mac's
//   search path), an absolute name at that path inside it (macPath).
// - Only the tools Linux has with the same meaning — pgrep, kill, hostname, id — fall back to the
//   real PATH, by their last component. Every other name stays inside the simulated Mac: a Linux
//   program that happens to share a Mac tool's name ("open") must never run in its place.
// - A relative name with a slash ("bin/x") is refused.
// Only regular files with an execute permission count.
std::optional<std::filesystem::path> resolveTool(std::string_view tool);

// The names that may come from the real PATH (see resolveTool).
bool isLinuxTool(std::string_view name);

}  // namespace platform
