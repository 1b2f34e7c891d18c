// Loading and unloading jobs, and the supervisor that runs them: the parts of the simulated launchd
// that act on processes. See launchd.h.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "platform/json.h"
#include "platform/macsim/info_plist.h"
#include "platform/macsim/launchd.h"
#include "platform/macsim/layout.h"
#include "platform/macsim/process_table.h"

extern char** environ;

namespace macsim {
namespace {

namespace fs = std::filesystem;

std::uint64_t nowMs() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

LaunchdError ioError() { return {kLaunchdIoError, "Bootstrap failed: 5: Input/output error"}; }

fs::path supervisorLockFile(const fs::path& root) { return launchdDir(root) / "supervisor.lock"; }
fs::path settingsFile(const fs::path& root) { return launchdDir(root) / "settings.json"; }
fs::path jobLogFile(const fs::path& root, const std::string& label) { return launchdDir(root) / "logs" / (label + ".log"); }

// Whether the recorded process still runs: the same pid and start time (its executable may have
// been moved since, by an update exchanging the bundle under it).
bool stillRuns(const JobProcess& p) {
  auto entry = readProcEntry(p.pid);
  return entry && entry->startTicks == p.startTicks;
}

// The environment of a job: the supervisor's own, the root made explicit, and the job's label as
// launchd hands it to its jobs.
std::vector<std::string> jobEnvironment(const fs::path& root, const std::string& label) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view v(*e);
    if (v.starts_with("XPC_SERVICE_NAME=") || v.starts_with("KELVANE_MAC_ROOT=")) continue;
    env.emplace_back(v);
  }
  env.push_back("KELVANE_MAC_ROOT=" + root.string());
  env.push_back("XPC_SERVICE_NAME=" + label);
  return env;
}

std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Starts a job's program detached (a session of its own), output appended to its log file.
std::optional<pid_t> spawnJob(const fs::path& root, const LaunchdJob& job) {
  if (job.programArguments.empty()) return std::nullopt;
  std::error_code ec;
  const fs::path log = jobLogFile(root, job.label);
  fs::create_directories(log.parent_path(), ec);
  auto args = job.programArguments;
  auto env = jobEnvironment(root, job.label);
  auto argv = pointers(args);
  auto envp = pointers(env);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK);
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    (void)appendLine(log, "launchd: cannot start " + job.programArguments[0] + ": " + std::strerror(rc));
    return std::nullopt;
  }
  return pid;
}

std::vector<std::string> domains(const fs::path& root) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(launchdDir(root) / "jobs", ec)) {
    const auto name = e.path().filename().string();
    if (!e.is_directory(ec)) continue;
    // "gui", "user" hold one folder per uid; "system" holds the jobs.
    if (name == "system") {
      out.push_back(name);
      continue;
    }
    for (const auto& u : fs::directory_iterator(e.path(), ec))
      if (u.is_directory(ec)) {
        const std::string domain = name + "/" + u.path().filename().string();
        if (parseDomainTarget(domain)) out.push_back(domain);
      }
  }
  return out;
}

// One look at a job: notes an ended process, starts the job when it is due. True when the job
// changed.
bool superviseJob(const fs::path& root, const std::string&, LaunchdJob& job, const LaunchdSettings& settings,
                  std::vector<pid_t>& children) {
  bool changed = false;
  if (job.process && !stillRuns(*job.process)) {
    job.process.reset();
    job.lastExitMs = nowMs();
    changed = true;
  }
  const auto throttle = static_cast<std::uint64_t>(settings.throttle.count());
  const bool due = job.startRequested || (job.keepAlive && job.runs > 0 && nowMs() >= job.lastExitMs + throttle);
  if (job.held || job.process || job.programArguments.empty() || !due) return changed;
  job.startRequested = false;
  ++job.runs;
  if (auto pid = spawnJob(root, job)) {
    children.push_back(*pid);
    job.process = observeProcess(*pid);
    if (!job.process) job.lastExitMs = nowMs();  // it ended already
  } else {
    job.lastExitMs = nowMs();
  }
  return true;
}

}  // namespace

std::string ownGuiDomain() { return "gui/" + std::to_string(::getuid()); }

