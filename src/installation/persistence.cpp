/*
 * Keeps the helper running through one of two launchd roads: the app's background item, or a
 * legacy LaunchAgent file loaded with launchctl. Start-up picks the road, checks that a helper
 * came alive and stores a status record; when that fails, the helper is started directly. The item
 * takes over only once its job is seen running. If it never runs, a quarantine file sends later
 * starts of the same version to the legacy agent. Reading the status refreshes the stored record
 * and, once the user has approved the item, starts a hand-over in the background.
 */
#include "installation/persistence.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>

#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "installation/bundle.h"
#include "lib/utf8.h"
#include "platform/input_file.h"
#include "platform/macsim/app_service.h"
#include "platform/self_exe.h"
#include "shell/context.h"
#include "store/log.h"
#include "store/paths.h"

extern char** environ;


namespace persistence {

namespace {

constexpr std::string_view kTarget = "kelvane_lib::persistence";
constexpr std::string_view kLibTarget = "kelvane_lib";

constexpr std::string_view kTranslocatedText =
    "Kelvane is running from the downloaded image. Move it to Applications, then relaunch.";
constexpr std::string_view kApprovalText =
    "macOS is waiting for your approval — System Settings → General → Login Items & Extensions.";
constexpr std::string_view kNeverRanText =
    "SMAppService accepted the agent but launchd never ran it — using the legacy agent instead.";
constexpr std::string_view kNoHelperText =
    "launchd accepted the agent but no helper appeared — it may be switched off under Login Items.";

constexpr std::string_view kDoctype =
    R"(<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">)";

// Bytes that are not UTF-8 are replaced, so the text suits logs, the plist and JSON but may not
// lead back to the file.
std::string path_text(const fs::path& p) { return utf8::lossy(p.native()); }

// Gives "gui/501/<label>" for user 501. The user id is asked for again on each call, which costs
// one run of `id`.
std::string target_of(std::string_view label, const Machine& m) {
  return fmt::format("{}/{}", gui_domain(m), label);
}

std::string sys_error(int err) { return std::strerror(err); }

// Probes anew on each call, so the loops below can wait for a change.
bool alive(const Machine& m) { return m.probe().alive; }

// None when anything but a readable file stands there (a folder too: a stream would throw).
std::optional<std::string> read_whole(const fs::path& p) { return platform::readInputText(p, {.followLinks = true}); }

std::expected<fs::path, std::string> running_executable() { return platform::self_exe(); }

Machine make_system_machine() {
  static const auto exe = running_executable();
  // machine_with takes the service by reference, so it is kept in a static and not in a local that
  // would end with this call.
  static auto service = macsim::makeAppService(exe ? std::optional<fs::path>(*exe) : std::nullopt);
  return machine_with(*service, [] { return running_executable(); }, [] { return paths::helper(); },
                      std::string(program_version()));
}

}  // namespace

const Machine& system_machine() {
  static const Machine machine = make_system_machine();
  return machine;
}

// The packed configuration's, so that a build differs in its version by that alone.
std::string_view program_version() { return shell::generated_version(); }

// ---- launch agents ------------------------------------------------------------------------------

std::expected<fs::path, std::string> agent_path(std::string_view label) {
  // With HOME=/Users/me the file is /Users/me/Library/LaunchAgents/<label>.plist. Without HOME
  // there is no path, and the callers treat the agent as absent or pass the error on.
  const char* home = std::getenv("HOME");
  if (home == nullptr) return std::unexpected("HOME is not set");
  return fs::path(home) / "Library" / "LaunchAgents" / fmt::format("{}.plist", label);
}

std::string gui_domain(const Machine& m) {
  std::string uid;
  // "501\n" is trimmed to "501". If `id` cannot run or its output is not UTF-8, the domain is just
  // "gui/", and it is left to launchctl to refuse it.
  if (auto out = m.tools.run("id", {"-u"}); out && utf8::valid(out->out)) uid = utf8::trim_white_space(out->out);
  return fmt::format("gui/{}", uid);
}

// Enough for text between tags, not for attribute values, since quotes stay as they are. Each
// character is looked at once, so "a&b<c" becomes "a&amp;b&lt;c" with nothing escaped twice.
std::string xml_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

