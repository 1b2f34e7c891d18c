#include "helper/enforcer.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <filesystem>

#include "helper/command_line.h"
#include "helper/files.h"
#include "helper/url_components.h"
#include "platform/automation_permission.h"

namespace helper {

namespace fs = std::filesystem;

namespace {

std::string asciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Whether something is at `path`. Only "no such file" counts as absent: a folder that cannot be
// searched must not end a projection that is in force.
// Whatever stands at the path counts, a dangling link too: only a removed file ends the projection.
bool fileExists(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return true;
  return errno != ENOENT && errno != ENOTDIR;
}

}  // namespace

const std::map<std::string, SupportedBrowser, std::less<>>& supportedBrowsers() {
  static const std::map<std::string, SupportedBrowser, std::less<>> table{
      {"com.apple.Safari", {"Safari", false}},
      {"com.google.Chrome", {"Google Chrome", true}},
      {"company.thebrowser.Browser", {"Arc", true}},
      {"com.microsoft.edgemac", {"Microsoft Edge", true}},
      {"com.brave.Browser", {"Brave Browser", true}},
      {"com.operasoftware.Opera", {"Opera", true}},
  };
  return table;
}

std::string automationStatus(std::string_view bundleID, platform::AutomationPermission* automation) {
  if (!automation) return "unknown";
  switch (automation->determinePermission(bundleID)) {
    case platform::automation_status::granted: return "granted";
    case platform::automation_status::wouldRequireConsent: return "undetermined";
    case platform::automation_status::notPermitted: return "denied";
    case platform::automation_status::targetNotRunning: return "not-running";
    default: return "unknown";
  }
}

bool hostIn(const StringList& list, std::string_view host) {
  for (const auto& entry : list) {
    if (host == entry) return true;
    if (host.size() > entry.size() && host.ends_with(entry) && host[host.size() - entry.size() - 1] == '.')
      return true;
  }
  return false;
}

bool ownersAreValid(const std::vector<OwnerProjection>& owners) {
  std::set<std::string> ids;
  for (const auto& owner : owners) {
    if (owner.instanceId.empty() || !ids.insert(owner.instanceId).second) return false;
    if (!std::isfinite(owner.endsAtMs)) return false;
    if (owner.mode != "blocklist" && owner.mode != "allowlist") return false;
    double resume = owner.resumeAtMs.value_or(0);
    // -0.0 >= 0 holds, so a negative zero passes.
    if (!std::isfinite(resume) || !(resume >= 0) || resume > owner.endsAtMs) return false;
  }
  return true;
}

Enforcer::Enforcer(const std::filesystem::path& configPath, SealStore& seals, ScheduleStore& schedules,
                   const Environment& env)
    : env_(env),
      configPath_(configPath),
      seals_(seals),
      schedules_(schedules),
      studyRoom_(configPath, env),
      events_(supportDirOf(configPath) / "BlockStats.json", env),
      automationFile_(supportDirOf(configPath) / "AutomationStatus.json"),
      probePath_(supportDirOf(configPath) / exchange::kAutomationProbe.name),
      configFile_(configPath, exchange::kBlockConfig.maxBytes),
      blockPage_(env.blockPageURL()) {
  reload(env_.wallMs());
}

// ---- projection ----

bool Enforcer::accepts(const BlockConfig& config) const {
  if (!config.protocolVersion || *config.protocolVersion == 1) return true;
  if (*config.protocolVersion != 2) return false;
  if (!config.owners || !config.epoch || !config.generation) return false;
  if (!ownersAreValid(*config.owners)) return false;
  // Stale: an older generation of the epoch in force. An equal one is taken again.
  const auto& last = lastValidProjection_;
  if (last && last->epoch && *last->epoch == *config.epoch && last->generation &&
      *config.generation < *last->generation)
    return false;
  return true;
}

void Enforcer::computeProjection(double now) {
  mode_ = "blocklist";
  blockedApps_.clear();
  blockedDomains_.clear();
  if (!lastValidProjection_) return;
  const BlockConfig& config = *lastValidProjection_;
  if (config.protocolVersion == 2) {
    bool allowlist = false;
    std::set<std::string> seen;
    for (const auto& owner : *config.owners) {
      if (!(owner.endsAtMs > now) || !(now >= owner.resumeAtMs.value_or(0))) continue;
      if (owner.mode == "allowlist") allowlist = true;
      blockedApps_.insert(owner.apps.begin(), owner.apps.end());
      for (const auto& d : owner.domains) {
        std::string lower = asciiLower(d);
        if (seen.insert(lower).second) blockedDomains_.push_back(std::move(lower));
      }
    }
    mode_ = allowlist ? "allowlist" : "blocklist";
    return;
  }
  if (config.endsAtMs && now >= *config.endsAtMs) return;
  mode_ = config.mode;
  blockedApps_.insert(config.apps.begin(), config.apps.end());
  for (const auto& d : config.domains) blockedDomains_.push_back(asciiLower(d));
}

void Enforcer::reload(double now) {
  projectionAppsVerified_ = false;
  projectionWebVerified_ = false;
  appliedProjection_.reset();
  enforcedStudyRoomPolicyId_.reset();
  studyRoomAppsVerified_ = false;
  studyRoomWebVerified_ = false;

  ReleaseState release = seals_.appReleaseState();
  double wallNow = env_.wallMs();
  double monoNow = env_.continuousMs();
  bool enabled = !seals_.sealsDisabled();
  studyRoom_.tick(wallNow, monoNow, release.ids, release.policies, enabled);

  bool exists = fileExists(configPath_);
  // An unchanged file decodes to the same configuration, accepted or refused as before.
  const auto& decoded = configFile_.get([](const std::expected<std::string, ReadError>& text) {
    std::optional<BlockConfig> config;
    if (text)
      if (auto c = decodeDocument<BlockConfig>(*text)) config = std::move(*c);
    return config;
  });
  if (decoded && accepts(*decoded)) lastValidProjection_ = *decoded;
  // The desktop program removes the file when it stops blocking; an unreadable file, by contrast,
  // keeps the last accepted configuration in force.
  if (!exists) lastValidProjection_.reset();
  computeProjection(now);
}

bool Enforcer::isAppBlocked(std::string_view bundleID) {
  if (env_.isKelvaneBundle(bundleID)) return false;
  if (studyRoom_.blocksApp(bundleID, env_.wallMs(), env_.continuousMs())) return true;
  // Asked for every running application at every tick: one copy of the identifier serves the
  // three lookups.
  const std::string id(bundleID);
  if (seals_.sealApps().contains(id)) return true;
  if (schedules_.apps().contains(id)) return true;
  // In allowlist mode the projection blocks no application.
  if (mode_ != "blocklist") return false;
  return blockedApps_.contains(id);
}

// ---- applications ----

std::vector<platform::RunningApplicationRef> Enforcer::liveApplications() {
  std::vector<platform::RunningApplicationRef> out;
  auto* workspace = env_.platform().workspace;
  if (!workspace) return out;
  for (auto& app : workspace->runningApplications())
    if (app && !app->isTerminated()) out.push_back(std::move(app));
  return out;
}

void Enforcer::enforceApp(const platform::RunningApplicationRef& app) {
  if (!app) return;
  auto id = app->bundleIdentifier();
  if (id && isAppBlocked(*id)) terminateBlockedApp(app);
}

void Enforcer::terminateBlockedApp(const platform::RunningApplicationRef& app) {
  if (!app || app->isTerminated()) return;
  auto id = app->bundleIdentifier();
  if (!id || env_.isKelvaneBundle(*id)) return;

  double wallNow = env_.wallMs();
  double monoNow = env_.continuousMs();
  std::optional<StudyRoomPolicy> roomPolicy;
  if (studyRoom_.blocksApp(*id, wallNow, monoNow)) roomPolicy = studyRoom_.reportingPolicy(wallNow, monoNow);

  BlockedProcess process = BlockedProcess::of(*app);
  env_.log("force-terminating " + *id);
  bool accepted = app->forceTerminate();
  events_.recordTermination(process, accepted);
  if (!accepted || !roomPolicy) return;

  if (auto it = pendingRoomTerminations_.find(process.pid);
      it != pendingRoomTerminations_.end() && it->second.process.sameLaunch(process))
    return;
  if (pendingRoomTerminations_.size() >= kPendingRoomTerminationLimit) {
    auto oldest = std::min_element(pendingRoomTerminations_.begin(), pendingRoomTerminations_.end(),
                                   [](const auto& a, const auto& b) {
                                     return a.second.requestedAtMs < b.second.requestedAtMs;
                                   });
    pendingRoomTerminations_.erase(oldest);
  }
  pendingRoomTerminations_.insert_or_assign(process.pid,
                                            PendingRoomTermination{app, process, *roomPolicy, wallNow});
}

void Enforcer::confirmRoomTerminations() {
  double wallNow = env_.wallMs();
  double monoNow = env_.continuousMs();
  auto reporting = studyRoom_.reportingPolicy(wallNow, monoNow);
  for (auto it = pendingRoomTerminations_.begin(); it != pendingRoomTerminations_.end();) {
    const PendingRoomTermination& entry = it->second;
    bool inWindow = wallNow >= entry.requestedAtMs && wallNow - entry.requestedAtMs < kRoomTerminationWindowMs;
    if (!inWindow || !reporting || !(*reporting == entry.policy)) {
      it = pendingRoomTerminations_.erase(it);
      continue;
    }
    if (!entry.app->isTerminated()) {
      ++it;
      continue;
    }
    studyRoom_.confirmTermination(entry.process, entry.policy, wallNow, monoNow);
    it = pendingRoomTerminations_.erase(it);
  }
}

void Enforcer::sweepApps() {
  confirmRoomTerminations();

  auto running = liveApplications();
  // Only the launches already counted are kept: the identities of the others are not needed.
  std::vector<BlockedProcess> processes;
  const auto& counted = events_.countedProcesses();
  for (const auto& app : running)
    if (counted.contains(static_cast<std::int32_t>(app->processIdentifier())))
      processes.push_back(BlockedProcess::of(*app));
  events_.retainRunningProcesses(processes);

  auto active = studyRoom_.activePolicy(env_.wallMs(), env_.continuousMs());
  bool somethingBlocksApps = (active && !active->apps.empty()) || !seals_.sealApps().empty() ||
                             !schedules_.apps().empty() || (mode_ == "blocklist" && !blockedApps_.empty());
  if (somethingBlocksApps) {
    for (const auto& app : running) {
      auto id = app->bundleIdentifier();
      if (id && isAppBlocked(*id)) terminateBlockedApp(app);
    }
  }

  // Verification on fresh lists. A termination just requested usually has not taken effect yet,
  // so the projection is then acknowledged on a later tick. The mode is not consulted: in
  // allowlist mode too, a running application of the projection holds the acknowledgement back.
  // One fresh list serves both checks: listing the running applications is the costly part.
  projectionAppsVerified_ = true;
  std::vector<std::string> runningIds;
  for (const auto& app : liveApplications()) {
    auto id = app->bundleIdentifier();
    if (!id) continue;
    if (!env_.isKelvaneBundle(*id) && blockedApps_.contains(*id)) projectionAppsVerified_ = false;
    runningIds.push_back(std::move(*id));
  }
  studyRoomAppsVerified_ = StudyRoomStore::appsAreClear(active, runningIds);
}

// ---- acknowledgements ----

void Enforcer::acknowledgeStudyRoomEnforcement() {
  auto active = studyRoom_.activePolicy(env_.wallMs(), env_.continuousMs());
  if (studyRoomAppsVerified_ && active && (active->domains.empty() || studyRoomWebVerified_))
    enforcedStudyRoomPolicyId_ = active->policyId;
  else
    enforcedStudyRoomPolicyId_.reset();
}

void Enforcer::acknowledgeProjectionEnforcement() {
  if (projectionAppsVerified_ && projectionWebVerified_)
    appliedProjection_ = lastValidProjection_;
  else
    appliedProjection_.reset();
}

json::Value Enforcer::studyRoomHealthFields() {
  json::Value fields = studyRoom_.healthFields(env_.wallMs(), env_.continuousMs());
  std::optional<std::string> reported;
  if (auto it = fields.find("studyRoomPolicyId"); it != fields.end() && it->is_string())
    reported = it->get<std::string>();
  if (reported != enforcedStudyRoomPolicyId_) fields["studyRoomActive"] = false;
  return fields;
}

std::optional<std::string> Enforcer::appliedEpoch() const {
  const auto& applied = appliedProjection();
  return applied ? applied->epoch : std::nullopt;
}

std::optional<std::uint64_t> Enforcer::appliedGeneration() const {
  const auto& applied = appliedProjection();
  return applied ? applied->generation : std::nullopt;
}

// ---- web ----

bool Enforcer::shouldBlockWeb(std::string_view host) {
  const std::string& domain = env_.webDomain;
  // The block page is never blocked, in any mode and by any source.
  if (hostIn(StringList{domain}, host)) return false;
  if (studyRoom_.blocksHost(host, env_.wallMs(), env_.continuousMs())) return true;
  if (hostIn(seals_.sealDomains(), host)) return true;
  if (hostIn(schedules_.domains(), host)) return true;
  if (mode_ == "allowlist") return !hostIn(blockedDomains_, host);
  return hostIn(blockedDomains_, host);
}

std::optional<platform::AppleEventDescriptor> Enforcer::executeAppleScript(const std::string& source) {
  auto* engine = env_.platform().appleScript;
  if (!engine) return std::nullopt;
  auto result = engine->execute(source);
  if (!result) {
    env_.log("AppleScript error: " + result.error().describe());
    return std::nullopt;
  }
  return std::move(*result);
}

bool Enforcer::opensWebLinks(const platform::RunningApplication& app) const {
  auto* bundles = env_.platform().bundleInfo;
  auto url = app.bundleURL();
  if (!bundles || !url) return false;
  auto info = bundles->infoDictionary(*url);
  if (!info || !info->is_object()) return false;
  auto types = info->find("CFBundleURLTypes");
  // Read as a list of dictionaries, each with a list of strings: a value of another shape counts
  // as no entry at all.
  if (types == info->end() || !types->is_array()) return false;
  for (const auto& type : *types)
    if (!type.is_object()) return false;
  for (const auto& type : *types) {
    auto schemes = type.find("CFBundleURLSchemes");
    if (schemes == type.end() || !schemes->is_array()) continue;
    bool allStrings = std::all_of(schemes->begin(), schemes->end(), [](const auto& s) { return s.is_string(); });
    if (!allStrings) continue;
    for (const auto& scheme : *schemes) {
      std::string lower = asciiLower(scheme.template get<std::string>());
      if (lower == "http" || lower == "https") return true;
    }
  }
  return false;
}

void Enforcer::sweepWeb() {
  double wallNow = env_.wallMs();
  double monoNow = env_.continuousMs();
  auto active = studyRoom_.activePolicy(wallNow, monoNow);
  bool roomHasDomains = active && !active->domains.empty();

  studyRoomWebVerified_ = !roomHasDomains;
  projectionWebVerified_ = mode_ != "allowlist" && blockedDomains_.empty();

  // Nothing is blocked on the web: no script runs and pending redirects are forgotten.
  if (!roomHasDomains && seals_.sealDomains().empty() && schedules_.domains().empty() && mode_ != "allowlist" &&
      blockedDomains_.empty()) {
    events_.resetWeb();
    return;
  }

  auto* workspace = env_.platform().workspace;
  platform::RunningApplicationRef front = workspace ? workspace->frontmostApplication() : nullptr;
  std::optional<std::string> frontId = front ? front->bundleIdentifier() : std::nullopt;
  if (!front || !frontId) {
    studyRoomWebVerified_ = true;
    projectionWebVerified_ = true;
    return;
  }

  const auto& browsers = supportedBrowsers();
  auto browser = browsers.find(*frontId);
  if (browser == browsers.end()) {
    bool verified = !opensWebLinks(*front);
    if (roomHasDomains) studyRoomWebVerified_ = verified;
    projectionWebVerified_ = verified;
    return;
  }
  const SupportedBrowser& b = browser->second;

  // A browser that refused Automation cannot be read: it is force-quit on every tick in which it
  // is in front while something is blocked on the web.
  if (automationStatus(*frontId, env_.platform().automation) == "denied") {
    env_.log("Automation denied for " + b.name + " \xE2\x80\x94 blocking the whole browser");
    terminateBlockedApp(front);
    bool ended = front->isTerminated();
    if (roomHasDomains) studyRoomWebVerified_ = ended;
    projectionWebVerified_ = ended;
    return;
  }

  auto readScript = BrowserScripts::read(b.name, b.dialect());
  if (!readScript) return;
  auto result = executeAppleScript(*readScript);
  if (!result || !result->isList() || result->numberOfItems() != 3) return;
  std::optional<std::string> items[3];
  for (std::size_t i = 0; i < 3; ++i) {
    auto item = result->item(i + 1);
    if (!item) return;
    items[i] = item->stringValue();
    if (!items[i]) return;
  }
  BrowserTab tab{BrowserTabID{*frontId, static_cast<std::int32_t>(front->processIdentifier()), *items[0], *items[1]},
                 *items[2]};

  studyRoomWebVerified_ = true;
  projectionWebVerified_ = true;
  studyRoom_.observeNavigation(tab.id, tab.url, env_.wallMs(), env_.continuousMs());

  // An empty host (a local "file:///..." page has an empty authority) counts as no host: it names
  // no site, so it can neither be blocked (in allowlist mode it would lie outside every list and a
  // local page would be sent to the block page and counted under an empty site) nor hold back the
  // acknowledgement.
  auto url = parseUrlComponents(tab.url);
  if (!url || !url->host || url->host->empty()) {
    events_.clearWeb(tab.id);
    return;
  }
  std::string host = asciiLower(*url->host);
  // A fully qualified name ("example.com.") is the same host: it is matched, counted and reported
  // without its final dot.
  if (host.ends_with('.')) host.pop_back();
  if (host.empty()) {
    events_.clearWeb(tab.id);
    return;
  }
  bool blocked = shouldBlockWeb(host);
  projectionWebVerified_ = !blocked;

  double reportWall = env_.wallMs();
  double reportMono = env_.continuousMs();
  auto reporting = studyRoom_.reportingPolicy(reportWall, reportMono);
  if (studyRoom_.blocksHost(host, reportWall, reportMono)) studyRoomWebVerified_ = false;

  bool sent = events_.enforceWeb(tab.id, host, blocked, env_.continuousMs() / 1000.0, [&] {
    auto script = BrowserScripts::redirect(b.name, b.dialect(), tab, blockPage_);
    if (!script) return false;
    auto answer = executeAppleScript(*script);
    return answer && answer->booleanValue();
  });
  if (sent) {
    if (reporting) studyRoom_.redirected(tab.id, host, *reporting, env_.wallMs(), env_.continuousMs());
    env_.log("redirected a tab in " + b.name);
  }
}

// ---- automation ----

void Enforcer::processProbes() {
  auto text = readFile(probePath_, exchange::kAutomationProbe.maxBytes);
  if (!text) return;
  auto doc = platform::parseInputJson(*text);
  if (!doc || !doc->is_array()) return;
  for (const auto& e : *doc)
    if (!e.is_string()) return;
  std::error_code ignored;
  fs::remove(probePath_, ignored);
  const auto& browsers = supportedBrowsers();
  for (const auto& e : *doc) {
    auto browser = browsers.find(e.get<std::string>());
    if (browser == browsers.end()) continue;
    // Sending a script is what makes the system ask the user; the answer itself is not needed.
    executeAppleScript(BrowserScripts::probe(browser->second.name));
  }
  writeAutomationStatus();
}

void Enforcer::writeAutomationStatus() {
  json::Value status = json::Value::object();
  for (const auto& [id, browser] : supportedBrowsers()) status[id] = automationStatus(id, env_.platform().automation);
  [[maybe_unused]] auto ignored = automationFile_.write(json::dump_compact(status));
}

}  // namespace helper
