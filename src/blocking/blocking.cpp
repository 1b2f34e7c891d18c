/*
 * Turns block configurations between JSON and records, and keeps BlockConfig.json in step with
 * what the page asks for. A request enters at apply_block, passes the account, study room and
 * helper checks, then goes under the projection lock through write_projection, which cleans,
 * stamps, serializes and compares before it writes. The reply joins the configuration as written
 * with what the helper reports. Projection holds the state shared by writers: mutex, poison flag,
 * generation counter and epoch. Status readers skip that lock and parse whatever file is in place.
 */
#include "blocking/blocking.h"

#include <cerrno>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <sys/stat.h>
#include <limits>
#include <unistd.h>
#include <utility>

#include "blocking/apps.h"
#include "blocking/owner_projection.h"
#include "lib/file_bound.h"
#include "platform/exchange_files.h"
#include "platform/input_file.h"
#include "store/log.h"
#include "store/paths.h"

namespace blocking {
namespace {

namespace fs = std::filesystem;
// Gives errors found here the form `key "owners": expected an array, found ...`, so the message
// names the key at fault.
std::string in_key(std::string_view key, const std::string& what) { return "key \"" + std::string(key) + "\": " + what; }

// Decodes one entry of the owners list. Each field is read into its own result and moved into the
// record only after all have passed, so the first bad key in this order decides the error. Only
// JSON kinds are checked: an unknown mode or an odd set of targets passes here and is left to
// check_owners in write_projection.
std::expected<OwnerProjection, std::string> owner_from_json(const json::Value& v) {
  if (!v.is_object()) return std::unexpected("expected an object, found " + std::string(json::field::kind_name(v)));
  OwnerProjection o;
  auto id = json::field::get_string(v, "instanceId");
  if (!id) return std::unexpected(id.error());
  auto kind = json::field::get_string(v, "kind");
  if (!kind) return std::unexpected(kind.error());
  auto apps = json::field::get_string_array(v, "apps");
  if (!apps) return std::unexpected(apps.error());
  auto domains = json::field::get_string_array(v, "domains");
  if (!domains) return std::unexpected(domains.error());
  auto mode = json::field::get_string(v, "mode");
  if (!mode) return std::unexpected(mode.error());
  auto hard = json::field::get_bool(v, "hard");
  if (!hard) return std::unexpected(hard.error());
  auto ends = json::field::get_number(v, "endsAtMs");
  if (!ends) return std::unexpected(ends.error());
  // An absent key and an explicit null both end as no value, which owner_to_json later writes by
  // leaving the key out.
  auto resume = json::field::optional_number(v, "resumeAtMs", /*null_is_absent=*/true);
  if (!resume) return std::unexpected(resume.error());
  o.instanceId = std::move(*id);
  o.kind = std::move(*kind);
  o.apps = std::move(*apps);
  o.domains = std::move(*domains);
  o.mode = std::move(*mode);
  o.hard = *hard;
  o.endsAtMs = *ends;
  o.resumeAtMs = *resume;
  return o;
}

json::Ordered string_array(const std::vector<std::string>& items) {
  json::Ordered arr = json::Ordered::array();
  for (const auto& s : items) arr.push_back(s);
  return arr;
}

// The order of these assignments is the order of keys in the file. write_projection compares whole
// texts to detect an unchanged configuration, so moving a line here changes the bytes and causes a
// rewrite.
json::Ordered owner_to_json(const OwnerProjection& o) {
  json::Ordered j;
  j["instanceId"] = o.instanceId;
  j["kind"] = o.kind;
  j["apps"] = string_array(o.apps);
  j["domains"] = string_array(o.domains);
  j["mode"] = o.mode;
  j["hard"] = o.hard;
  j["endsAtMs"] = o.endsAtMs;
  // Left out rather than written as null, unlike the optional keys at the top level.
  if (o.resumeAtMs) j["resumeAtMs"] = *o.resumeAtMs;
  return j;
}

// Removes matching identifiers in place and keeps the order of the rest, so equal input lists
// still give equal file bytes.
void drop_self_bundles(std::vector<std::string>& ids) { std::erase_if(ids, apps::is_self_bundle); }

}  // namespace

// Decodes the top level, stopping at the first key that fails, so a caller gets either a complete
// record or one error. Whether the fields agree with each other, such as version 2 having owners,
// is not judged here but in write_projection.
std::expected<BlockConfig, std::string> config_from_json(const json::Value& v) {
  if (!v.is_object()) return std::unexpected("expected an object, found " + std::string(json::field::kind_name(v)));
  BlockConfig c;
  auto pv = json::field::optional_u64(v, "protocolVersion", true);
  if (!pv) return std::unexpected(pv.error());
  // The outer result holds an optional, so `*pv` asks whether a number was given and `**pv` is the
  // number. The range test must come before the cast: 4294967298 would otherwise wrap to 2 and be
  // taken for an owner projection.
  if (*pv && **pv > std::numeric_limits<std::uint32_t>::max())
    return std::unexpected(in_key("protocolVersion", "integer out of range"));
  if (*pv) c.protocolVersion = static_cast<std::uint32_t>(**pv);

  // Absent or null leaves `owners` without a value, while `[]` gives a present, empty list. The
  // difference matters in protocol 2: write_projection refuses the first as missing, and
  // config_active falls back to the top-level end for the first but reports the second as
  // inactive.
  if (auto it = v.find("owners"); it != v.end() && !it->is_null()) {
    if (!it->is_array())
      return std::unexpected(in_key("owners", "expected an array, found " + std::string(json::field::kind_name(*it))));
    std::vector<OwnerProjection> owners;
    owners.reserve(it->size());
    for (std::size_t i = 0; i < it->size(); ++i) {
      auto o = owner_from_json((*it)[i]);
      // Adds the position counted from zero, so a fault in the second owner reads `owners[1]:
      // ...`.
      if (!o) return std::unexpected("owners[" + std::to_string(i) + "]: " + o.error());
      owners.push_back(std::move(*o));
    }
    c.owners = std::move(owners);
  }

  auto epoch = json::field::optional_string(v, "epoch", true);
  if (!epoch) return std::unexpected(epoch.error());
  c.epoch = std::move(*epoch);
  auto generation = json::field::optional_u64(v, "generation", true);
  if (!generation) return std::unexpected(generation.error());
  c.generation = *generation;
  auto session = json::field::get_string(v, "sessionId");
  if (!session) return std::unexpected(session.error());
  c.sessionId = std::move(*session);
  auto apps = json::field::get_string_array(v, "apps");
  if (!apps) return std::unexpected(apps.error());
  c.apps = std::move(*apps);
  auto domains = json::field::get_string_array(v, "domains");
  if (!domains) return std::unexpected(domains.error());
  c.domains = std::move(*domains);
  auto mode = json::field::get_string(v, "mode");
  if (!mode) return std::unexpected(mode.error());
  c.mode = std::move(*mode);
  auto hard = json::field::get_bool(v, "hardLock");
  if (!hard) return std::unexpected(hard.error());
  c.hardLock = *hard;
  auto adult = json::field::get_bool(v, "adult");
  if (!adult) return std::unexpected(adult.error());
  c.adult = *adult;
  auto ends = json::field::optional_number(v, "endsAtMs", true);
  if (!ends) return std::unexpected(ends.error());
  c.endsAtMs = *ends;
  return c;
}

std::expected<BlockConfig, std::string> parse_config(std::string_view text) {
  auto v = json::parse_strict(text);
  if (!v) return std::unexpected(v.error());
  return config_from_json(*v);
}

std::expected<std::string, std::string> config_to_text(const BlockConfig& c) {
  json::Ordered j;
  j["protocolVersion"] = c.protocolVersion ? json::Ordered(*c.protocolVersion) : json::Ordered(nullptr);
  if (c.owners) {
    json::Ordered owners = json::Ordered::array();
    for (const auto& o : *c.owners) owners.push_back(owner_to_json(o));
    j["owners"] = std::move(owners);
  } else {
    j["owners"] = nullptr;
  }
  j["epoch"] = c.epoch ? json::Ordered(*c.epoch) : json::Ordered(nullptr);
  j["generation"] = c.generation ? json::Ordered(*c.generation) : json::Ordered(nullptr);
  j["sessionId"] = c.sessionId;
  j["apps"] = string_array(c.apps);
  j["domains"] = string_array(c.domains);
  j["mode"] = c.mode;
  j["hardLock"] = c.hardLock;
  j["adult"] = c.adult;
  j["endsAtMs"] = c.endsAtMs ? json::Ordered(*c.endsAtMs) : json::Ordered(nullptr);
  return json::dump_file_text(j);
}

// Folds a missing, unreadable, oversized or malformed file into one empty result; callers cannot
// tell these cases apart.
std::optional<BlockConfig> read_config_file(const fs::path& file) {
  auto text = platform::readInputText(file, {.maxBytes = exchange::kBlockConfig.maxBytes});
  if (!text) return std::nullopt;
  auto config = parse_config(*text);
  if (!config) return std::nullopt;
  return std::move(*config);
}

// --- projection state -----------------------------------------------------------------------

Projection::Guard::Guard(Projection& owner)
    : owner_(&owner), lock_(owner.mutex_), exceptions_at_entry_(std::uncaught_exceptions()) {}

// Needed because lock() hands its guard out inside an expected, which moves it. The source loses
// its owner, so its destructor cannot poison the projection, and the exception count of the first
// guard travels along with the lock.
Projection::Guard::Guard(Guard&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)),
      lock_(std::move(other.lock_)),
      exceptions_at_entry_(other.exceptions_at_entry_) {}

