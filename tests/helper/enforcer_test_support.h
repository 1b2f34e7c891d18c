// A real Enforcer over in-memory fakes, with seal and schedule stores whose published sets the
// test fills in, and a writer for BlockConfig.json.
#pragma once

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "helper/enforcer.h"
#include "helper/files.h"
#include "helper_test_support.h"
#include "test_support.h"

namespace helpertest {

namespace fs = std::filesystem;

// Writes the inherited sets directly, so a test decides what is sealed without preparing a seal
// file.
class TestSealStore final : public helper::SealStore {
 public:
  using SealStore::SealStore;
  // Always an empty release state, so nothing counts as released while the enforcer runs.
  helper::ReleaseState appReleaseState() override { return {}; }
  void setApps(std::set<std::string> apps) { sealApps_ = std::move(apps); }
  void setDomains(helper::StringList domains) { sealDomains_ = std::move(domains); }
};

class TestScheduleStore final : public helper::ScheduleStore {
 public:
  using ScheduleStore::ScheduleStore;
  // Replaces the whole set instead of adding to it, as the other setters here do.
  void setApps(std::set<std::string> apps) { apps_ = std::move(apps); }
  void setDomains(helper::StringList domains) { domains_ = std::move(domains); }
};

// One owner of a protocol-2 configuration as JSON.
inline json::Value owner(std::string id, std::vector<std::string> apps, std::vector<std::string> domains,
                         std::string mode = "blocklist", double endsAtMs = 1'900'000'000'000.0) {
  // There is no resumeAtMs, so the owner is not on a break; tests that need one add the key to the
  // returned value.
  return json::Value{{"instanceId", std::move(id)}, {"kind", "manual"},       {"apps", std::move(apps)},
                     {"domains", std::move(domains)}, {"mode", std::move(mode)}, {"hard", false},
                     {"endsAtMs", endsAtMs}};
}

// A protocol-2 configuration as JSON.
inline json::Value projection(std::string epoch, std::uint64_t generation, json::Value owners) {
  // The lists at the top level stay empty and the top-level mode is "blocklist", so what a test
  // sees blocked, or any other mode, comes from the owners.
  return json::Value{{"protocolVersion", 2}, {"owners", std::move(owners)}, {"epoch", std::move(epoch)},
                     {"generation", generation}, {"sessionId", "s"},       {"apps", json::Value::array()},
                     {"domains", json::Value::array()}, {"mode", "blocklist"}, {"hardLock", false},
                     {"adult", false}};
}

// A single-owner configuration as JSON.
inline json::Value singleOwner(std::vector<std::string> apps, std::vector<std::string> domains, std::string mode,
                               std::optional<double> endsAtMs = std::nullopt) {
  json::Value v{{"sessionId", "s"}, {"apps", std::move(apps)}, {"domains", std::move(domains)},
                {"mode", std::move(mode)}, {"hardLock", false}, {"adult", false}};
  // Without an end the key is absent, not null.
  if (endsAtMs) v["endsAtMs"] = *endsAtMs;
  return v;
}

// Members are destroyed in reverse order, so the enforcer goes before the stores, the environment
// and the fakes it was built over. Keep each member below the ones it is made from.
struct EnforcerFixture {
  testsupport::TempDir dir;
  FakePlatform fakes;
  std::unique_ptr<helper::Environment> env = fakes.environment();
  fs::path support = dir.path() / "support";
  fs::path config = support / "BlockConfig.json";
  std::unique_ptr<TestSealStore> seals;
  std::unique_ptr<TestScheduleStore> schedules;
  std::unique_ptr<helper::Enforcer> enforcer;

  EnforcerFixture() {
    // An output stream does not create directories, so this one must exist before a test writes
    // its configuration.
    fs::create_directories(support);
    seals = std::make_unique<TestSealStore>(config, *env);
    schedules = std::make_unique<TestScheduleStore>(config, *env);
  }
  // Builds the enforcer (its construction reloads once).
  helper::Enforcer& build() {
    // Building again destroys the previous enforcer, and references returned earlier then dangle.
    enforcer = std::make_unique<helper::Enforcer>(config, *seals, *schedules, *env);
    return *enforcer;
  }

  void writeConfig(const json::Value& v) const { writeText(json::dump_pretty(v)); }
  // Replaces the whole file byte for byte. The temporary stream closes at the end of the
  // statement, so a reload right after it reads the complete text.
  void writeText(const std::string& text) const { std::ofstream(config, std::ios::binary | std::ios::trunc) << text; }
  void removeConfig() const { fs::remove(config); }

  // Needs build() first, since the pointer is null until then. The time comes from the fake clock,
  // so advancing it is enough to change the result of a reload.
  void reload() { enforcer->reload(env->wallMs()); }
  // The enforcer's steps of one tick, in the tick's order.
  void tick() {
    // The reload comes first so that both sweeps work on the current file and time. The
    // acknowledgements come last because they rest on what the sweeps of this same tick found.
    reload();
    enforcer->processProbes();
    enforcer->sweepApps();
    enforcer->sweepWeb();
    enforcer->acknowledgeStudyRoomEnforcement();
    enforcer->acknowledgeProjectionEnforcement();
  }

  json::Value fileJson(const std::string& name) const {
    // A missing file and one that does not parse both give null, which compares unequal to any
    // expected object.
    auto text = helper::readFile(support / name);
    if (!text) return nullptr;
    return json::parse_strict(*text).value_or(nullptr);
  }
  // Adds the helper's log prefix, so tests pass only the message itself.
  std::size_t logCount(const std::string& message) const { return fakes.log.count("[kelvane-helper] " + message); }
};

}  // namespace helpertest
