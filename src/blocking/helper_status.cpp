/*
 * Turns the helper's files in the support directory, together with what command-line tools answer,
 * into values the rest of the program can use. The readers share one chain: support_file gives the
 * path, platform::readInputText the text and a parser the value, and a break at any link yields an
 * empty or default result instead of an error. The parsers do return an error text, which those
 * readers drop. Liveness joins a time test on the heartbeat with a check of its process id, and
 * helper_probe adds a search by process name. The one file written here is the automation probe,
 * and its failures are reported to the caller.
 */
#include "blocking/helper_status.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <sys/stat.h>
#include <unistd.h>

#include "lib/file_bound.h"
#include "platform/input_file.h"
#include "store/paths.h"

namespace blocking {
namespace {

namespace fs = std::filesystem;

// Drops the support directory's error, so callers treat it like a missing file. request_automation
// asks for the directory itself because it passes that error on.
std::optional<fs::path> support_file(std::string_view name) {
  auto dir = paths::support_dir();
  if (!dir) return std::nullopt;
  return *dir / name;
}

// Refuses instead of wrapping: 4294967295 passes, while 4294967296 would become 0 in a plain cast.
// The key serves only the error text.
std::expected<std::uint32_t, std::string> as_u32(std::uint64_t v, std::string_view key) {
  if (v > std::numeric_limits<std::uint32_t>::max())
    return std::unexpected("key \"" + std::string(key) + "\": integer out of range");
  return static_cast<std::uint32_t>(v);
}

// A map from text to count; every value an unsigned 32-bit integer literal.
std::expected<std::map<std::string, std::uint32_t>, std::string> counts_from(const json::Value& obj,
                                                                             std::string_view key) {
  auto member = json::field::get_object(obj, key);
  if (!member) return std::unexpected(member.error());
  std::map<std::string, std::uint32_t> out;
  for (const auto& [name, value] : (*member)->items()) {
    // Looked up again by name, although the loop already holds the value, so that the field reader
    // does the kind check and words the error. One bad count refuses the whole map, with the outer
    // key put before the message.
    auto count = json::field::get_u64(**member, name);
    if (!count) return std::unexpected(std::string(key) + ": " + count.error());
    auto narrow = as_u32(*count, name);
    if (!narrow) return std::unexpected(std::string(key) + ": " + narrow.error());
    out.emplace(name, *narrow);
  }
  return out;
}

json::Ordered counts_to_json(const std::map<std::string, std::uint32_t>& counts) {
  // Made an object explicitly, so an empty map is written as {} and not as null.
  json::Ordered out = json::Ordered::object();
  for (const auto& [name, count] : counts) out[name] = count;
  return out;
}

}  // namespace

// Machine holds references, so the clock and the tool runner behind it must outlive every copy of
// it.
Machine system_machine() { return Machine{platform::systemClock(), platform::systemTool()}; }

// --- heartbeat ------------------------------------------------------------------------------

std::expected<HelperHealth, std::string> parse_helper_health(std::string_view text) {
  auto v = platform::parseInputJson(text);
  if (!v) return std::unexpected(v.error());
  if (!v->is_object()) return std::unexpected("expected an object, found " + std::string(json::field::kind_name(*v)));
  HelperHealth h;
  auto version = json::field::optional_string(*v, "version", /*null_is_absent=*/true);
  if (!version) return std::unexpected(version.error());
  auto updated = json::field::optional_number(*v, "updatedAtMs", /*null_is_absent=*/false);
  if (!updated) return std::unexpected(updated.error());
  auto pid = json::field::optional_u64(*v, "pid", /*null_is_absent=*/true);
  if (!pid) return std::unexpected(pid.error());
  auto v2 = json::field::optional_bool(*v, "ownerProjectionV2", /*null_is_absent=*/false);
  if (!v2) return std::unexpected(v2.error());
  auto epoch = json::field::optional_string(*v, "appliedEpoch", /*null_is_absent=*/true);
  if (!epoch) return std::unexpected(epoch.error());
  auto generation = json::field::optional_u64(*v, "appliedGeneration", /*null_is_absent=*/true);
  if (!generation) return std::unexpected(generation.error());
  // The range is checked only when a pid is present. A pid of 0, or one that fits 32 bits but not
  // pid_t, is still accepted here and is turned down later by pid_alive.
  if (*pid) {
    auto narrow = as_u32(**pid, "pid");
    if (!narrow) return std::unexpected(narrow.error());
    h.pid = *narrow;
  }
  h.version = std::move(*version);
  // An absent time becomes 0, which reads as a heartbeat from 1970 and so fails both window tests
  // on any present-day clock.
  h.updatedAtMs = updated->value_or(0.0);
  h.ownerProjectionV2 = v2->value_or(false);
  h.appliedEpoch = std::move(*epoch);
  h.appliedGeneration = *generation;
  return h;
}

// With now at 1000000, a stamp of 1000000.7 has age -0.7 and is fresh, while a stamp of 1000001
// has age -1 and is not. An age of exactly 8000 is already stale.
bool heartbeat_in_fresh_window(const HelperHealth& health, double now) {
  const double age = now - health.updatedAtMs;
  // Written as positive comparisons so that a NaN age is never fresh.
  return age > -kHelperClockLeadMs && age < kHeartbeatWindowMs;
}

bool heartbeat_in_probe_window(const HelperHealth& health, double now) {
  // The test against 0 keeps an absent stamp out even when the clock itself stands near 1970: at
  // now = 5000 the age of 5000 alone would pass.
  return health.updatedAtMs > 0 && now - health.updatedAtMs < kHeartbeatWindowMs;
}

bool pid_alive(std::uint32_t pid, platform::SystemTool& tools) {
  // kill(1) reads 0 as "my process group" and a value past the pid range as a negative id, that
  // is a group or every process, and would succeed: a damaged heartbeat must not look alive.
  if (pid == 0 || pid > static_cast<std::uint32_t>(std::numeric_limits<pid_t>::max())) return false;
  // Signal 0 delivers nothing; kill only reports whether the process could be signalled. A tool
  // that cannot be run counts as not alive.
  auto out = tools.run("/bin/kill", {"-0", std::to_string(pid)});
  return out && out->succeeded();
}

namespace {

std::optional<HelperHealth> read_health() {
  auto file = support_file(kHealthFileName);
  if (!file) return std::nullopt;
  auto text = platform::readInputText(*file, {.maxBytes = kHealthMaxBytes});
  if (!text) return std::nullopt;
  auto health = parse_helper_health(*text);
  if (!health) return std::nullopt;
  return std::move(*health);
}

}  // namespace

std::optional<HelperHealth> fresh_health(const Machine& machine) {
  auto health = read_health();
  if (!health) return std::nullopt;
  // The time test comes first, so no process is started for a stale heartbeat. Unlike
  // helper_probe, there is no fallback to a search by name.
  if (!heartbeat_in_fresh_window(*health, machine.clock.wallMsWhole())) return std::nullopt;
  if (!health->pid || !pid_alive(*health->pid, machine.tools)) return std::nullopt;
  return health;
}

HelperProbe helper_probe(const Machine& machine) {
  if (auto health = read_health()) {
    if (heartbeat_in_probe_window(*health, machine.clock.wallMsWhole()) && health->pid &&
        pid_alive(*health->pid, machine.tools))
      return HelperProbe{.alive = true, .version = health->version};
  }
  // Reached when the heartbeat is missing, refused, too old, without a pid or with a dead one. The
  // version of such a heartbeat is not passed on, since it need not belong to the process found
  // here.
  auto out = machine.tools.run("/usr/bin/pgrep", {"-x", "kelvane-helper"});
  return HelperProbe{.alive = out && out->succeeded() && !out->out.empty(), .version = std::nullopt};
}

bool helper_alive(const Machine& machine) { return helper_probe(machine).alive; }

// --- statistics -----------------------------------------------------------------------------

json::Ordered BlockStats::to_json() const {
  json::Ordered j;
  j["updatedAtMs"] = updatedAtMs;
  j["apps"] = counts_to_json(apps);
  j["domains"] = counts_to_json(domains);
  return j;
}

std::expected<BlockStats, std::string> parse_block_stats(std::string_view text) {
  auto v = platform::parseInputJson(text);
  if (!v) return std::unexpected(v.error());
  auto updated = json::field::get_number(*v, "updatedAtMs");
  if (!updated) return std::unexpected(updated.error());
  auto apps = counts_from(*v, "apps");
  if (!apps) return std::unexpected(apps.error());
  auto domains = counts_from(*v, "domains");
  if (!domains) return std::unexpected(domains.error());
  return BlockStats{.updatedAtMs = *updated, .apps = std::move(*apps), .domains = std::move(*domains)};
}

BlockStats block_stats() {
  auto file = support_file(kStatsFileName);
  if (!file) return {};
  auto text = platform::readInputText(*file);
  if (!text) return {};
  auto stats = parse_block_stats(*text);
  if (!stats) return {};
  return std::move(*stats);
}

// --- browser automation ---------------------------------------------------------------------

json::Ordered BrowserPermission::to_json() const {
  json::Ordered j;
  j["bundleId"] = bundleId;
  j["name"] = name;
  j["installed"] = installed;
  j["status"] = status;
  return j;
}

std::string automation_state(const json::Value& statuses, std::string_view bundle_id) {
  if (statuses.is_object())
    if (auto it = statuses.find(bundle_id); it != statuses.end() && it->is_string()) return it->get<std::string>();
  return "unknown";
}

std::vector<BrowserPermission> automation_status(const Machine& machine) {
  // The helper replaces this file whole; a file that does not parse (damaged, or put there by
  // someone else) makes every browser read "unknown" for this call.
  json::Value statuses;  // null
  // Replaced only when path, read and parse all succeed; otherwise it stays null, which
  // automation_state answers with "unknown".
  if (auto file = support_file(kAutomationStatusFileName))
    if (auto text = platform::readInputText(*file))
      if (auto parsed = platform::parseInputJson(*text)) statuses = std::move(*parsed);

  std::vector<BrowserPermission> out;
  for (const auto& browser : kSupportedBrowsers) {
    const std::string query = "kMDItemCFBundleIdentifier == '" + std::string(browser.bundleId) + "'";
    auto found = machine.tools.run("/usr/bin/mdfind", {query});
    // mdfind prints one path per match, so empty output means the browser was not found. Such
    // browsers are left out, which is why each entry returned has installed set to true.
    if (!found || found->out.empty()) continue;
    out.push_back(BrowserPermission{.bundleId = std::string(browser.bundleId),
                                    .name = std::string(browser.name),
                                    .installed = true,
                                    .status = automation_state(statuses, browser.bundleId)});
  }
  return out;
}

std::expected<std::string, std::string> automation_probe_text(const std::vector<std::string>& bundle_ids) {
  json::Value arr = json::Value::array();
  for (const auto& id : bundle_ids) arr.push_back(id);
  try {
    // An indent of -1 gives compact text. The strict handler throws on an identifier that is not
    // valid UTF-8, and the catch turns that into an error before any file is opened.
    return arr.dump(-1, ' ', /*ensure_ascii=*/false, json::Value::error_handler_t::strict);
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

std::expected<void, std::string> request_automation(const std::vector<std::string>& bundle_ids) {
  auto dir = paths::support_dir();
  if (!dir) return std::unexpected(dir.error());
  auto text = automation_probe_text(bundle_ids);
  if (!text) return std::unexpected(text.error());
  // The helper does not read a probe over its bound: refused before the file is touched.
  if (auto fits = file_bound::check(exchange::kAutomationProbe, *text,
                                    {"This request for browser permissions is", "browsers", bundle_ids.size()});
      !fits)
    return std::unexpected(fits.error());
  // Written in place: the helper re-reads the file every tick and takes it only once it is a
  // whole array, so a torn write does no harm.
  // Only into a regular file: a pipe put at the path would hold this call until some reader came
  // and then end the program with SIGPIPE, and a link would be written through.
  const fs::path file = *dir / kAutomationProbeFileName;
  // O_TRUNC is left out on purpose: nothing may be emptied until fstat has shown a regular file.
  // O_NOFOLLOW makes the open fail on a link at the last path component, and O_NONBLOCK makes it
  // fail at once on a pipe without a reader.
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0644);
  if (fd < 0) return std::unexpected("cannot write probe: " + std::string(std::strerror(errno)));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    // EINVAL is named directly because errno says nothing when fstat succeeded and only the file
    // type was wrong.
    return std::unexpected("cannot write probe: " + std::string(std::strerror(EINVAL)));
  }
  // Without this, a shorter array would leave the tail of a longer old one behind it, and the file
  // would not parse.
  if (::ftruncate(fd, 0) != 0) {
    // Saved first, since close may overwrite errno.
    const int err = errno;
    ::close(fd);
    return std::unexpected("cannot write probe: " + std::string(std::strerror(err)));
  }
  std::string_view rest = *text;
  // write may take fewer bytes than offered: if 30 of 50 are taken, the next round offers the
  // remaining 20. An interrupted call is simply repeated.
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return std::unexpected("cannot write probe: " + std::string(std::strerror(err)));
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  // Some write errors surface only at close, so its result decides whether the request counts as
  // written.
  if (::close(fd) != 0) return std::unexpected("cannot write probe: " + std::string(std::strerror(errno)));
  return {};
}

std::expected<void, std::string> open_automation_settings(platform::SystemTool& tools) {
  // Success means only that the tool was started; whether the pane then opens is not known here.
  auto started = tools.start("/usr/bin/open", {std::string(kAutomationSettingsAddress)});
  if (!started) return std::unexpected("could not open Automation settings: " + started.error());
  return {};
}

}  // namespace blocking