// The count is compared with the one at entry, not with zero: a guard created while another
// exception is already unwinding starts at 1 and poisons only if the count reaches 2. The body
// runs before lock_ is destroyed, so the flag is set while the mutex is still held.
Projection::Guard::~Guard() {
  // Leaving by an exception means the holder stopped half-way (the counter may have moved without
  // the file being written): later holders are refused rather than building on that.
  if (owner_ != nullptr && lock_.owns_lock() && std::uncaught_exceptions() > exceptions_at_entry_)
    owner_->poisoned_ = true;
}

std::uint64_t& Projection::Guard::counter() { return owner_->counter_; }

// Process id 412 at wall time 1700000000000 gives "412-1700000000000". The cast to an integer
// keeps a decimal part out of the text. Later calls return the stored text even if the clock has
// moved.
const std::string& Projection::Guard::epoch() {
  if (!owner_->epoch_) {
    auto ms = static_cast<std::int64_t>(owner_->clock_.wallMsWhole());
    owner_->epoch_ = std::to_string(owner_->pid_) + "-" + std::to_string(ms);
  }
  return *owner_->epoch_;
}

const std::optional<std::string>& Projection::Guard::epoch_if_created() const { return owner_->epoch_; }

// The flag is read only after the mutex is taken, as a previous holder may set it while this call
// waits. On refusal the local guard releases the mutex on return. A holder that returns an error
// value does not poison the lock; only an exception does.
std::expected<Projection::Guard, std::string> Projection::lock() {
  Guard guard(*this);
  if (poisoned_) return std::unexpected(std::string("projection lock poisoned"));
  return guard;
}