// The label goes in unescaped, so it must hold no markup characters. The program is a single array
// element, so a path with spaces stays one argument. agent_points_at searches for exactly this
// <string> form; change both together.
std::string render_agent(std::string_view label, std::string_view program, bool keep_alive) {
  std::string out;
  out += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  out += kDoctype;
  out += "\n<plist version=\"1.0\">\n<dict>\n";
  out += fmt::format("  <key>Label</key><string>{}</string>\n", label);
  out += "  <key>ProgramArguments</key>\n";
  out += fmt::format("  <array><string>{}</string></array>\n", xml_escape(program));
  out += "  <key>RunAtLoad</key><true/>\n";
  out += fmt::format("  <key>KeepAlive</key>{}\n", keep_alive ? "<true/>" : "<false/>");
  out += "  <key>ProcessType</key><string>Background</string>\n";
  out += "</dict>\n</plist>\n";
  return out;
}

std::expected<fs::path, std::string> helper_path(const Machine& m) {
  auto found = m.locate_helper();
  if (!found) return std::unexpected("helper binary not found beside the app");
  std::error_code ec;
  // canonical resolves symbolic links and fails for a missing file, so the agent file names the
  // real binary and later comparisons use the same spelling.
  fs::path resolved = fs::canonical(*found, ec);
  if (ec) return std::unexpected(fmt::format("helper binary not readable ({}): {}", path_text(*found), ec.message()));
  return resolved;
}

// Writes the file first, then makes launchd take it. An error can therefore leave the new file on
// disk without a loaded job.
std::expected<void, std::string> write_agent(std::string_view label, std::string_view program, bool keep_alive,
                                             const Machine& m) {
  auto path = agent_path(label);
  if (!path) return std::unexpected(path.error());
  std::error_code ec;
  fs::create_directories(path->parent_path(), ec);
  if (ec) return std::unexpected(fmt::format("cannot create LaunchAgents dir: {}", ec.message()));
  {
    const std::string bytes = render_agent(label, program, keep_alive);
    std::ofstream out(*path, std::ios::binary | std::ios::trunc);
    if (!out) return std::unexpected(fmt::format("cannot write LaunchAgent plist: {}", sys_error(errno)));
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Closed before the test, because buffered bytes may fail to reach the disk only now.
    out.close();
    if (!out) return std::unexpected(fmt::format("cannot write LaunchAgent plist: {}", sys_error(errno)));
  }

  // The old job is unloaded first, since launchd does not load a label twice, and the label is
  // enabled because a disabled one cannot be bootstrapped. Both results are ignored: bootout also
  // fails when nothing was loaded.
  const std::string target = target_of(label, m);
  (void)m.tools.run("launchctl", {"bootout", target});
  (void)m.tools.run("launchctl", {"enable", target});

  const std::string domain = gui_domain(m);
  std::string last_error;
  for (int n = 1; n <= m.timings.bootstrap_tries; ++n) {
    auto ran = m.tools.run("launchctl", {"bootstrap", domain, path_text(*path)});
    // A launchctl that cannot be run at all ends the loop at once; only a refusal is tried again.
    if (!ran) return std::unexpected(fmt::format("launchctl bootstrap failed to run: {}", ran.error()));
    if (ran->succeeded()) return {};
    last_error = utf8::trim_white_space(utf8::lossy(ran->err));
    // The pause grows with each try: one step, then two, then three.
    m.sleep(m.timings.bootstrap_step * n);
  }
  // The written file stays: the next start, or launchd at the next login, may still take it.
  return std::unexpected(fmt::format("launchctl bootstrap failed: {}", last_error));
}

// Unloads the job before deleting its file, as deleting alone would leave the job running until
// logout. A file that is already gone counts as removed.
std::expected<void, std::string> remove_agent(std::string_view label, const Machine& m) {
  auto path = agent_path(label);
  if (!path) return std::unexpected(path.error());
  (void)m.tools.run("launchctl", {"bootout", target_of(label, m)});
  std::error_code ec;
  if (!fs::exists(*path, ec)) return {};
  // remove answers false without an error when the file vanished after the check above, and that
  // is a success too.
  if (!fs::remove(*path, ec) && ec) return std::unexpected(fmt::format("cannot remove LaunchAgent plist: {}", ec.message()));
  return {};
}

