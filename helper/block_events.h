// BlockEvents: what the helper has blocked. Counts each force-terminated application launch once
// (per bundle identifier) and each visit redirected to the block page once (per site), keeps them
// in BlockStats.json beside the block configuration, and remembers per browser tab the redirect
// last sent so that a tab is neither redirected again within 5 s nor counted twice for one visit.
//
// BlockStats.json: {"updatedAtMs": wall ms, "apps": {id: count}, "domains": {site: count}},
// pretty-printed, replaced atomically on every counted event; counters only grow.
//
// One instance per helper, owned by the enforcer. Main thread only.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "helper/environment.h"
#include "helper/process_identity.h"

namespace helper {

// The last redirect sent to one tab; times in seconds of the monotonic clock.
struct PendingRedirect {
  std::string site;
  double sentAt = 0;
  double seenAt = 0;
};

class BlockEvents {
 public:
  // Reloads the counters from `path` (missing, unreadable or malformed: they start empty; a map
  // whose values are not all whole numbers starts empty on its own). Nothing is written here.
  BlockEvents(std::filesystem::path path, const Environment& env);

  // Forgets counted launches that no longer run, so a later launch reusing a process id counts.
  void retainRunningProcesses(const std::vector<BlockedProcess>& running);
  // Counts a force-termination the system accepted, once per launch.
  void recordTermination(const BlockedProcess& process, bool succeeded);
  // One look at a tab: `host` as the tab shows it, `blocked` whether it must not be shown, `now`
  // in monotonic seconds, `redirect` sends the tab to the block page and says whether it did.
  // Returns whether a redirect was sent now.
  bool enforceWeb(const BrowserTabID& tab, std::string_view host, bool blocked, double now,
                  const std::function<bool()>& redirect);
  // Forgets the tab's pending redirect (its URL has no host).
  void clearWeb(const BrowserTabID& tab);
  // Forgets every pending redirect (nothing is blocked on the web).
  void resetWeb();
  // Writes BlockStats.json; a failure is logged and the counters are kept for the next write.
  void write();

  const std::filesystem::path& path() const { return path_; }
  const std::map<std::string, std::int64_t>& apps() const { return apps_; }
  const std::map<std::string, std::int64_t>& domains() const { return domains_; }
  const std::unordered_map<std::int32_t, BlockedProcess>& countedProcesses() const { return countedProcesses_; }
  const std::unordered_map<BrowserTabID, PendingRedirect>& pending() const { return pending_; }

  static constexpr double kRedirectRetrySeconds = 5;
  static constexpr double kPendingLifetimeSeconds = 600;

 private:
  std::filesystem::path path_;
  const Environment& env_;
  std::map<std::string, std::int64_t> apps_;
  std::map<std::string, std::int64_t> domains_;
  std::unordered_map<std::int32_t, BlockedProcess> countedProcesses_;
  std::unordered_map<BrowserTabID, PendingRedirect> pending_;
  double redirectRetrySeconds_ = kRedirectRetrySeconds;
};

}  // namespace helper
