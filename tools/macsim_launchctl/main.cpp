// launchctl of the simulated Mac. Every call is appended to <root>/launchd/calls.log (one JSON
// object per line) before it acts, so tests can see what a program asked of launchd even when the
// call ends the caller. Jobs live in <root>/launchd/jobs/ (platform/macsim/launchd.h).
//
// Subcommands are rows of one table; each takes the arguments after its name and returns the exit
// status. Only the caller's own gui domain can be bootstrapped; jobs are run by one supervisor
// per root (launchctl --supervise, started by the first bootstrap, gone with the last job).
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/json.h"
#include "platform/mac_root.h"
#include "platform/macsim/file_util.h"
#include "platform/macsim/launchd.h"
#include "platform/macsim/layout.h"

namespace {

namespace fs = std::filesystem;

constexpr int kUsage = 64;  // a call this launchctl does not understand

struct Context {
  fs::path root;
  macsim::LaunchdJobs jobs;
};

using Args = std::vector<std::string>;

void err(const std::string& text) { std::fprintf(stderr, "%s\n", text.c_str()); }

int fail(const macsim::LaunchdError& e) {
  err(e.text);
  return e.status;
}

std::optional<macsim::ServiceTarget> targetArg(const std::string& text) {
  auto target = macsim::parseServiceTarget(text);
  if (!target) {
    err("Unrecognized target specifier: " + text);
    return std::nullopt;
  }
  return *target;
}

int noService(const macsim::ServiceTarget& t) {
  const auto slash = t.domain.find('/');
  const std::string who = slash == std::string::npos ? t.domain : t.domain.substr(0, slash) + ": " + t.domain.substr(slash + 1);
  err("Could not find service \"" + t.label + "\" in domain for user " + who);
  return macsim::kLaunchdNoService;
}

// bootout <service-target>: removes the job and ends its process the way launchd does.
int bootout(Context& ctx, const Args& args) {
  if (args.size() != 1) {
    err("Usage: launchctl bootout <service-target>");
    return kUsage;
  }
  auto target = targetArg(args[0]);
  if (!target) return kUsage;
  if (auto done = macsim::bootoutJob(ctx.root, *target); !done) return fail(done.error());
  return 0;
}

// bootstrap <domain-target> <plist>: loads the job; RunAtLoad and KeepAlive jobs start at once.
int bootstrap(Context& ctx, const Args& args) {
  if (args.size() != 2) {
    err("Usage: launchctl bootstrap <domain-target> <path>");
    return kUsage;
  }
  auto domain = macsim::parseDomainTarget(args[0]);
  if (!domain) {
    err("Unrecognized target specifier: " + args[0]);
    return kUsage;
  }
  if (auto done = macsim::bootstrapJob(ctx.root, *domain, args[1]); !done) return fail(done.error());
  return 0;
}

// enable <service-target>: clears a disabled mark; this launchd keeps none.
int enable(Context&, const Args& args) {
  if (args.size() != 1) {
    err("Usage: launchctl enable <service-target>");
    return kUsage;
  }
  return targetArg(args[0]) ? 0 : kUsage;
}

std::optional<macsim::LaunchdJob> loadJob(Context& ctx, const macsim::ServiceTarget& target) {
  auto lock = ctx.jobs.lock();
  if (!lock) return std::nullopt;
  auto job = ctx.jobs.load(target);
  if (!job || !*job) return std::nullopt;
  return **job;
}

// kickstart [-k] <service-target>: starts the job unless it runs (-k: ends it first); waits until
// the supervisor has started it, as launchd answers once the process is spawned.
int kickstart(Context& ctx, const Args& args) {
  bool kill = false;
  Args rest;
  for (const auto& a : args) {
    if (a == "-k") kill = true;
    else if (a == "-p") continue;
    else rest.push_back(a);
  }
  if (rest.size() != 1) {
    err("Usage: launchctl kickstart [-k] <service-target>");
    return kUsage;
  }
  auto target = targetArg(rest[0]);
  if (!target) return kUsage;
  std::optional<macsim::JobProcess> toStop;
  {
    auto lock = ctx.jobs.lock();
    if (!lock) return fail({macsim::kLaunchdIoError, "Kickstart failed: " + lock.error()});
    auto loaded = ctx.jobs.load(*target);
    if (!loaded || !*loaded) return noService(*target);
    auto job = std::move(**loaded);
    if (job.held) return 0;  // launchd has it but will not run it
    if (job.process && !kill) return 0;
    if (job.process) toStop = job.process;
    job.startRequested = true;
    if (auto saved = ctx.jobs.save(target->domain, job); !saved)
      return fail({macsim::kLaunchdIoError, "Kickstart failed: " + saved.error()});
  }
  if (toStop) (void)macsim::stopJobProcess(*toStop, std::chrono::seconds(20));
  macsim::ensureSupervisor(ctx.root);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < until) {
    auto job = loadJob(ctx, *target);
    if (!job || !job->startRequested) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return 0;
}

// print <service-target>: a description block like launchd's, with "pid = N" while it runs.
int print(Context& ctx, const Args& args) {
  if (args.size() != 1) {
    err("Usage: launchctl print <service-target>");
    return kUsage;
  }
  auto target = targetArg(args[0]);
  if (!target) return kUsage;
  auto job = loadJob(ctx, *target);
  if (!job) return noService(*target);
  std::string out = target->text() + " = {\n";
  out += "\tactive count = " + std::string(job->process ? "1" : "0") + "\n";
  if (!job->plist.empty()) out += "\tpath = " + job->plist + "\n";
  out += "\ttype = LaunchAgent\n";
  out += "\tstate = " + std::string(job->process ? "running" : "not running") + "\n\n";
  if (!job->programArguments.empty()) {
    out += "\tprogram = " + job->programArguments[0] + "\n";
    out += "\targuments = {\n";
    for (const auto& a : job->programArguments) out += "\t\t" + a + "\n";
    out += "\t}\n\n";
  }
  out += "\truns = " + std::to_string(job->runs) + "\n";
  if (job->process) out += "\tpid = " + std::to_string(job->process->pid) + "\n";
  out += "\tkeepalive = " + std::string(job->keepAlive ? "true" : "false") + "\n";
  out += "}\n";
  std::fputs(out.c_str(), stdout);
  return 0;
}

const std::vector<std::pair<std::string_view, std::function<int(Context&, const Args&)>>>& subcommands() {
  static const std::vector<std::pair<std::string_view, std::function<int(Context&, const Args&)>>> table = {
      {"bootout", bootout}, {"bootstrap", bootstrap}, {"enable", enable}, {"kickstart", kickstart}, {"print", print},
  };
  return table;
}

void logCall(const fs::path& root, const Args& all) {
  json::Value entry = json::Value::object();
  entry["arguments"] = all;
  // The log is for observers; failing to write it must not change what launchd does.
  (void)macsim::appendLine(macsim::launchctlCallLog(root), json::dump_compact(entry));
}

}  // namespace

int main(int argc, char** argv) {
  Args all(argv + 1, argv + argc);
  const fs::path root = platform::macRoot();
  // The root's supervisor (started by the first bootstrap): not a launchctl call, not logged.
  if (all.size() == 1 && all[0] == "--supervise") return macsim::runSupervisor(root, std::chrono::milliseconds(20));
  logCall(root, all);
  if (all.empty()) {
    err("Usage: launchctl <subcommand> ...");
    return kUsage;
  }
  Context ctx{root, macsim::LaunchdJobs(root)};
  for (const auto& [name, run] : subcommands())
    if (all[0] == name) return run(ctx, Args(all.begin() + 1, all.end()));
  err("Unrecognized subcommand: " + all[0]);
  return kUsage;
}