// Asks launchd to start the loaded job now. Without -k a job that is already running is not
// restarted. Failures are only logged, so callers find out by probing the helper.
void kickstart(std::string_view label, const Machine& m) {
  const std::string target = target_of(label, m);
  auto ran = m.tools.run("launchctl", {"kickstart", target});
  if (!ran) {
    klog::warn(kTarget, "kickstart {} failed to run: {}", target, ran.error());
  } else if (!ran->succeeded()) {
    klog::warn(kTarget, "kickstart {}: {}", target, utf8::trim_white_space(utf8::lossy(ran->err)));
  } else {
    klog::info(kTarget, "kickstarted {}", target);
  }
}

// Compares with the text that render_agent writes, escaped the same way. `helper` must be the
// resolved path from helper_path, or a current file would look outdated. A missing or unreadable
// file answers false.
bool agent_points_at(const fs::path& helper, const Machine&) {
  auto path = agent_path(kHelperLabel);
  if (!path) return false;
  auto text = read_whole(*path);
  if (!text) return false;
  return text->find(fmt::format("<string>{}</string>", xml_escape(path_text(helper)))) != std::string::npos;
}

// The answer is the state now in force, not whether something changed: true after installing,
// false after removing. The helper's agent is written with keep-alive, so launchd starts the
// helper again when it ends.
std::expected<bool, std::string> set_login_item(bool enabled, const Machine& m) {
  auto path = agent_path(kHelperLabel);
  if (!path) return std::unexpected(path.error());
  if (enabled) {
    auto helper = helper_path(m);
    if (!helper) return std::unexpected(helper.error());
    if (auto written = write_agent(kHelperLabel, path_text(*helper), true, m); !written)
      return std::unexpected(written.error());
    klog::info(kTarget, "persistent enforcement installed: {}", path_text(*path));
    return true;
  }
  if (auto removed = remove_agent(kHelperLabel, m); !removed) return std::unexpected(removed.error());
  klog::info(kTarget, "persistent enforcement removed");
  return false;
}

namespace {
// Tells only that the file exists; the job may still be unloaded or switched off. An error while
// looking counts as absent.
bool agent_file_exists(std::string_view label) {
  auto path = agent_path(label);
  std::error_code ec;
  return path && fs::exists(*path, ec);
}
}  // namespace

bool login_item_status() { return agent_file_exists(kHelperLabel); }

std::expected<bool, std::string> set_app_login_item(bool enabled, const Machine& m) {
  if (enabled) {
    auto exe = m.executable();
    if (!exe) return std::unexpected(fmt::format("cannot locate the app: {}", exe.error()));
    // No keep-alive here, unlike the helper: launchd opens the app at login but does not bring it
    // back after the user quits.
    if (auto written = write_agent(kAppLabel, path_text(*exe), false, m); !written)
      return std::unexpected(written.error());
    klog::info(kTarget, "open-at-login enabled for {}", path_text(*exe));
    return true;
  }
  if (auto removed = remove_agent(kAppLabel, m); !removed) return std::unexpected(removed.error());
  return false;
}

bool app_login_item_status() { return agent_file_exists(kAppLabel); }

// Both callers come here only after the item's job was confirmed running; earlier, this would take
// away the only agent that keeps a helper alive.
void retire_legacy_agent(const Machine& m) {
  auto path = agent_path(kHelperLabel);
  std::error_code ec;
  if (!path || !fs::exists(*path, ec)) return;
  (void)m.tools.run("launchctl", {"bootout", target_of(kHelperLabel, m)});
  if (!fs::remove(*path, ec) && ec) {
    klog::warn(kTarget, "could not delete the legacy LaunchAgent plist: {}", ec.message());
  } else {
    klog::info(kTarget, "legacy helper LaunchAgent retired — SMAppService owns the job now");
  }
}

// Three outcomes: true when a helper is alive, false when the agent was installed but no helper
// showed up in time, an error when the agent could not be installed. The wait is at most
// confirm_checks times check_interval; 10 checks of 200 ms would make 2 seconds.
std::expected<bool, std::string> arm_legacy(const fs::path& helper, const Machine& m) {
  // A current agent file and a live helper are trusted as they are: nothing is rewritten, so a
  // running helper is not restarted at every start of the program.
  if (login_item_status() && agent_points_at(helper, m) && alive(m)) return true;
  if (auto set = set_login_item(true, m); !set) return std::unexpected(set.error());
  klog::info(kTarget, "persistent enforcement armed at startup ({})", path_text(helper));
  kickstart(kHelperLabel, m);
  for (int i = 0; i < m.timings.confirm_checks; ++i) {
    if (alive(m)) return true;
    m.sleep(m.timings.check_interval);
  }
  return false;
}