std::expected<LaunchdJob, std::string> jobFromPlist(const fs::path& plist) {
  auto bytes = readFileIfExists(plist, 4u << 20);
  if (!bytes) return std::unexpected(bytes.error());
  if (!*bytes) return std::unexpected("no such file: " + plist.string());
  auto dict = plistToJson(**bytes);
  if (!dict) return std::unexpected(dict.error());
  if (!dict->is_object()) return std::unexpected("not a dictionary");
  LaunchdJob job;
  auto label = dict->find("Label");
  if (label == dict->end() || !label->is_string() || !isSafeBundleId(label->get<std::string>()))
    return std::unexpected("no usable Label");
  job.label = label->get<std::string>();
  if (auto args = dict->find("ProgramArguments"); args != dict->end()) {
    if (!args->is_array()) return std::unexpected("ProgramArguments is not an array");
    for (const auto& a : *args) {
      if (!a.is_string()) return std::unexpected("ProgramArguments holds a non-string");
      job.programArguments.push_back(a.get<std::string>());
    }
  }
  if (auto program = dict->find("Program"); program != dict->end() && program->is_string()) {
    if (job.programArguments.empty()) job.programArguments.push_back(program->get<std::string>());
    else job.programArguments[0] = program->get<std::string>();
  }
  // A background item names its program inside the bundle that carries the description
  // (<bundle>/Contents/Library/LaunchAgents/<name>.plist).
  if (auto program = dict->find("BundleProgram"); program != dict->end() && program->is_string()) {
    const fs::path relative = program->get<std::string>();
    const fs::path agents = plist.parent_path();
    if (relative.is_absolute() || agents.filename() != "LaunchAgents" || agents.parent_path().filename() != "Library" ||
        agents.parent_path().parent_path().filename() != "Contents")
      return std::unexpected("BundleProgram outside a bundle");
    const fs::path bundle = agents.parent_path().parent_path().parent_path();
    for (const auto& part : relative)
      if (part == "..") return std::unexpected("BundleProgram leaves the bundle");
    const std::string path = (bundle / relative).string();
    if (job.programArguments.empty()) job.programArguments.push_back(path);
    else job.programArguments[0] = path;
  }
  if (job.programArguments.empty() || job.programArguments[0].empty()) return std::unexpected("no program");
  if (auto v = dict->find("RunAtLoad"); v != dict->end() && v->is_boolean()) job.runAtLoad = v->get<bool>();
  if (auto v = dict->find("KeepAlive"); v != dict->end())
    job.keepAlive = v->is_boolean() ? v->get<bool>() : v->is_object();
  job.plist = plist.string();
  return job;
}

std::expected<void, LaunchdError> bootstrapJob(const fs::path& root, const std::string& domain, const fs::path& plist,
                                               bool held) {
  if (domain != ownGuiDomain())
    return std::unexpected(LaunchdError{kLaunchdDomainRefused, "Bootstrap failed: 125: Domain does not support specified action"});
  auto job = jobFromPlist(plist);
  if (!job) return std::unexpected(ioError());
  job->held = held;
  job->startRequested = job->runAtLoad || job->keepAlive;
  LaunchdJobs jobs(root);
  {
    auto lock = jobs.lock();
    if (!lock) return std::unexpected(ioError());
    auto loaded = jobs.load(ServiceTarget{domain, job->label});
    if (!loaded || *loaded) return std::unexpected(ioError());
    if (!jobs.save(domain, *job)) return std::unexpected(ioError());
  }
  ensureSupervisor(root);
  return {};
}

std::expected<void, LaunchdError> bootoutJob(const fs::path& root, const ServiceTarget& target) {
  LaunchdJobs jobs(root);
  std::optional<LaunchdJob> job;
  {
    auto lock = jobs.lock();
    if (!lock) return std::unexpected(LaunchdError{kLaunchdIoError, "Boot-out failed: " + lock.error()});
    auto loaded = jobs.load(target);
    if (!loaded) return std::unexpected(LaunchdError{kLaunchdIoError, "Boot-out failed: " + loaded.error()});
    if (!*loaded) return std::unexpected(LaunchdError{kLaunchdNoSuchProcess, "Boot-out failed: 3: No such process"});
    job = std::move(*loaded);
    if (auto removed = jobs.remove(target); !removed)
      return std::unexpected(LaunchdError{kLaunchdIoError, "Boot-out failed: " + removed.error()});
  }
  // The job is gone from launchd before its process is asked to end, as with the real service: the
  // process may be the caller itself, and the supervisor must not start it again.
  if (job->process && !stopJobProcess(*job->process, std::chrono::seconds(job->exitTimeoutSeconds)))
    return std::unexpected(LaunchdError{kLaunchdIoError, "Boot-out failed: 5: Input/output error"});
  return {};
}

