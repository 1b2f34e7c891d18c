// launchctl of the simulated Mac. Every call is appended to <root>/launchd/calls.log (one JSON
// object per line) before it acts, so tests can see what a program asked of launchd even when the
// call ends the caller. Jobs live in <root>/launchd/jobs/ (platform/macsim/launchd.h).
//
// Subcommands are rows of one table; each takes the arguments after its name and returns the exit
// status.
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.h"
#include "platform/mac_root.h"
#include "platform/macsim/file_util.h"
#include "platform/macsim/launchd.h"
#include "platform/macsim/layout.h"

namespace {

namespace fs = std::filesystem;

constexpr int kUsage = 64;     // a call this launchctl does not understand
constexpr int kNoSuchJob = 3;  // launchd's "No such process"
constexpr int kIoError = 5;

struct Context {
  fs::path root;
  macsim::LaunchdJobs jobs;
};

using Args = std::vector<std::string>;

void err(const std::string& text) { std::fprintf(stderr, "%s\n", text.c_str()); }

// bootout <service-target>: removes the job and ends its process the way launchd does.
int bootout(Context& ctx, const Args& args) {
  if (args.size() != 1) {
    err("Usage: launchctl bootout <service-target>");
    return kUsage;
  }
  auto target = macsim::parseServiceTarget(args[0]);
  if (!target) {
    err("Unrecognized target specifier: " + args[0]);
    return kUsage;
  }
  std::optional<macsim::LaunchdJob> job;
  {
    auto lock = ctx.jobs.lock();
    if (!lock) {
      err("Boot-out failed: " + lock.error());
      return kIoError;
    }
    auto loaded = ctx.jobs.load(*target);
    if (!loaded) {
      err("Boot-out failed: " + loaded.error());
      return kIoError;
    }
    if (!*loaded) {
      err("Boot-out failed: 3: No such process");
      return kNoSuchJob;
    }
    job = std::move(*loaded);
    if (auto removed = ctx.jobs.remove(*target); !removed) {
      err("Boot-out failed: " + removed.error());
      return kIoError;
    }
  }
  // The job is gone from launchd before its process is asked to end, as with the real service: the
  // process may be the caller itself.
  if (job->process &&
      !macsim::stopJobProcess(*job->process, std::chrono::seconds(job->exitTimeoutSeconds))) {
    err("Boot-out failed: 5: Input/output error");
    return kIoError;
  }
  return 0;
}

const std::vector<std::pair<std::string_view, std::function<int(Context&, const Args&)>>>& subcommands() {
  static const std::vector<std::pair<std::string_view, std::function<int(Context&, const Args&)>>> table = {
      {"bootout", bootout},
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
