// The real local cloud service `kelvane-cloud` for end-to-end tests, and the small process runners
// it needs: a tool run to its end, a child in its own process group. Every wait has a deadline.
#pragma once

#include <httplib.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "program.h"

namespace e2e {

inline fs::path bin(const std::string& name) { return fs::path(KELVANE_BINARY_DIR) / "bin" / name; }

// Runs `args` to its end with its output in `out`; its exit status (-1: it could not run).
inline int run_tool(std::vector<std::string> args, const fs::path& out, const std::vector<std::string>& extra_env = {}) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  env.insert(env.end(), extra_env.begin(), extra_env.end());
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = 0;
  int status = -1;
  if (::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) == 0) ::waitpid(pid, &status, 0);
  posix_spawn_file_actions_destroy(&actions);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A child in its own process group, its output in a file; the group ends with the object.
class Child {
 public:
  Child(std::vector<std::string> args, const fs::path& out, int stdin_fd = -1) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (stdin_fd >= 0) {
      posix_spawn_file_actions_adddup2(&actions, stdin_fd, 0);
    } else {
      posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    }
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, (out.string() + ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    const int err = ::posix_spawn(&pid_, argv[0], &actions, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    if (err != 0) throw std::runtime_error("cannot start " + args[0]);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() { stop(SIGKILL); }

  // Sends `sig` to the group and waits for the child.
  void stop(int sig) {
    if (pid_ <= 0) return;
    ::kill(-pid_, sig);
    ::waitpid(pid_, nullptr, 0);
    ::kill(-pid_, SIGKILL);
    pid_ = -1;
  }
  bool running() const { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// The real kelvane-cloud on a free port (or the one given), with its test control unless told
// otherwise, serving the build's sounds (as `make run` starts it).
class CloudProgram {
 public:
  explicit CloudProgram(const fs::path& state, int port = 0, bool test_control = true) : state_(state) {
    fs::create_directories(state_);
    fs::remove(state_ / "service.json");
    std::vector<std::string> args = {bin("kelvane-cloud").string(), "--state", state_.string(), "--port", std::to_string(port)};
    if (test_control) args.push_back("--test-control");
    if (const fs::path sounds = fs::path(KELVANE_BINARY_DIR) / "sounds"; fs::is_directory(sounds)) {
      args.insert(args.end(), {"--sounds", sounds.string()});
    }
    child_.emplace(std::move(args), state_ / "service.out");
    // The service writes service.json once it accepts requests.
    const auto until = e2e::Clock::now() + e2e::kStartDeadline;
    for (;;) {
      const Json facts = Json::parse(e2e::read_file(state_ / "service.json"), nullptr, false);
      if (facts.is_object() && facts.value("pid", 0L) == child_->pid()) {
        port_ = facts["port"];
        ca_ = facts["caCertificate"].get<std::string>();
        mail_log_ = facts["mailLog"].get<std::string>();
        return;
      }
      if (!child_->running()) throw std::runtime_error("kelvane-cloud ended: " + e2e::read_file(state_ / "service.out.err"));
      if (e2e::Clock::now() >= until) throw std::runtime_error("kelvane-cloud did not start");
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  void stop() { child_->stop(SIGTERM); }

  int port() const { return port_; }
  std::string base_url() const { return "https://127.0.0.1:" + std::to_string(port_) + "/api"; }
  const fs::path& ca() const { return ca_; }

  // One request over HTTPS, trusting only the service's CA; {status, body} (status 0: no reply).
  std::pair<int, Json> request(const std::string& method, const std::string& path, const Json& body = nullptr,
                               const std::string& token = "") const {
    httplib::SSLClient client("127.0.0.1", port_);
    client.set_ca_cert_path(ca_.c_str());
    client.enable_server_certificate_verification(true);
    client.set_read_timeout(30, 0);
    httplib::Headers headers;
    if (!token.empty()) headers.emplace("Authorization", "Bearer " + token);
    const std::string text = body.is_null() ? std::string() : body.dump();
    auto r = method == "GET"      ? client.Get(path.c_str(), headers)
             : method == "DELETE" ? client.Delete(path.c_str(), headers)
                                  : client.Post(path.c_str(), headers, text, "application/json");
    if (!r) return {0, nullptr};
    return {r->status, Json::parse(r->body, nullptr, false)};
  }
  // The test control; throws unless it answers 2xx.
  Json control(const std::string& method, const std::string& path, const Json& body = nullptr) const {
    auto [status, reply] = request(method, "/__test/" + path, body);
    if (status < 200 || status > 299) throw std::runtime_error("test control " + path + ": " + std::to_string(status));
    return reply;
  }
  // The requests the service saw on `path` (as its log keeps them: no token, no password).
  std::vector<Json> requests_to(const std::string& method, const std::string& path) const {
    std::vector<Json> seen;
    const Json log = control("GET", "requests");
    for (const auto& r : log["requests"])
      if (r["method"] == method && r["path"] == path) seen.push_back(r);
    return seen;
  }
  // The code of the newest mail of `kind` to `email`, read from mail.log as a user reads mail.
  std::optional<std::string> mailed_code(const std::string& email, const std::string& kind) const {
    std::optional<std::string> code;
    std::istringstream lines(e2e::read_file(mail_log_));
    for (std::string line; std::getline(lines, line);) {
      const Json mail = Json::parse(line, nullptr, false);
      if (mail.is_object() && mail["to"] == email && mail["kind"] == kind) code = mail["code"].get<std::string>();
    }
    return code;
  }

 private:
  fs::path state_;
  std::optional<Child> child_;
  int port_ = 0;
  fs::path ca_, mail_log_;
};

}  // namespace e2e