// ---- background item ----------------------------------------------------------------------------

namespace smappservice {

// Null when the system lacks the service class, so callers must test it before use.
std::unique_ptr<platform::AgentService> service(const Machine& m) {
  if (!m.app_service.classPresent()) return nullptr;
  return m.app_service.agentService(kAgentPlistName);
}

bool available(const Machine& m) {
  if (!m.app_service.classPresent()) return false;
  auto exe = m.executable();
  if (!exe || !exe->has_parent_path() || !exe->parent_path().has_parent_path()) return false;
  // From Kelvane.app/Contents/MacOS/kelvane two steps up lead to Contents, where the bundled agent
  // file must lie in Library/LaunchAgents.
  const fs::path contents = exe->parent_path().parent_path();
  // At the root the parent of "/" is "/" again, so an executable such as "/kelvane" has no
  // Contents folder and is turned away here.
  if (contents.empty() || contents == exe->parent_path()) return false;
  std::error_code ec;
  return fs::exists(contents / "Library" / "LaunchAgents" / kAgentPlistName, ec);
}

std::expected<void, std::string> register_service(const Machine& m) {
  auto s = service(m);
  if (!s) return std::unexpected("SMAppService unavailable");
  return s->registerService();
}

std::expected<void, std::string> unregister_service(const Machine& m) {
  auto s = service(m);
  if (!s) return std::unexpected("SMAppService unavailable");
  return s->unregisterService();
}

}  // namespace smappservice

// These words are compared elsewhere: current_status and the hand-over look for
// "requires-approval" and "enabled". The additional value "legacy" is set by ensure_via_launchctl
// and never comes from the service.
std::string_view approval_name(int status) {
  switch (status) {
    case platform::kAppServiceNotRegistered: return "not-registered";
    case platform::kAppServiceEnabled: return "enabled";
    case platform::kAppServiceRequiresApproval: return "requires-approval";
    case platform::kAppServiceNotFound: return "not-found";
    default: return "unknown";
  }
}

// Finds the first usable "pid = N" line of `launchctl print`. "\tpid = 4242" is trimmed, the six
// characters of "pid = " are cut off, and 4242 is returned. A line with an unusable number is
// passed over and the search goes on.
std::optional<std::uint32_t> pid_from_print(std::string_view output) {
  const std::string text = utf8::lossy(output);
  std::istringstream lines(text);
  std::string raw;
  while (std::getline(lines, raw)) {
    if (!raw.empty() && raw.back() == '\r') raw.pop_back();
    const std::string line = utf8::trim_white_space(raw);
    if (!line.starts_with("pid = ")) continue;
    std::string rest = utf8::trim_white_space(std::string_view(line).substr(6));
    if (rest.starts_with('+')) rest.erase(0, 1);
    // At most ten digits, so stoull cannot overflow; 4294967296 gets through here and is dropped
    // by the range test below.
    if (rest.empty() || rest.size() > 10 || !std::all_of(rest.begin(), rest.end(), [](char c) { return c >= '0' && c <= '9'; }))
      continue;
    const std::uint64_t value = std::stoull(rest);
    if (value > 0xffffffffULL) continue;
    return static_cast<std::uint32_t>(value);
  }
  return std::nullopt;
}

// None when the job is not loaded, and also when it is loaded but has no process, as no pid line
// is printed then.
std::optional<std::uint32_t> launchd_job_pid(const Machine& m) {
  auto ran = m.tools.run("launchctl", {"print", target_of(kAgentLabel, m)});
  if (!ran || !ran->succeeded()) return std::nullopt;
  return pid_from_print(ran->out);
}