// Built on the first call, which C++ makes safe when several threads arrive together. The epoch
// and counter last as long as the process.
Projection& process_projection() {
  static Projection projection(static_cast<std::int64_t>(::getpid()), platform::systemClock());
  return projection;
}

// --- write path -----------------------------------------------------------------------------

std::expected<void, std::string> write_projection(Projection::Guard& guard, BlockConfig& config) {
  // An absent version passes, as do 1 and 2. The test comes first, so a refused version leaves the
  // configuration and the projection state untouched.
  if (config.protocolVersion && *config.protocolVersion != 1 && *config.protocolVersion != 2)
    return std::unexpected("unsupported protocolVersion " + std::to_string(*config.protocolVersion) +
                           ": the blocking helper enforces only versions 1 and 2");
  if (config.is_owner_projection()) {
    if (!config.owners) return std::unexpected(std::string("missing owners"));
    // The owners are judged as received, before the program's own identifiers are dropped from
    // their lists.
    if (!owner_projection::check_owners(*config.owners)) return std::unexpected(std::string("invalid owner projection"));
    for (auto& o : *config.owners) drop_self_bundles(o.apps);
  }
  // Done for the top level as well as the owners, so in protocol 2 the union does not keep an
  // identifier that the owners have lost.
  drop_self_bundles(config.apps);
  // Must follow the dropping above: a hard-locked blocklist whose only app is "in.kelvane.desktop"
  // is empty by now and is refused. One domain, or the adult flag alone, is enough to pass.
  if (config.hardLock && config.mode == "blocklist" && config.apps.empty() && config.domains.empty() && !config.adult)
    return std::unexpected(std::string("no_targets: a hard-locked block with nothing to block is refused"));

  auto dir = paths::support_dir();
  if (!dir) return std::unexpected(dir.error());
  const fs::path file = *dir / kConfigFileName;
  // Read once and used twice: as the previous configuration for stamping and as the bytes to
  // compare with before writing. The projection lock keeps this process's other writers from
  // replacing the file in between.
  const std::optional<std::string> on_disk = platform::readInputText(file, {.maxBytes = exchange::kBlockConfig.maxBytes});

  // A file that is missing or does not parse gives no previous configuration and does not stop the
  // write. The counter is passed by reference, so an advance made here stays for the next call
  // under the lock.
  if (config.is_owner_projection()) {
    std::optional<BlockConfig> previous;
    if (on_disk)
      if (auto parsed = parse_config(*on_disk)) previous = std::move(*parsed);
    owner_projection::assign_projection(config, previous, guard.epoch(), guard.counter());
  }

  // Serialized only after stamping, so the size check and the comparison see the epoch and
  // generation that would reach the file.
  auto text = config_to_text(config);
  if (!text) return std::unexpected("cannot serialize config: " + text.error());
  // Over the helper's bound the file would be refused as damaged: the previous one stays.
  if (auto fits = file_bound::check(exchange::kBlockConfig, *text,
                                    {"This block list is", "sites and apps", config.apps.size() + config.domains.size()});
      !fits)
    return std::unexpected(fits.error());
  // The page re-sends the same projection every second; an unchanged file is neither rewritten
  // nor logged.
  if (on_disk && *on_disk == *text) return {};

  // The result of the removal is ignored because the second write decides the outcome, and its
  // error is the one reported.
  if (!paths::write_atomic(file, *text)) {
    std::error_code ignored;
    fs::remove(file, ignored);
    if (auto retry = paths::write_atomic(file, *text); !retry)
      return std::unexpected("cannot write config: " + retry.error());
  }
  klog::info(kLogTarget, "apply_block: session={} apps={} domains={} mode={} hardLock={} -> {}", config.sessionId,
             config.apps.size(), config.domains.size(), config.mode, config.hardLock, file.string());
  return {};
}

