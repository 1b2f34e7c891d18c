// The block configuration handed to the helper in BlockConfig.json: its records, the strict reader
// and the byte-stable writer of the file, and the projection state of this process (the lock that
// serialises every write and removal of the file, the generation counter and the epoch).
//
// The records and codec functions are pure and may be called from any thread. The write path runs
// only while the projection lock is held (`Projection::Guard`); whoever holds it may block on file
// I/O. Readers of the file take no lock: the file is replaced by a rename, never rewritten in place.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.h"
#include "platform/json.h"

namespace blocking {

inline constexpr std::string_view kConfigFileName = "BlockConfig.json";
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

}  // namespace blocking
