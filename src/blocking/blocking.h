// The block configuration handed to the helper in BlockConfig.json: its records, the strict reader
// and the byte-stable writer of the file, the projection state of this process (the lock that
// serialises every write and removal of the file, the generation counter and the epoch), and the
// commands over it: apply_block, stop_blocking, blocking_status (the BlockingStatus reply).
//
// The records and codec functions are pure and may be called from any thread. The write path runs
// only while the projection lock is held (`Projection::Guard`); whoever holds it may block on file
// I/O. Readers of the file take no lock: the file is replaced by a rename, never rewritten in place.
// apply_block runs as a task of the asynchronous runtime and takes the study rooms' blocker lock
// before the projection lock, always in that order; stop_blocking takes only the projection lock.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "blocking/helper_status.h"
#include "platform/clock.h"
#include "platform/exchange_files.h"
#include "platform/json.h"
#include "shell/runtime.h"

namespace blocking {

inline constexpr std::string_view kConfigFileName = exchange::kBlockConfig.name;
inline constexpr std::string_view kLogTarget = "kelvane_lib::blocking";

// One active owner of blocking (the manual session, a preset run, a schedule occurrence).
// Fields in file order.
struct OwnerProjection {
  std::string instanceId;
  std::string kind;  // carried for the page, never interpreted here
  std::vector<std::string> apps;
  std::vector<std::string> domains;
  std::string mode;  // "blocklist" or "allowlist" in a valid owner
  bool hard = false;
  double endsAtMs = 0;
  std::optional<double> resumeAtMs;  // only while the owner is on a break

  friend bool operator==(const OwnerProjection&, const OwnerProjection&) = default;
};

// The block configuration. protocolVersion 2 is the owner projection (owners + the union of their
// targets at the top level); absent or 1 is the single-owner form described by the top level alone.
// Fields in file order.
struct BlockConfig {
  std::optional<std::uint32_t> protocolVersion;
  std::optional<std::vector<OwnerProjection>> owners;
  std::optional<std::string> epoch;
  std::optional<std::uint64_t> generation;
  std::string sessionId;
  std::vector<std::string> apps;
  std::vector<std::string> domains;
  std::string mode;
  bool hardLock = false;
  bool adult = false;
  std::optional<double> endsAtMs;  // none = no end

  bool is_owner_projection() const { return protocolVersion == 2u; }
  friend bool operator==(const BlockConfig&, const BlockConfig&) = default;
};

// Decodes a configuration from a JSON value (the `config` argument of apply_block, or a parsed
// file). Required keys must be present and not null; optional keys may be absent or null; unknown
// keys are ignored; a wrong kind, a fraction or exponent in an integer field, a number out of
// range and a non-finite number are errors naming the key.
std::expected<BlockConfig, std::string> config_from_json(const json::Value& v);
// Parses the file text: one JSON object and nothing but whitespace after it, no key twice.
std::expected<BlockConfig, std::string> parse_config(std::string_view text);
// The exact file text: all eleven keys in order (absent as null), owners' keys in order with
// `resumeAtMs` left out when absent, pretty-printed without a final newline (json::dump_file_text).
// Fails only for a non-finite number.
std::expected<std::string, std::string> config_to_text(const BlockConfig& config);
// The configuration in a file, or none when the file is missing, unreadable or does not parse.
std::optional<BlockConfig> read_config_file(const std::filesystem::path& file);

// The projection state of one desktop-program process: one lock guarding the generation counter
// and every write or removal of BlockConfig.json, and the process epoch ("<pid>-<wall ms>"),
// created the first time a protocol-2 configuration is stamped and then fixed. A holder that
// leaves by an exception poisons the lock for good, as a half-done write must not be built on.
//
// `process_projection()` is the one instance of the running program; tests build their own with
// a chosen process id and clock, which is how a second process is simulated.
class Projection {
 public:
  Projection(std::int64_t pid, const platform::Clock& clock) : pid_(pid), clock_(clock) {}
  Projection(const Projection&) = delete;
  Projection& operator=(const Projection&) = delete;

  class Guard {
   public:
    Guard(Guard&& other) noexcept;
    Guard& operator=(Guard&&) = delete;
    ~Guard();
    // The process's generation counter: 0 at start, advanced only by assign_projection.
    std::uint64_t& counter();
    // The process epoch, created on first use.
    const std::string& epoch();
    // The epoch if it was created already.
    const std::optional<std::string>& epoch_if_created() const;
    const platform::Clock& clock() const { return owner_->clock_; }

   private:
    friend class Projection;
    explicit Guard(Projection& owner);
    Projection* owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_at_entry_;
  };

  // Takes the lock, waiting as long as it takes. Error: "projection lock poisoned".
  std::expected<Guard, std::string> lock();

