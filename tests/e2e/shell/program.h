// Runs the real desktop program for end-to-end tests: in its own process group (so anything it
// starts, such as the helper, ends with it), with a chosen HOME, its output captured to files, and
// driven through the test control socket. Every wait has a deadline.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e/process_guard.h"  // every program started here ends with the test

extern char** environ;

namespace e2e {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// Generous: start-up of GTK and WebKit on a loaded machine can take several seconds.
inline constexpr auto kStartDeadline = std::chrono::seconds(60);

inline fs::path program_path() { return fs::path(KELVANE_BINARY_DIR) / "bin" / "kelvane"; }

inline std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// A JSON file, or a discarded value when it is missing or does not parse.
inline Json read_json(const fs::path& p) { return Json::parse(read_file(p), nullptr, /*allow_exceptions=*/false); }

// Script that runs `invoke(cmd, args)` in the page and answers [true, value] once it resolved,
// [false, refusal] once it was refused (for Program::eval).
inline std::string settle(const std::string& cmd, const std::string& args = "{}") {
  return "try { return [true, await window.__KELVANE__.invoke('" + cmd + "', " + args +
         ")]; } catch (e) { return [false, e]; }";
}
// `args` as JSON text; a literal is text, not a JSON string.
inline std::string settle(const std::string& cmd, const char* args) { return settle(cmd, std::string(args)); }
inline std::string settle(const std::string& cmd, const Json& args) { return settle(cmd, args.dump()); }

// A file under /proc of a process that may end while it is read ("No such process" from read(),
// which a stream turns into an exception): whatever could be read, or nothing.
inline std::string read_proc_file(const fs::path& p) {
  std::string text;
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return text;
}

// Runs build/bin/macsimctl on the simulated Mac at `root`; its standard output (kept in `out_file`)
// and its exit status.
inline std::pair<std::string, int> macsimctl(const fs::path& root, std::vector<std::string> args,
                                             const fs::path& out_file) {
  const auto exe = (fs::path(KELVANE_BINARY_DIR) / "bin" / "macsimctl").string();
  args.insert(args.begin(), {exe, "--root", root.string()});
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = 0;
  int status = -1;
  if (::posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv.data(), environ) == 0) ::waitpid(pid, &status, 0);
  posix_spawn_file_actions_destroy(&actions);
  return {read_file(out_file), status};
}

