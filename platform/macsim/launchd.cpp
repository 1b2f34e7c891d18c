/*
 * Keeps the simulated launchd's jobs as JSON records on disk and ends the processes they name. A
 * target string is split by parseServiceTarget, jobFile maps its domain and label to a path, and
 * load and save convert between file and LaunchdJob through parseJob and serializeJob. load, save,
 * remove and list take no lock themselves: a caller holds the result of lock() from its load to
 * the matching save or remove, or a concurrent change is lost. observeProcess captures the pid and
 * start time that stopJobProcess later checks before it sends a signal.
 */
#include "platform/macsim/launchd.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>

#include "platform/json.h"
#include "platform/macsim/layout.h"
#include "platform/macsim/pidfd.h"
#include "platform/macsim/process_table.h"

namespace macsim {
namespace {

// Ten digits leave room for the largest 32-bit number, 4294967295. The text is only checked, never
// converted, so leading zeros stay as written.
bool isDecimal(std::string_view s) {
  if (s.empty() || s.size() > 10) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Whether the recorded process still runs; the pidfd must be open on it already. Its pid and start
// time name it: its executable path is not compared, since an update that exchanges the bundle
// under a running job moves the file, and launchd keeps tracking the job's process.
bool stillRecorded(const JobProcess& p, int fd) {
  // The order closes the gap left by pid reuse. The start time shows that the pid still belongs to
  // the recorded process, and the descriptor, opened earlier, then shows that the process it
  // refers to has not ended. Had the pid passed to another process before the open, the start
  // times would differ.
  auto entry = readProcEntry(p.pid);
  if (!entry || entry->startTicks != p.startTicks) return false;
  return !pidfd::waitExited(fd, 0);
}

}  // namespace

// Accepts "system", or "gui/" or "user/" followed by digits, and returns the text unchanged.
// "gui/501" passes; "gui/" and "gui/501/x" do not. The result serves as a folder path below the
// jobs folder, so the check also limits where job files can lie.
std::expected<std::string, std::string> parseDomainTarget(std::string_view text) {
  if (text == "system") return std::string(text);
  for (std::string_view kind : {"gui/", "user/"})
    if (text.starts_with(kind) && isDecimal(text.substr(kind.size()))) return std::string(text);
  return std::unexpected("not a domain target: " + std::string(text));
}

std::expected<ServiceTarget, std::string> parseServiceTarget(std::string_view text) {
  // Splits at the last slash because the domain may hold one itself: "gui/501/in.example.helper"
  // gives "gui/501" and "in.example.helper", and "system/in.example.helper" gives "system".
  const auto slash = text.rfind('/');
  if (slash == std::string_view::npos) return std::unexpected("not a service target: " + std::string(text));
  auto domain = parseDomainTarget(text.substr(0, slash));
  const auto label = text.substr(slash + 1);
  if (!domain || !isSafeBundleId(label)) return std::unexpected("not a service target: " + std::string(text));
  return ServiceTarget{*domain, std::string(label)};
}

// Takes the start time along with the pid, since a pid alone can later name another process. None
// means there was no entry to read, for instance because a just started process has already ended.
std::optional<JobProcess> observeProcess(pid_t pid) {
  auto entry = readProcEntry(pid);
  if (!entry) return std::nullopt;
  return JobProcess{entry->pid, entry->startTicks, entry->executable.string()};
}

// Strict counterpart of serializeJob: a wrong type, an unknown key or a number out of range
// rejects the whole record. label, programArguments, exitTimeout and process must be present; the
// other keys keep the defaults of LaunchdJob when absent.
std::expected<LaunchdJob, std::string> parseJob(const std::string& text) {
  auto doc = json::parse_strict(text);
  if (!doc) return std::unexpected(doc.error());
  if (!doc->is_object()) return std::unexpected("job is not an object");
  // A key added to serializeJob must be added here as well, or each record written with it is
  // refused on the next load.
  for (const auto& [key, value] : doc->items())
    if (key != "label" && key != "programArguments" && key != "process" && key != "exitTimeout" && key != "plist" &&
        key != "runAtLoad" && key != "keepAlive" && key != "held" && key != "startRequested" && key != "lastExitMs" &&
        key != "runs")
      return std::unexpected("unknown key \"" + key + "\"");
  LaunchdJob job;
  auto label = json::field::get_string(*doc, "label");
  if (!label) return std::unexpected(label.error());
  if (!isSafeBundleId(*label)) return std::unexpected("not a job label: " + *label);
  job.label = *label;
  auto args = json::field::get_array(*doc, "programArguments");
  if (!args) return std::unexpected(args.error());
  for (const auto& a : **args) {
    if (!a.is_string()) return std::unexpected("programArguments holds a non-string");
    job.programArguments.push_back(a.get<std::string>());
  }
  auto timeout = json::field::get_u64(*doc, "exitTimeout");
  if (!timeout) return std::unexpected(timeout.error());
  // An hour at most. As milliseconds that is 3600000, which fits the int that stopJobProcess
  // passes to waitExited.
  if (*timeout > 3600) return std::unexpected("exitTimeout out of range");
  job.exitTimeoutSeconds = static_cast<std::uint32_t>(*timeout);
  // Keys of a job loaded from a description; a job recorded around a running process has none.
  if (doc->contains("plist")) {
    auto plist = json::field::get_string(*doc, "plist");
    if (!plist) return std::unexpected(plist.error());
    job.plist = *plist;
  }
  // Pairs each key with the address of its field, so that one loop checks and fills all four
  // flags.
  for (auto [key, flag] : {std::pair{"runAtLoad", &job.runAtLoad}, std::pair{"keepAlive", &job.keepAlive},
                           std::pair{"held", &job.held}, std::pair{"startRequested", &job.startRequested}}) {
    if (!doc->contains(key)) continue;
    if (!doc->at(key).is_boolean()) return std::unexpected(std::string(key) + " is not a boolean");
    *flag = doc->at(key).get<bool>();
  }
  if (doc->contains("lastExitMs")) {
    auto v = json::field::get_u64(*doc, "lastExitMs");
    if (!v) return std::unexpected(v.error());
    job.lastExitMs = *v;
  }
  if (doc->contains("runs")) {
    auto v = json::field::get_u64(*doc, "runs");
    if (!v) return std::unexpected(v.error());
    // The counter is 32 bits wide; a larger number would be cut by the cast below instead of being
    // reported.
    if (*v > 0xffffffffULL) return std::unexpected("runs out of range");
    job.runs = static_cast<std::uint32_t>(*v);
  }
  // The key must exist even when nothing runs, with null as its value, so a record that lacks it
  // is told apart from an idle job.
  if (!doc->contains("process")) return std::unexpected("missing key \"process\"");
  const auto& p = doc->at("process");
  if (!p.is_null()) {
    if (!p.is_object()) return std::unexpected("process is not an object");
    auto pid = json::field::get_i64(p, "pid");
    auto start = json::field::get_u64(p, "startTicks");
    auto exe = json::field::get_string(p, "executable");
    if (!pid) return std::unexpected(pid.error());
    if (!start) return std::unexpected(start.error());
    if (!exe) return std::unexpected(exe.error());
    // Zero and negative pids are refused because they name no single process; the upper bound is
    // the largest value of a signed 32-bit pid.
    if (*pid <= 0 || *pid > 0x7fffffff) return std::unexpected("process pid out of range");
    job.process = JobProcess{static_cast<pid_t>(*pid), *start, *exe};
  }
  return job;
}

// Keys are written in the order of assignment, so equal jobs give equal text.
std::string serializeJob(const LaunchdJob& job) {
  json::Ordered doc = json::Ordered::object();
  doc["label"] = job.label;
  doc["programArguments"] = job.programArguments;
  doc["exitTimeout"] = job.exitTimeoutSeconds;
  if (job.process) {
    json::Ordered p = json::Ordered::object();
    p["pid"] = job.process->pid;
    p["startTicks"] = job.process->startTicks;
    p["executable"] = job.process->executable;
    doc["process"] = std::move(p);
  } else {
    doc["process"] = nullptr;
  }
  // Jobs recorded around a running process have no description path. For them the flags,
  // lastExitMs and runs are not stored and come back as defaults after a load.
  if (!job.plist.empty()) {
    doc["plist"] = job.plist;
    doc["runAtLoad"] = job.runAtLoad;
    doc["keepAlive"] = job.keepAlive;
    doc["held"] = job.held;
    doc["startRequested"] = job.startRequested;
    doc["lastExitMs"] = job.lastExitMs;
    doc["runs"] = job.runs;
  }
  return json::dump_pretty(doc) + "\n";
}

LaunchdJobs::LaunchdJobs(std::filesystem::path root) : root_(std::move(root)) {}

// The domain's slash makes a folder level: "gui/501" and "in.example.helper" lead to
// jobs/gui/501/in.example.helper.json below the launchd folder.
std::filesystem::path LaunchdJobs::jobFile(const std::string& domain, const std::string& label) const {
  return launchdDir(root_) / "jobs" / domain / (label + ".json");
}

// One lock covers all domains of a root. It lasts as long as the returned FileLock, so the caller
// has to keep that object for the whole read-modify-write.
std::expected<FileLock, std::string> LaunchdJobs::lock() const { return FileLock::acquire(launchdDir(root_) / ".lock"); }

// Has three outcomes: an error for a file that cannot be read or parsed, an empty optional for a
// job that is not loaded, and otherwise the job.
std::expected<std::optional<LaunchdJob>, std::string> LaunchdJobs::load(const ServiceTarget& target) const {
  const auto path = jobFile(target.domain, target.label);
  auto bytes = readFileIfExists(path, 1u << 20);
  if (!bytes) return std::unexpected(bytes.error());
  if (!*bytes) return std::optional<LaunchdJob>{};
  auto job = parseJob(**bytes);
  if (!job) return std::unexpected(path.string() + ": " + job.error());
  // The label is stored in the name and in the content. A copied or renamed file would otherwise
  // answer for one job and be saved back under another.
  if (job->label != target.label) return std::unexpected(path.string() + ": label does not match the file name");
  return std::optional<LaunchdJob>(std::move(*job));
}

// The domain comes separately because a LaunchdJob does not record its own. Both parts are checked
// before they become a path, and an existing record of the same label is replaced.
std::expected<void, std::string> LaunchdJobs::save(const std::string& domain, const LaunchdJob& job) const {
  if (!parseDomainTarget(domain) || !isSafeBundleId(job.label))
    return std::unexpected("not a service target: " + domain + "/" + job.label);
  return writeFileAtomic(jobFile(domain, job.label), serializeJob(job));
}

// Removing a job that has no file succeeds, since std::filesystem::remove reports an error only
// for a real failure. Callers that must report an unloaded job call load first.
std::expected<void, std::string> LaunchdJobs::remove(const ServiceTarget& target) const {
  std::error_code ec;
  std::filesystem::remove(jobFile(target.domain, target.label), ec);
  if (ec) return std::unexpected("cannot remove job " + target.text() + ": " + ec.message());
  return {};
}

std::expected<std::vector<LaunchdJob>, std::string> LaunchdJobs::list(const std::string& domain) const {
  std::vector<LaunchdJob> out;
  const auto dir = launchdDir(root_) / "jobs" / domain;
  std::error_code ec;
  // A domain that never had a job has no folder, which is an empty list and not an error.
  if (!std::filesystem::exists(dir, ec)) return out;
  // Names are collected and sorted first because a directory is read in no fixed order. Cutting
  // five characters removes ".json".
  std::vector<std::string> labels;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    const auto name = e.path().filename().string();
    if (name.ends_with(".json")) labels.push_back(name.substr(0, name.size() - 5));
  }
  if (ec) return std::unexpected("cannot list " + dir.string() + ": " + ec.message());
  std::sort(labels.begin(), labels.end());
  for (const auto& label : labels) {
    if (!isSafeBundleId(label)) continue;
    // One record that cannot be loaded fails the whole list, while a job whose file vanished after
    // the names were read is left out.
    auto job = load(ServiceTarget{domain, label});
    if (!job) return std::unexpected(job.error());
    if (*job) out.push_back(std::move(**job));
  }
  return out;
}

// Opens the descriptor before checking the identity and signals through it, so a pid reused in the
// meantime cannot receive the signal. A process that no longer matches the record counts as ended
// and is left alone.
bool stopJobProcess(const JobProcess& process, std::chrono::milliseconds exitTimeout) {
  const int fd = pidfd::open(process.pid);
  if (fd < 0) return true;  // no such process: already gone
  bool ended = true;
  if (stillRecorded(process, fd)) {
    ended = false;
    if (pidfd::sendSignal(fd, SIGTERM) == 0) ended = pidfd::waitExited(fd, static_cast<int>(exitTimeout.count()));
    // Reached when SIGTERM could not be sent or the wait ran out. The kill gets five seconds of
    // its own, so a job with the default 20 second timeout can hold the caller for about 25.
    if (!ended && pidfd::sendSignal(fd, SIGKILL) == 0) ended = pidfd::waitExited(fd, 5000);
  }
  ::close(fd);
  return ended;
}

}  // namespace macsim