// --- blocking status ------------------------------------------------------------------------

namespace {

// Saturates instead of wrapping: 4294967296 items are reported as 4294967295, not as 0.
std::uint32_t count_of(std::size_t n) {
  return n > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                       : static_cast<std::uint32_t>(n);
}

json::Ordered or_null(const std::optional<std::string>& v) { return v ? json::Ordered(*v) : json::Ordered(nullptr); }
json::Ordered or_null(const std::optional<std::uint64_t>& v) { return v ? json::Ordered(*v) : json::Ordered(nullptr); }

}  // namespace

// With owners ending at 5000 and 9000, the configuration is active at 7000 and no longer at 9000,
// since an end equal to `now` has passed. The top-level endsAtMs is not consulted when an owners
// list is present.
bool config_active(const BlockConfig& config, double now) {
  if (config.is_owner_projection() && config.owners) {
    for (const OwnerProjection& o : *config.owners)
      if (o.endsAtMs > now) return true;
    return false;
  }
  return !config.endsAtMs || *config.endsAtMs > now;
}

// Fills the helper's part from two sources: the probe gives liveness and version, the heartbeat
// the applied pair. Without a fresh heartbeat the applied fields keep their defaults, even if the
// probe finds the helper alive.
BlockingStatus BlockingStatus::idle(const Machine& machine) {
  BlockingStatus s;
  const HelperProbe probe = helper_probe(machine);
  s.supported = probe.alive;
  s.helperVersion = probe.version;
  if (auto health = fresh_health(machine)) {
    s.ownerProjectionV2 = health->ownerProjectionV2;
    s.appliedEpoch = health->appliedEpoch;
    s.appliedGeneration = health->appliedGeneration;
  }
  return s;
}

// Starts from idle so the helper's part is filled in one place, then adds what the configuration
// requests. The counts come from the top-level lists, so a target shared by two owners is not
// counted per owner. The page can compare the requested pair with the applied one to see whether
// the helper has caught up.
BlockingStatus BlockingStatus::from_config(const BlockConfig& config, const Machine& machine) {
  BlockingStatus s = idle(machine);
  s.active = config_active(config, machine.clock.wallMsWhole());
  s.appsCount = count_of(config.apps.size());
  s.domainsCount = count_of(config.domains.size());
  s.sessionId = config.sessionId;
  s.requestedEpoch = config.epoch;
  s.requestedGeneration = config.generation;
  return s;
}