// Whether the simulated launchd's supervisor of the Mac at `root` still runs (it holds its lock).
inline bool launchd_supervisor_running(const fs::path& root) {
  const int fd = ::open((root / "launchd" / "supervisor.lock").c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
  ::close(fd);
  return held;
}

class Program {
 public:
  struct Options {
    std::optional<fs::path> home;  // nothing: HOME unset
    bool control = true;           // start with the test control socket
    fs::path output_dir;           // where stdout, stderr and the socket go
    std::string name = "kelvane";
  };
  // Which executable runs, and what its environment holds beyond the test's own.
  struct Launch {
    std::optional<fs::path> program;  // nothing: the build's kelvane
    std::vector<std::string> env;     // "NAME=value", added to (or replacing) the environment
  };

  // `extra_args` follow the test control argument.
  explicit Program(Options options, Launch launch = {}, const std::vector<std::string>& extra_args = {})
      : options_(std::move(options)) {
    fs::create_directories(options_.output_dir);
    stdout_ = options_.output_dir / (options_.name + ".out");
    stderr_ = options_.output_dir / (options_.name + ".err");
    socket_ = options_.output_dir / (options_.name + ".sock");
    fs::remove(socket_);

    std::vector<std::string> args = {launch.program.value_or(program_path()).string()};
    if (options_.control) args.push_back("--test-control=" + socket_.string());
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      if (std::strncmp(*e, "HOME=", 5) != 0) env.emplace_back(*e);
    }
    if (options_.home) env.push_back("HOME=" + options_.home->string());
    for (const auto& extra : launch.env) {
      const auto name = extra.substr(0, extra.find('=') + 1);
      std::erase_if(env, [&](const std::string& e) { return e.starts_with(name); });
      env.push_back(extra);
    }

    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, stdout_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, stderr_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    const int err = posix_spawn(&pid_, argv[0], &actions, &attr, argv.data(), envp.data());
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    if (err != 0) throw std::runtime_error("cannot start kelvane: " + std::string(std::strerror(err)));
  }

  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  ~Program() {
    if (fd_ >= 0) ::close(fd_);
    // The whole group: the program and whatever it started.
    ::kill(-pid_, SIGKILL);
    if (!status_) ::waitpid(pid_, nullptr, 0);
  }

  pid_t pid() const { return pid_; }
  const fs::path& socket_path() const { return socket_; }
  std::string out() const { return read_file(stdout_); }
  std::string err() const { return read_file(stderr_); }

  // The exit status once the program has ended within `deadline`; nothing if it still runs.
  std::optional<int> wait_exit(std::chrono::milliseconds deadline) {
    const auto until = Clock::now() + deadline;
    while (!status_) {
      int status = 0;
      const pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        break;
      }
      if (Clock::now() >= until) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return status_;
  }
  bool running() { return !wait_exit(std::chrono::milliseconds(0)); }

  void signal(int sig) { ::kill(pid_, sig); }

  // After the program has ended: waits until the web engine's own processes it started have
  // finished too. They write the page's storage out after the program's exit; killing the group
  // before that would lose it.
  bool wait_web_engine_gone(std::chrono::milliseconds deadline) {
    const auto until = Clock::now() + deadline;
    for (;;) {
      bool any = false;
      for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string stat = read_proc_file(entry.path() / "stat");
        const auto close = stat.rfind(')');
        const auto open = stat.find('(');
        if (close == std::string::npos || open == std::string::npos) continue;
        const std::string comm = stat.substr(open + 1, close - open - 1);
        // After ") state ppid pgrp"
        std::istringstream rest(stat.substr(close + 2));
        char state;
        long ppid = 0, pgrp = 0;
        rest >> state >> ppid >> pgrp;
        if (pgrp == pid_ && comm.starts_with("WebKit") && state != 'Z') any = true;
      }
      if (!any) return true;
      if (Clock::now() >= until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  // One request over the control socket; throws on a broken connection or an error answer.
  Json call(const Json& request) {
    connect();
    const std::string line = request.dump() + "\n";
    if (::send(fd_, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) {
      throw std::runtime_error("control socket closed");
    }
    std::string reply;
    char c;
    while (::recv(fd_, &c, 1, 0) == 1) {
      if (c == '\n') break;
      reply += c;
    }
    if (reply.empty()) throw std::runtime_error("no answer on the control socket");
    const Json answer = Json::parse(reply);
    if (!answer.value("ok", false)) throw std::runtime_error("control error: " + answer.value("error", std::string("?")));
    return answer["value"];
  }
  // Drops the control connection; the next call connects afresh (after a restart in place).
  void reconnect() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  // Runs the body of an async function in the page and answers its result.
  Json eval(const std::string& js) { return call({{"op", "eval"}, {"js", js}}); }

  // Waits until the page has loaded and its bridge is there.
  void wait_ready() {
    poll_until([&] { return eval("return document.readyState === 'complete' && typeof window.__KELVANE__ === 'object'") == true; },
               kStartDeadline, "the page did not load");
  }

  // Waits until the page has loaded and rendered its first screen.
  void wait_rendered() {
    wait_ready();
    poll_until([&] { return eval("return window.__KELVANE_TEST__?.firstRenderMs ?? null").is_number(); }, kStartDeadline,
               "the page never rendered");
  }

  // Waits until the helper's heartbeat in `support` announces owner projections; answers that heartbeat.
  Json wait_helper_projecting(const fs::path& support) {
    Json health;
    poll_until(
        [&] {
          health = read_json(support / "HelperHealth.json");
          return health.is_object() && health.value("ownerProjectionV2", false);
        },
        kStartDeadline, "the helper never wrote its heartbeat");
    return health;
  }

  template <class F>
  void poll_until(F condition, std::chrono::milliseconds deadline, const char* what) {
    const auto until = Clock::now() + deadline;
    while (!condition()) {
      if (Clock::now() >= until) throw std::runtime_error(what);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

 private:
  void connect() {
    if (fd_ >= 0) return;
    const auto until = Clock::now() + kStartDeadline;
    for (;;) {
      if (!running()) throw std::runtime_error("kelvane ended before its control socket opened: " + err());
      const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      std::strncpy(addr.sun_path, socket_.c_str(), sizeof addr.sun_path - 1);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        timeval tv{90, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        fd_ = fd;
        return;
      }
      ::close(fd);
      if (Clock::now() >= until) throw std::runtime_error("the control socket never opened");
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  Options options_;
  fs::path stdout_, stderr_, socket_;
  pid_t pid_ = -1;
  int fd_ = -1;
  std::optional<int> status_;
};

// Reaches the workspace of a user signed in on the page only (the auth store set to `email`),
// through onboarding's first screen and its Login button as a returning user would. The tutorials
// named (home's always) count as seen: their frame is on the product's web site, which tests never
// reach.
inline void open_page_workspace(Program& app, const std::string& email, const std::vector<std::string>& tutorials = {}) {
  auto heading = [&] { return app.eval("return document.querySelector('h1')?.textContent ?? null"); };
  app.wait_rendered();
  app.poll_until([&] { return heading() == "Hey, I’m Quorb."; }, std::chrono::seconds(60), "onboarding never showed");
  std::string seen = "localStorage.setItem('kelvane.tuto.home.v1', '1');";
  for (const auto& t : tutorials) seen += "localStorage.setItem('kelvane.tuto." + t + ".v1', '1');";
  app.eval(seen + "[...document.querySelectorAll('button')].find((b) => b.textContent === 'Login').click();");
  app.poll_until([&] { return heading() == "Welcome back"; }, std::chrono::seconds(60), "the sign-in screen never showed");
  app.eval("window.__KELVANE_TEST__.stores.auth.setState({ user: { id: 'user-a', email: " + Json(email).dump() + " } })");
  app.poll_until([&] { return app.eval("return !!document.querySelector('nav[aria-label=Sidebar]')") == true; },
                 std::chrono::seconds(30), "the workspace never showed");
}

}  // namespace e2e
