/*
 * Turns a prepared command into a child process and gathers its output without letting a full pipe
 * stall it. The run opens two pipes, spawns the child on their write ends, gives each read end to
 * a thread of its own, and polls for the child's end until the limit. Each Reader is shared
 * between the run and its thread, so the run may give up and detach a thread that is still filling
 * it. Bytes and errors are looked at only after the thread has been joined.
 */
#include "installation/command.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <thread>


#include "lib/utf8.h"
#include "platform/system_tool.h"

extern char** environ;

namespace installation {

namespace {

std::string errno_text(int err) { return std::strerror(err); }

// One pipe's bytes, read to its end by a thread that may outlive the run (after a time-out).
struct Reader {
  int fd = -1;
  std::string bytes;
  int error = 0;  // errno of a failed read
};

// Once its thread runs, the reader owns the descriptor and closes it here; the run closes a read
// end itself only when no thread was started for it.
void read_to_end(const std::shared_ptr<Reader>& reader) {
  char buf[16384];
  while (true) {
    const ssize_t n = ::read(reader->fd, buf, sizeof buf);
    if (n > 0) {
      reader->bytes.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      reader->error = errno;
      break;
    }
  }
  ::close(reader->fd);
}

std::string trimmed(std::string_view s) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return std::string(s);
}

void kill_and_wait(pid_t pid) {
  ::kill(pid, SIGKILL);
  int ignored = 0;
  // Waiting after SIGKILL collects the child, so no zombie stays behind; a wait broken off by a
  // signal is taken up again.
  while (::waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

std::string describe_status(int waitStatus) {
  if (WIFEXITED(waitStatus)) return "exit status: " + std::to_string(WEXITSTATUS(waitStatus));
  if (WIFSIGNALED(waitStatus)) {
    const int sig = WTERMSIG(waitStatus);
    std::string text = "signal: " + std::to_string(sig);
    // sigabbrev_np gives the name without "SIG" and null for a number it does not know: 9 becomes
    // "signal: 9 (SIGKILL)".
    if (const char* name = ::sigabbrev_np(sig)) text += std::string(" (SIG") + name + ")";
    if (WCOREDUMP(waitStatus)) text += " (core dumped)";
    return text;
  }
  return "unknown wait status: " + std::to_string(waitStatus);
}

std::expected<CommandOutput, std::string> command_with_timeout(const Command& command, CommandTiming timing) {
  auto program = platform::resolveTool(command.program);
  if (!program) return std::unexpected(errno_text(ENOENT));

  int outPipe[2], errPipe[2];
  if (::pipe2(outPipe, O_CLOEXEC) != 0) return std::unexpected(errno_text(errno));
  if (::pipe2(errPipe, O_CLOEXEC) != 0) {
    // Saved first, because the two closes may overwrite errno.
    const int err = errno;
    ::close(outPipe[0]);
    ::close(outPipe[1]);
    return std::unexpected(errno_text(err));
  }

  std::vector<std::string> all{program->string()};
  all.insert(all.end(), command.args.begin(), command.args.end());
  std::vector<char*> argv;
  // argv points into the strings of `all`, so that vector must stay unchanged until posix_spawn
  // has returned.
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // dup2 clears close-on-exec on the copies, so the child keeps just these as 1 and 2. This
  // process must then close its own write ends, or the readers would never see the end of the
  // pipes.
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
  pid_t pid = 0;
  const int spawned = ::posix_spawn(&pid, program->c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  // posix_spawn returns the error number instead of setting errno.
  if (spawned != 0) {
    ::close(outPipe[0]);
    ::close(errPipe[0]);
    return std::unexpected(errno_text(spawned));
  }

  auto out = std::make_shared<Reader>();
  auto err = std::make_shared<Reader>();
  out->fd = outPipe[0];
  err->fd = errPipe[0];
  std::thread outThread, errThread;
  try {
    outThread = std::thread(read_to_end, out);
  } catch (const std::system_error& e) {
    // Without its reader the command could block on a full pipe: it is not run at all.
    ::close(out->fd);
    ::close(err->fd);
    kill_and_wait(pid);
    return std::unexpected(std::string("cannot start a reader thread: ") + e.what());
  }
  try {
    errThread = std::thread(read_to_end, err);
  } catch (const std::system_error& e) {
    ::close(err->fd);
    kill_and_wait(pid);
    outThread.join();
    return std::unexpected(std::string("cannot start a reader thread: ") + e.what());
  }

  const auto start = std::chrono::steady_clock::now();
  int status = 0;
  while (true) {
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (done < 0 && errno != EINTR) {
      const int failure = errno;
      kill_and_wait(pid);
      outThread.detach();
      errThread.detach();
      return std::unexpected(errno_text(failure));
    }
    // Tested after waitpid, so a child that ended during the last pause still counts as finished,
    // even past the limit.
    if (std::chrono::steady_clock::now() - start >= timing.limit) {
      kill_and_wait(pid);
      // A descendant may still hold the pipes open: the readers end whenever it lets go.
      outThread.detach();
      errThread.detach();
      return std::unexpected(std::string("command timed out"));
    }
    std::this_thread::sleep_for(timing.poll);
  }

  outThread.join();
  if (out->error != 0) {
    errThread.detach();
    return std::unexpected(errno_text(out->error));
  }
  errThread.join();
  if (err->error != 0) return std::unexpected(errno_text(err->error));

  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return CommandOutput{std::move(out->bytes), std::move(err->bytes), 0};
  return std::unexpected(describe_status(status) + ": " + trimmed(utf8::lossy(err->bytes)));
}

std::expected<CommandOutput, std::string> command_output(const Command& command) {
  return command_with_timeout(command, CommandTiming{});
}

}  // namespace installation