LaunchdSettings loadLaunchdSettings(const fs::path& root) {
  LaunchdSettings s;
  auto bytes = readFileIfExists(settingsFile(root), 64 * 1024);
  if (!bytes || !*bytes) return s;
  auto doc = json::parse_strict(**bytes);
  if (!doc || !doc->is_object()) return s;
  if (auto ms = json::field::get_u64(*doc, "throttleMs"); ms && *ms <= 600'000) s.throttle = std::chrono::milliseconds(*ms);
  return s;
}

std::expected<void, std::string> saveLaunchdSettings(const fs::path& root, const LaunchdSettings& s) {
  json::Ordered doc = json::Ordered::object();
  doc["throttleMs"] = s.throttle.count();
  return writeFileAtomic(settingsFile(root), json::dump_pretty(doc) + "\n");
}

void ensureSupervisor(const fs::path& root) {
  std::error_code ec;
  fs::create_directories(launchdDir(root), ec);
  const int fd = ::open(supervisorLockFile(root).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  ::close(fd);  // releases the probe's lock before the supervisor takes it
  if (!free) return;

  // Everything the child needs is prepared before fork: the caller may have threads.
  std::string program = (root / "bin" / "launchctl").string();
  std::vector<std::string> args{program, "--supervise"};
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e)
    if (!std::string_view(*e).starts_with("KELVANE_MAC_ROOT=")) env.emplace_back(*e);
  env.push_back("KELVANE_MAC_ROOT=" + root.string());
  auto argv = pointers(args);
  auto envp = pointers(env);

  // Two forks: the supervisor belongs to no caller (no zombie left in a program that starts it,
  // and no process group that takes it down with the caller).
  const pid_t child = ::fork();
  if (child < 0) return;
  if (child == 0) {
    ::setsid();
    if (::fork() != 0) ::_exit(0);
    const int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
    }
    ::syscall(SYS_close_range, 3U, ~0U, 0U);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
}

bool supervisorRunning(const fs::path& root) {
  const int fd = ::open(supervisorLockFile(root).c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
  ::close(fd);
  return held;
}

int runSupervisor(const fs::path& root, std::chrono::milliseconds tick) {
  const int lockFd = ::open(supervisorLockFile(root).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (lockFd < 0 || ::flock(lockFd, LOCK_EX | LOCK_NB) != 0) return 0;  // another one serves this root
  LaunchdJobs jobs(root);
  // Started jobs are our children: collected below so none is left a zombie.
  std::vector<pid_t> children;
  // A bootstrap that started us may still be writing; an empty root is left only after a grace.
  auto emptySince = std::chrono::steady_clock::now();
  for (;;) {
    std::error_code ec;
    if (!fs::exists(launchdDir(root), ec)) {
      // The root was removed under us (a finished test): end what we started, then ourselves.
      for (pid_t pid : children) ::kill(pid, SIGTERM);
      return 0;
    }
    for (auto it = children.begin(); it != children.end();) {
      int status = 0;
      it = ::waitpid(*it, &status, WNOHANG) == *it ? children.erase(it) : it + 1;
    }
    const auto settings = loadLaunchdSettings(root);
    {
      auto lock = jobs.lock();
      if (!lock) {
        std::this_thread::sleep_for(tick);
        continue;
      }
      bool anyJob = false;
      for (const auto& domain : domains(root)) {
        auto list = jobs.list(domain);
        if (!list) continue;
        for (auto& job : *list) {
          anyJob = true;
          if (superviseJob(root, domain, job, settings, children)) (void)jobs.save(domain, job);
        }
      }
      if (anyJob) {
        emptySince = std::chrono::steady_clock::now();
      } else if (std::chrono::steady_clock::now() - emptySince > std::chrono::milliseconds(500)) {
        // Given up while the jobs are locked: a bootstrap either saved its job before this look
        // (and we stay) or saves it after and finds no supervisor (and starts one). A program
        // still running here lost its job without a bootout (its file was deleted): it ends too.
        for (pid_t pid : children) ::kill(pid, SIGTERM);
        ::close(lockFd);
        return 0;
      }
    }
    std::this_thread::sleep_for(tick);
  }
}

}  // namespace macsim
