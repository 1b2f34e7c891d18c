// launchd of the simulated Mac: the jobs that the launchctl stand-in manages, one JSON file per job
// under <root>/launchd/jobs/<domain>/<label>.json, and the identity of each job's running process.
//
// A job's process is recorded as pid, kernel start time and executable; the stand-in signals it only
// while all three still match, so a recorded pid that was reused by another process is never
// touched. Readers and writers take the lock of the jobs folder (LaunchdJobs::lock) around every
// read-modify-write. Any thread; any process.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/macsim/file_util.h"

namespace macsim {

// "gui/<uid>", "user/<uid>" or "system".
std::expected<std::string, std::string> parseDomainTarget(std::string_view text);

// A domain target followed by "/" and a job label ("gui/501/in.kelvane.desktop.helper").
struct ServiceTarget {
  std::string domain;
  std::string label;
  std::string text() const { return domain + "/" + label; }
};
std::expected<ServiceTarget, std::string> parseServiceTarget(std::string_view text);

struct JobProcess {
  pid_t pid = 0;
  std::uint64_t startTicks = 0;
  std::string executable;
  bool operator==(const JobProcess&) const = default;
};

// The process now running under `pid`, for recording it as a job's process.
std::optional<JobProcess> observeProcess(pid_t pid);

struct LaunchdJob {
  std::string label;
  std::vector<std::string> programArguments;  // empty for a job registered around a running process
  std::optional<JobProcess> process;          // the running instance, if any
  std::uint32_t exitTimeoutSeconds = 20;      // how long a stop waits after SIGTERM before SIGKILL
  std::string plist;                          // the job description it was loaded from, if any
  bool runAtLoad = false;
  bool keepAlive = false;                     // started again after the throttle whenever it exits
  bool held = false;                          // loaded but never run (a job launchd will not start)
  bool startRequested = false;                // the supervisor starts it at its next look
  std::uint64_t lastExitMs = 0;               // wall-clock ms when its process was last seen ended
  std::uint32_t runs = 0;                     // how many times the supervisor started it
  bool operator==(const LaunchdJob&) const = default;
};

std::expected<LaunchdJob, std::string> parseJob(const std::string& text);
std::string serializeJob(const LaunchdJob& job);

class LaunchdJobs {
 public:
  explicit LaunchdJobs(std::filesystem::path root);

  std::expected<FileLock, std::string> lock() const;
  std::expected<std::optional<LaunchdJob>, std::string> load(const ServiceTarget& target) const;
  std::expected<void, std::string> save(const std::string& domain, const LaunchdJob& job) const;
  std::expected<void, std::string> remove(const ServiceTarget& target) const;
  // Every job of a domain, by label.
  std::expected<std::vector<LaunchdJob>, std::string> list(const std::string& domain) const;

 private:
  std::filesystem::path jobFile(const std::string& domain, const std::string& label) const;
  std::filesystem::path root_;
};

// A launchctl failure: its exit status and the line it prints on standard error.
struct LaunchdError {
  int status = 0;
  std::string text;
};

inline constexpr int kLaunchdIoError = 5;
inline constexpr int kLaunchdNoSuchProcess = 3;
inline constexpr int kLaunchdNoService = 113;
inline constexpr int kLaunchdDomainRefused = 125;

// The gui domain of the calling user ("gui/<uid>"): the only domain this launchd serves.
std::string ownGuiDomain();

// A job from a launchd property list (XML or binary): Label, ProgramArguments (else Program),
// RunAtLoad, KeepAlive (a boolean; a dictionary counts as true).
std::expected<LaunchdJob, std::string> jobFromPlist(const std::filesystem::path& plist);

// Loads the job described at `plist` into `domain` (`held`: loaded but never run) and makes sure
// the root's supervisor runs. Errors as launchctl reports them: 125 for a domain other than the
// caller's own gui domain, 5 for a description that cannot be read or a job already loaded.
std::expected<void, LaunchdError> bootstrapJob(const std::filesystem::path& root, const std::string& domain,
                                               const std::filesystem::path& plist, bool held = false);
// Removes the job and ends its process (see stopJobProcess). 3 when it is not loaded.
std::expected<void, LaunchdError> bootoutJob(const std::filesystem::path& root, const ServiceTarget& target);

// The supervisor settings of a root (launchd/settings.json): how long a KeepAlive job that ended
// waits before it is started again.
struct LaunchdSettings {
  std::chrono::milliseconds throttle{1000};
};
LaunchdSettings loadLaunchdSettings(const std::filesystem::path& root);
std::expected<void, std::string> saveLaunchdSettings(const std::filesystem::path& root, const LaunchdSettings& s);

// Starts the root's supervisor (the root's bin/launchctl with --supervise, in a session of its
// own) unless one runs already. The supervisor starts requested and RunAtLoad jobs, restarts
// KeepAlive jobs, and exits once the root has no job left (or the root is gone).
void ensureSupervisor(const std::filesystem::path& root);
// Whether the root's supervisor runs (it holds launchd/supervisor.lock). Creates nothing.
bool supervisorRunning(const std::filesystem::path& root);
// The supervisor's loop; returns its exit status. `tick` is how often it looks at the jobs.
int runSupervisor(const std::filesystem::path& root, std::chrono::milliseconds tick);

// Ends a job's process as launchd does: SIGTERM, then SIGKILL when it has not ended after
// `exitTimeout`. Does nothing unless the recorded process still runs as recorded. True when the
// process has ended (or was already gone).
bool stopJobProcess(const JobProcess& process, std::chrono::milliseconds exitTimeout);

}  // namespace macsim