namespace {
// A pgrep word that may be signalled: a decimal process id above 1 that is not this process.
// kill(1) would read "-1" as every process and 0 as its own group.
std::optional<pid_t> stray_pid(std::string_view word, pid_t self) {
  if (word.empty() || word.size() > 10 || !std::all_of(word.begin(), word.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  const auto value = std::stoull(std::string(word));
  // The upper bound keeps the cast to pid_t from turning negative, which kill would read as a
  // process group.
  if (value <= 1 || value > 0x7fffffffULL || static_cast<pid_t>(value) == self) return std::nullopt;
  return static_cast<pid_t>(value);
}
}  // namespace

namespace {
// A helper alive while the job has a pid is the job's own unless the heartbeat names another
// process: a stray that holds the helper's lock stays alive while launchd keeps restarting the
// job's helper, which exits at once, so "a pid and a live helper" alone would confirm a job that
// never gets to run.
bool job_runs_helper(const Machine& m) {
  auto pid = launchd_job_pid(m);
  if (!pid || !alive(m)) return false;
  // Without a heartbeat there is nothing to contradict launchd, so the pid and the live probe
  // decide alone.
  auto heartbeat = m.heartbeat_pid ? m.heartbeat_pid() : std::nullopt;
  return !heartbeat || *heartbeat == *pid;
}
}  // namespace

// More than a question: when the first look fails, it unloads the legacy agent, stops stray
// helpers and kickstarts the item's job before looking again. After a false answer the legacy
// agent is still unloaded, so the caller must arm some road again, as take_enabled_item does.
bool sm_job_confirmed_running(const Machine& m) {
  if (job_runs_helper(m)) return true;
  // The legacy agent's keep-alive would otherwise start a helper again at once; its file stays.
  (void)m.tools.run("launchctl", {"bootout", target_of(kHelperLabel, m)});
  // -x matches the whole process name only. With no match the output is empty and nothing is
  // stopped.
  if (auto found = m.tools.run("/usr/bin/pgrep", {"-x", "kelvane-helper"})) {
    std::istringstream words(utf8::lossy(found->out));
    std::string word;
    while (words >> word) {
      if (!stray_pid(word, m.self_pid)) continue;
      klog::info(kTarget, "stopping stray helper {} so the launchd job can take the lock", word);
      (void)m.tools.run("/bin/kill", {word});
    }
  }
  // The kick comes after the strays are told to stop, because a helper started while another holds
  // the lock would exit at once.
  kickstart(kAgentLabel, m);
  for (int i = 0; i < m.timings.confirm_checks; ++i) {
    if (job_runs_helper(m)) return true;
    m.sleep(m.timings.check_interval);
  }
  return false;
}

std::expected<fs::path, std::string> sm_quarantine_path() {
  auto dir = paths::support_dir();
  if (!dir) return std::unexpected(dir.error());
  return *dir / kQuarantineFileName;
}

std::string quarantine_text(std::string_view version) {
  json::Value doc = json::Value::object();
  doc["reason"] = kQuarantineReason;
  doc["version"] = version;
  return doc.dump();
}

// The quarantine binds only the version that wrote it: a file naming "1.4.0" is ignored by
// "1.4.1", so an update gives the background item a new chance. A missing, unreadable or malformed
// file also means no quarantine.
bool quarantine_in_force(const Machine& m) {
  auto path = sm_quarantine_path();
  if (!path) return false;
  auto text = read_whole(*path);
  if (!text) return false;
  // Without exceptions a parse error yields a discarded value, which the next line tests.
  const json::Value doc = json::Value::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) return false;
  auto version = doc.find("version");
  return version != doc.end() && version->is_string() && version->get<std::string>() == m.version;
}

// Write failures are not reported; without the file the next start simply tries the background
// item again.
void write_sm_quarantine(const Machine& m) {
  auto path = sm_quarantine_path();
  if (!path) return;
  std::ofstream out(*path, std::ios::binary | std::ios::trunc);
  out << quarantine_text(m.version);
}

void clear_sm_quarantine() {
  auto dir = paths::support_dir();
  if (!dir) return;
  std::error_code ec;
  fs::remove(*dir / kQuarantineFileName, ec);
}

std::expected<std::optional<std::string>, std::string> open_login_items_settings(const Machine& m) {
  // Where the class exists, the service opens the settings itself; the address handed to `open` is
  // the way without it.
  if (m.app_service.classPresent()) return m.app_service.openSystemSettingsLoginItems();
  auto started = m.tools.start("/usr/bin/open", {std::string(kLoginItemsSettingsAddress)});
  if (!started) return std::unexpected(fmt::format("could not open Login Items settings: {}", started.error()));
  return std::nullopt;
}

// ---- helper status ------------------------------------------------------------------------------

json::Ordered HelperStatus::to_json() const {
  json::Ordered j = json::Ordered::object();
  j["binaryFound"] = binaryFound;
  j["translocated"] = translocated;
  j["agentInstalled"] = agentInstalled;
  j["agentCurrent"] = agentCurrent;
  j["running"] = running;
  j["approval"] = approval;
  // An absent text becomes null, so the key is there in every answer.
  j["lastError"] = lastError ? json::Ordered(*lastError) : json::Ordered(nullptr);
  j["helperPath"] = helperPath ? json::Ordered(*helperPath) : json::Ordered(nullptr);
  return j;
}

namespace {
// Guards status_slot, which may be touched only while this is held. Readers get a copy and so
// never see a half-written record.
std::mutex& status_mutex() {
  static std::mutex mu;
  return mu;
}
HelperStatus& status_slot() {
  static HelperStatus status;
  return status;
}
}  // namespace

void store_status(HelperStatus status) {
  std::lock_guard lock(status_mutex());
  status_slot() = std::move(status);
}

HelperStatus stored_status() {
  std::lock_guard lock(status_mutex());
  return status_slot();
}

namespace {
// At most one hand-over at a time: the page reads the status every few seconds while one runs.
std::atomic<bool> handover_running{false};

void start_handover(const Machine& m) {
  // exchange returns the old value: true means a hand-over is under way and this request is
  // dropped. The flag is cleared when the hand-over ends or could not be started.
  if (handover_running.exchange(true)) return;
  try {
    // The machine is captured by copy because the work may outlast the caller's reference.
    m.in_background([m] {
      hand_over_to_background_item(m);
      handover_running = false;
    });
  } catch (const std::system_error& e) {
    handover_running = false;
    klog::warn(kTarget, "could not start the hand-over to the background item: {}", e.what());
  }
}
}  // namespace

// Works on a copy of the stored record and does not write it back. The stored approval therefore
// stays "requires-approval" until the hand-over has stored a new record, and later reads can ask
// for it again.
HelperStatus current_status(const Machine& m) {
  HelperStatus s = stored_status();
  s.running = alive(m);
  // On the legacy road the service's own status says nothing about the agent in use, so the record
  // stands as stored.
  if (s.approval == "legacy") return s;
  // Taken before the approval is overwritten below; afterwards the change from waiting to enabled
  // could not be seen.
  const bool covering = s.approval == "requires-approval";
  if (smappservice::available(m)) {
    if (auto service = smappservice::service(m)) {
      s.approval = std::string(approval_name(service->status()));
      if (s.approval == "enabled") {
        s.agentInstalled = true;
        s.agentCurrent = true;
        s.lastError.reset();
        // Left alone, the cover's helper would keep the item's helper from running until the next
        // start of the program, while launchd restarts it over and over.
        if (covering) start_handover(m);
      }
    }
  }
  return s;
}

// Arms the legacy agent and stores a record on every path. False tells the caller that no helper
// was seen, so it should start one directly.
bool ensure_via_launchctl(HelperStatus s, const fs::path& helper, const Machine& m) {
  s.approval = "legacy";
  auto armed = arm_legacy(helper, m);
  if (!armed) {
    klog::warn(kTarget, "could not arm persistent enforcement: {}", armed.error());
    // Arming may have failed before or after the file was written, so the disk is asked what is
    // there now.
    s.agentInstalled = login_item_status();
    s.agentCurrent = s.agentInstalled && agent_points_at(helper, m);
    s.lastError = armed.error();
    s.running = alive(m);
    store_status(std::move(s));
    return false;
  }
  s.agentInstalled = true;
  s.agentCurrent = true;
  // lastError is left as the caller set it: after a quarantine the record still explains why the
  // legacy agent is in use, although the helper runs.
  if (*armed) {
    s.running = true;
    store_status(std::move(s));
    return true;
  }
  s.running = false;
  klog::warn(kTarget, "LaunchAgent installed but no helper appeared — falling back to a direct spawn");
  s.lastError = std::string(kNoHelperText);
  store_status(std::move(s));
  return false;
}

namespace {

// The record of every road once the helper is found: found, not translocated, at its resolved path.
HelperStatus found_record(const fs::path& helper) {
  HelperStatus s;
  s.binaryFound = true;
  s.helperPath = path_text(helper);
  return s;
}

HelperStatus confirmed_record(HelperStatus s) {
  s.agentInstalled = s.agentCurrent = s.running = true;
  s.approval = "enabled";
  return s;
}

// The background item reads "enabled": once launchd runs its helper, the item takes the job from
// the legacy agent; when launchd never runs it, the item is quarantined and the legacy agent keeps
// the job.
bool take_enabled_item(const HelperStatus& base, const fs::path& helper, const Machine& m) {
  if (sm_job_confirmed_running(m)) {
    klog::info(kTarget, "persistent enforcement armed via SMAppService");
    retire_legacy_agent(m);
    clear_sm_quarantine();
    store_status(confirmed_record(base));
    return true;
  }
  klog::warn(kTarget,
             "SMAppService agent enabled but launchd never ran it — quarantining it; the legacy agent keeps the job");
  // Unregistered before the legacy agent is armed, so that launchd does not keep restarting the
  // item's helper against the agent's for the same lock.
  if (auto removed = smappservice::unregister_service(m); !removed)
    klog::warn(kTarget, "SMAppService unregister failed: {}", removed.error());
  // From now on ensure_login_item goes straight to the legacy agent for this version.
  write_sm_quarantine(m);
  HelperStatus s = base;
  s.agentInstalled = s.agentCurrent = true;
  s.approval = "enabled";
  s.lastError = std::string(kNeverRanText);
  return ensure_via_launchctl(std::move(s), helper, m);
}

bool item_enabled(const Machine& m) {
  auto service = smappservice::service(m);
  return service && service->status() == platform::kAppServiceEnabled;
}

}  // namespace

// Tries the roads in order of preference and stores a record on each way out. True means a helper
// was seen alive under an armed agent; on false, startup and install_helper start the helper
// directly.
bool ensure_login_item(const Machine& m) {
  if (auto exe = m.executable(); exe && installation::is_translocated(*exe)) {
    klog::warn(kTarget,
               "running translocated (straight from the DMG) — not arming persistence, because the path "
               "disappears on quit. Move Kelvane to Applications.");
    HelperStatus s;
    s.translocated = true;
    s.running = alive(m);
    s.lastError = std::string(kTranslocatedText);
    store_status(std::move(s));
    return false;
  }

  auto helper = helper_path(m);
  if (!helper) {
    klog::error(kTarget, "persistent enforcement impossible: {}", helper.error());
    HelperStatus s;
    s.lastError = helper.error();
    store_status(std::move(s));
    return false;
  }

  const HelperStatus base = found_record(*helper);

  if (!smappservice::available(m) || quarantine_in_force(m)) return ensure_via_launchctl(base, *helper, m);

  // The status is asked first because the second call may stop running helpers, which must not
  // happen for an item that is not enabled. If the job is not confirmed, the registration below is
  // tried before the item is given up.
  if (item_enabled(m) && sm_job_confirmed_running(m)) {
    retire_legacy_agent(m);
    clear_sm_quarantine();
    store_status(confirmed_record(base));
    return true;
  }

  // A refused registration is said below, once the service's status tells what it means: while
  // the item awaits the user's approval the system answers "Operation not permitted".
  std::optional<std::string> registration_error;
  if (auto registered = smappservice::register_service(m); !registered) {
    klog::debug(kTarget, "SMAppService registration: {}", registered.error());
    registration_error = registered.error();
  }

  // -1 stands when no service can be asked; approval_name then gives "unknown".
  int status = -1;
  if (smappservice::available(m))
    if (auto service = smappservice::service(m)) status = service->status();

  if (status == platform::kAppServiceEnabled) return take_enabled_item(base, *helper, m);

  if (status == platform::kAppServiceRequiresApproval) {
    klog::warn(kTarget, "{} Until then the login agent keeps blocking.", kApprovalText);
    bool answer = false;
    // The item cannot run before the user approves it, so the legacy agent covers the time until
    // then.
    if (auto armed = arm_legacy(*helper, m); armed) {
      answer = *armed;
    } else {
      klog::warn(kTarget, "could not arm the legacy cover: {}", armed.error());
    }
    HelperStatus s = base;
    s.agentInstalled = s.agentCurrent = true;
    s.running = alive(m);
    // This value is what current_status and hand_over_to_background_item look for later to move
    // the job to the approved item.
    s.approval = "requires-approval";
    s.lastError = std::string(kApprovalText);
    store_status(std::move(s));
    return answer;
  }

  if (registration_error) klog::warn(kTarget, "SMAppService registration: {}", *registration_error);
  HelperStatus s = base;
  s.running = alive(m);
  s.approval = std::string(approval_name(status));
  // The service's own words are preferred. If it accepted the registration but the status did not
  // follow, the number is given: "... did not take (status -1)".
  s.lastError = registration_error.value_or(fmt::format("SMAppService registration did not take (status {})", status));
  klog::warn(kTarget, "SMAppService status {} after register — persistence is not armed", status);
  store_status(std::move(s));
  return false;
}

void hand_over_to_background_item(const Machine& m) {
  // Checked afresh here: a start-up run or a repair may have settled the road since the read that
  // asked for this hand-over.
  if (stored_status().approval != "requires-approval" || !smappservice::available(m) || !item_enabled(m)) return;
  auto helper = helper_path(m);
  // Nothing is stored here, so the record keeps waiting and a later status read can start the
  // hand-over again.
  if (!helper) return;
  klog::info(kTarget, "background item approved — moving the helper from the legacy agent to it");
  // The cover's helper is stopped only on the way to the item's own (kickstarted at once, not left
  // to launchd's restart delay), and comes back when launchd does not run the item; a direct start
  // is the last resort, as at start-up.
  if (!take_enabled_item(found_record(*helper), *helper, m)) spawn_helper(m);
}

// A directly started helper needs a moment before the probe sees it, so this waits up to
// install_checks rounds. The status is returned either way, and its `running` field tells how it
// went.
HelperStatus install_helper(const Machine& m) {
  if (!ensure_login_item(m)) {
    spawn_helper(m);
    for (int i = 0; i < m.timings.install_checks; ++i) {
      if (alive(m)) break;
      m.sleep(m.timings.check_interval);
    }
  }
  return current_status(m);
}

void startup(bool just_updated, const std::function<void()>& refresh_after_update, const Machine& m) {
  // Runs before the helper is armed, so whatever it refreshes is in place when a helper starts. An
  // empty function is skipped.
  if (just_updated && refresh_after_update) refresh_after_update();
  if (!ensure_login_item(m)) spawn_helper(m);
}

// ---- direct start -------------------------------------------------------------------------------

std::optional<pid_t> spawn_helper(const Machine& m) {
  const auto helper = m.locate_helper();
  if (!helper) {
    klog::error(kLibTarget, "enforcement helper binary not found — this build cannot block");
    return std::nullopt;
  }
  return spawn_helper_at(*helper);
}

std::optional<pid_t> spawn_helper_at(const fs::path& executable) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The helper gets none of this process's descriptors (window system, web view, locks).
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A child inherits the signal mask of the spawning thread, and a blocked signal would stay
  // blocked after exec. The empty mask lets the helper receive SIGTERM, which /bin/kill sends it.
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);

  const std::string path = executable.string();
  char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
  pid_t pid = 0;
  // The error is the return value, not errno. Success means only that the process started; whether
  // the helper keeps running is left to the probe.
  const int err = posix_spawn(&pid, path.c_str(), &actions, &attr, argv, environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (err != 0) {
    klog::warn(kLibTarget, "enforcement helper not started ({}): {}", path_text(executable), sys_error(err));
    return std::nullopt;
  }
  klog::info(kLibTarget, "enforcement helper started (pid {})", pid);
  // Reaped when it ends (never stopped from here), so an ended helper is not counted as running.
  std::thread([pid] {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return pid;
}

Machine machine_with(platform::AppService& service,
                     std::function<std::expected<fs::path, std::string>()> executable,
                     std::function<std::optional<fs::path>()> locate_helper, std::string version) {
  // Only the service, the two path lookups and the version come from the caller. self_pid is taken
  // now, so a machine belongs to the process that built it.
  return Machine{
      .tools = platform::systemTool(),
      .app_service = service,
      .probe = [] { return blocking::helper_probe(); },
      .heartbeat_pid = []() -> std::optional<std::uint32_t> {
        if (auto health = blocking::fresh_health()) return health->pid;
        return std::nullopt;
      },
      .sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); },
      .executable = std::move(executable),
      .locate_helper = std::move(locate_helper),
      .version = std::move(version),
      .self_pid = ::getpid(),
      .timings = {},
  };
}

}  // namespace persistence