 private:
  std::mutex mutex_;
  bool poisoned_ = false;  // guarded by mutex_
  std::uint64_t counter_ = 0;
  std::optional<std::string> epoch_;
  std::int64_t pid_;
  const platform::Clock& clock_;
};

// The running program's projection state: this process's id and the system clock.
Projection& process_projection();

// The write path of a configuration, with the projection lock held. In order:
//  - refuses a protocolVersion other than absent, 1 or 2, which the helper would never enforce;
//  - protocol 2: refuses missing owners ("missing owners") and invalid owners ("invalid owner
//    projection"), then drops the program's own bundle identifiers from each owner's apps;
//  - drops the program's own identifiers from the top-level apps (every form);
//  - refuses a hard-locked blocklist with nothing to block ("no_targets: ...");
//  - finds the support directory (its error text is returned unchanged);
//  - protocol 2: stamps epoch and generation against the file as it is (assign_projection);
//  - writes BlockConfig.json atomically unless it already holds exactly these bytes; a failed
//    write removes the file and tries once more ("cannot write config: {}"), and a write is logged.
// On success `config` is the configuration as written. Nothing is written after a refusal.
std::expected<void, std::string> write_projection(Projection::Guard& guard, BlockConfig& config);

// What the page is told about blocking: what BlockConfig.json requests and what the helper
// acknowledges. Keys in declared order.
struct BlockingStatus {
  bool active = false;
  std::string platform = "macos";
  bool supported = false;  // the helper is alive (helper_probe)
  std::uint32_t appsCount = 0;
  std::uint32_t domainsCount = 0;
  std::optional<std::string> sessionId{};
  std::optional<std::string> helperVersion{};
  // From the heartbeat only while it is fresh (fresh_health); false and null otherwise.
  bool ownerProjectionV2 = false;
  std::optional<std::string> appliedEpoch{};
  std::optional<std::uint64_t> appliedGeneration{};
  // The configuration's own pair.
  std::optional<std::string> requestedEpoch{};
  std::optional<std::uint64_t> requestedGeneration{};

  friend bool operator==(const BlockingStatus&, const BlockingStatus&) = default;

  // The status of a configuration. Active: in protocol 2 with an owners list, some owner ends
  // after now (whatever its targets or break); otherwise no end, or an end after now.
  static BlockingStatus from_config(const BlockConfig& config, const Machine& machine = system_machine());
  // The status without a configuration (the helper's part still filled in).
  static BlockingStatus idle(const Machine& machine = system_machine());
  json::Ordered to_json() const;
};

// Whether the configuration counts as active at `now` (see BlockingStatus::from_config).
bool config_active(const BlockConfig& config, double now);

// The write path with its reply: takes the projection lock ("projection lock poisoned"), writes
// the configuration (write_projection, whose refusals are returned unchanged) and, still holding
// the lock, answers the status of the configuration as written (its epoch and generation).
std::expected<BlockingStatus, std::string> apply_block_impl(BlockConfig config,
                                                            Projection& projection = process_projection(),
                                                            const Machine& machine = system_machine());

// Removes BlockConfig.json under the projection lock; a missing file is a silent success. The
// epoch and generation counter stay. Errors: "projection lock poisoned", the support directory's
// text, "cannot remove config: {}".
std::expected<void, std::string> stop_blocking(Projection& projection = process_projection());

// The status of BlockConfig.json as it is (no lock); idle when it is missing or does not parse.
BlockingStatus blocking_status(const Machine& machine = system_machine());

// Whether BlockConfig.json holds an owner that blocks something now (no lock); false when the
// file is missing or does not parse. The study rooms ask it before taking the blocker.
bool ordinary_focus_active(const platform::Clock& clock = platform::systemClock());

// What apply_block needs of the study rooms: the blocker lock (held by a room only while it
// decides to take the blocker and saves that it did, never across a network request), the account
// generation (a counter that moves on every change of signed-in account or session token), the
// signed-in account (its error means nobody is signed in) and whether a room of that account
// reserves the blocker now. The program's hooks come from friend_focus; tests give their own.
struct RoomHooks {
  std::mutex& blocker_lock;
  std::function<std::uint64_t()> account_generation;
  std::function<std::expected<std::string, std::string>()> current_account;
  std::function<bool()> local_room_reserved;
};

// The body of the command apply_block. Holds the blocker lock for its whole run (released on every
// path), so a room never arms beside a focus this writes, and never waits for a room's network
// request. Refuses, in this order: an account change while it waited for the lock, or an
// expected owner that is not the signed-in account ("account_changed"); a configuration with a
// live owner while a study room reserves the blocker ("Finish the study room before starting
// another focus."); protocol 2 without a fresh heartbeat that understands owner projections
// ("Update or enable the blocking helper before starting this session."). Then apply_block_impl.
std::expected<BlockingStatus, std::string> apply_block(const RoomHooks& rooms, BlockConfig config,
                                                       const std::optional<std::string>& expected_owner,
                                                       Projection& projection = process_projection(),
                                                       const Machine& machine = system_machine());

}  // namespace blocking
