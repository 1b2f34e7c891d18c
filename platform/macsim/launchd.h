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

// Ends a job's process as launchd does: SIGTERM, then SIGKILL when it has not ended after
// `exitTimeout`. Does nothing unless the recorded process still runs as recorded. True when the
// process has ended (or was already gone).
bool stopJobProcess(const JobProcess& process, std::chrono::milliseconds exitTimeout);

}  // namespace macsim