json::Ordered BlockingStatus::to_json() const {
  json::Ordered j;
  j["active"] = active;
  j["platform"] = platform;
  j["supported"] = supported;
  j["appsCount"] = appsCount;
  j["domainsCount"] = domainsCount;
  j["sessionId"] = or_null(sessionId);
  j["helperVersion"] = or_null(helperVersion);
  j["ownerProjectionV2"] = ownerProjectionV2;
  j["appliedEpoch"] = or_null(appliedEpoch);
  j["appliedGeneration"] = or_null(appliedGeneration);
  j["requestedEpoch"] = or_null(requestedEpoch);
  j["requestedGeneration"] = or_null(requestedGeneration);
  return j;
}

// --- commands -------------------------------------------------------------------------------

std::expected<BlockingStatus, std::string> apply_block_impl(BlockConfig config, Projection& projection,
                                                            const Machine& machine) {
  // The guard lives to the end of the function, past the building of the reply. `config` is this
  // call's own copy, which write_projection stamps in place, so the reply carries the new epoch
  // and generation.
  auto guard = projection.lock();
  if (!guard) return std::unexpected(guard.error());
  if (auto written = write_projection(*guard, config); !written) return std::unexpected(written.error());
  // Answered under the lock, so the reply names the pair this call wrote, not a later one.
  return BlockingStatus::from_config(config, machine);
}

// Takes the same lock as the writers, so a removal cannot fall between a writer's reading of the
// file and its replacement.
std::expected<void, std::string> stop_blocking(Projection& projection) {
  auto guard = projection.lock();
  if (!guard) return std::unexpected(guard.error());
  auto dir = paths::support_dir();
  if (!dir) return std::unexpected(dir.error());
  const fs::path file = *dir / kConfigFileName;
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return {};  // nothing to remove, nothing to log
  if (::unlink(file.c_str()) != 0) return std::unexpected("cannot remove config: " + std::string(std::strerror(errno)));
  klog::info(kLogTarget, "stop_blocking: cleared {}", file.string());
  return {};
}

namespace {

// A support directory that cannot be found counts as no configuration, so the status and focus
// queries have no error to return.
std::optional<BlockConfig> config_on_disk() {
  auto dir = paths::support_dir();
  if (!dir) return std::nullopt;
  return read_config_file(*dir / kConfigFileName);
}

}  // namespace

BlockingStatus blocking_status(const Machine& machine) {
  if (auto config = config_on_disk()) return BlockingStatus::from_config(*config, machine);
  return BlockingStatus::idle(machine);
}

// Asks has_live_owner rather than config_active, which looks only at end times and would also
// count an owner that has nothing to block or is on a break.
bool ordinary_focus_active(const platform::Clock& clock) {
  auto config = config_on_disk();
  return config && owner_projection::has_live_owner(*config, clock.wallMsWhole());
}

std::expected<BlockingStatus, std::string> apply_block(const RoomHooks& rooms, BlockConfig config,
                                                       const std::optional<std::string>& expected_owner,
                                                       Projection& projection, const Machine& machine) {
  // Read before waiting for the blocker lock, so a change of account during the wait shows: 7 here
  // and 8 once the lock is held means the request belongs to an earlier sign-in and is refused.
  const std::uint64_t generation_before = rooms.account_generation();
  // Held to the end of the command on every path. A room holds it only from its own test of an
  // ordinary focus to the save of the policy it arms: whichever comes second sees the first.
  const std::lock_guard blocker(rooms.blocker_lock);
  if (rooms.account_generation() != generation_before) return std::unexpected(std::string("account_changed"));
  // A caller that names no owner skips this block and relies on the generation test alone. An
  // account that cannot be read is refused just like a different one.
  if (expected_owner) {
    if (rooms.account_generation() != generation_before) return std::unexpected(std::string("account_changed"));
    auto account = rooms.current_account();
    if (!account || *account != *expected_owner) return std::unexpected(std::string("account_changed"));
  }
  // Asked of the configuration as received: the program's own identifiers still count here.
  if (owner_projection::has_live_owner(config, machine.clock.wallMsWhole()) && rooms.local_room_reserved())
    return std::unexpected(std::string("Finish the study room before starting another focus."));
  // Only owner projections depend on the helper's heartbeat; the single-owner form goes on without
  // it. Checked before the write path, so a refusal leaves the file, epoch and counter as they
  // were.
  if (config.is_owner_projection()) {
    auto health = fresh_health(machine);
    if (!health || !health->ownerProjectionV2)
      return std::unexpected(std::string("Update or enable the blocking helper before starting this session."));
  }
  return apply_block_impl(std::move(config), projection, machine);
}

}  // namespace blocking
