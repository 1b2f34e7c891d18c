// The installer's command runner: one of the Mac's tools (`hdiutil`, `codesign`, `open`) run to its
// end within a time limit, both output pipes drained by their own reader threads while it runs.
//
// The program is named as on a Mac ("/usr/bin/hdiutil") and found the way every tool of the
// program is found (platform::resolveTool: inside the simulated Mac here). Standard input is the
// null device; every descriptor of this process stays out of the child.
//
// Any thread. A run that hits its limit leaves its reader threads to end on their own.
#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <vector>

namespace installation {

// A prepared command: the program and its arguments (never run through a shell).
struct Command {
  std::string program;
  std::vector<std::string> args;
};

// What a command that succeeded wrote, and its exit status (0).
struct CommandOutput {
  std::string out;  // raw bytes
  std::string err;  // raw bytes
  int status = 0;
};

struct CommandTiming {
  std::chrono::milliseconds limit{15'000};
  std::chrono::milliseconds poll{25};
};

// Runs `command` to its end. Failures: the system's text when the program cannot be started,
// "command timed out" once the limit has passed (the child is killed), "{status}: {stderr}" for any
// other end than exit status 0 ("exit status: 3: why", "signal: 9 (SIGKILL): "), standard error
// decoded as UTF-8 (invalid sequences replaced) and trimmed of white space.
std::expected<CommandOutput, std::string> command_with_timeout(const Command& command, CommandTiming timing);

// The same with the limit of 15 s and a poll every 25 ms.
std::expected<CommandOutput, std::string> command_output(const Command& command);

// The text "{status}" of a wait status as the failure texts give it.
std::string describe_status(int waitStatus);

}  // namespace installation
