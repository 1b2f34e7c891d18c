// A seal store on the manual clock in a temporary support folder, with small builders for the
// seal and schedule files it reads.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "helper/files.h"
#include "helper/records.h"
#include "helper/schedule_store.h"
#include "helper/seal_store.h"
#include "helper_test_support.h"
#include "platform/json.h"
#include "test_support.h"

namespace sealtest {

namespace fs = std::filesystem;
using helper::Seal;
using helper::StringList;

// The manual clock's wall time at start (its default) and a few spans.
constexpr double kT0 = 1'800'000'000'000;
constexpr double kMinute = 60'000;
constexpr double kHour = 3'600'000;

inline Seal seal(std::string id, double sealedAt, double endsAt, StringList apps = {"com.example.Chat"},
                 StringList domains = {"Chat.Example"}, std::optional<double> suspendUntil = std::nullopt) {
  return Seal{std::move(id), "Focus", "manual", std::move(apps), std::move(domains), sealedAt, endsAt, suspendUntil, {}, {}, {}};
}

inline helper::ScheduleWindow window(std::string id, double startsAt, double endsAt, bool hard = true,
                                     StringList apps = {"com.example.Game"}, StringList domains = {"Game.Example"}) {
  return helper::ScheduleWindow{std::move(id), "Evening", startsAt, endsAt, std::move(apps), std::move(domains), hard};
}

inline std::string sealFileText(std::vector<Seal> locks, std::map<std::string, double> released = {},
                                std::optional<double> releasedAllBefore = std::nullopt, std::int64_t version = 1) {
  helper::SealFile f;
  f.version = version;
  f.locks = std::move(locks);
  if (!released.empty()) f.released = std::move(released);
  f.releasedAllBeforeMs = releasedAllBefore;
  return helper::encodeDocument(f).value();
}

inline std::string scheduleFileText(std::vector<helper::ScheduleWindow> windows, std::int64_t version = 1) {
  return helper::encodeDocument(helper::ScheduleFile{version, kT0, std::move(windows)}).value();
}

inline std::vector<std::string> ids(const std::vector<Seal>& seals) {
  std::vector<std::string> out;
  for (const auto& s : seals) out.push_back(s.instanceId);
  return out;
}

class SealStoreFixture : public ::testing::Test {
 protected:
  testsupport::TempDir dir_;
  helpertest::FakePlatform fakes_;
  fs::path support_ = dir_.path() / "support";
  fs::path config_ = support_ / "BlockConfig.json";
  std::unique_ptr<helper::Environment> env_;
  std::unique_ptr<helper::SealStore> store_;

  void SetUp() override {
    fs::create_directories(support_);
    env_ = fakes_.environment();
  }

  // A new store (a helper start); the previous one, if any, is gone first.
  helper::SealStore& start() {
    store_.reset();
    store_ = std::make_unique<helper::SealStore>(config_, *env_);
    return *store_;
  }
  helper::SealStore& store() { return *store_; }

  double wall() const { return fakes_.clock.wallMsFraction(); }
  // Time passes awake (both clocks), then one tick.
  void tickAfter(double ms) {
    fakes_.clock.advanceMs(static_cast<std::int64_t>(ms));
    store_->tick();
  }

  fs::path at(const std::string& name) const { return support_ / name; }
  void put(const std::string& name, const std::string& text) {
    std::ofstream out(at(name), std::ios::binary | std::ios::trunc);
    out << text;
  }
  bool has(const std::string& name) const { return helper::entryExists(at(name)); }
  std::string read(const std::string& name) const { return helper::readFile(at(name)).value_or("<missing>"); }
  void putSeals(std::vector<Seal> locks, std::map<std::string, double> released = {},
                std::optional<double> releasedAllBefore = std::nullopt) {
    put("HardLocks.json", sealFileText(std::move(locks), std::move(released), releasedAllBefore));
  }
  void putAdopted(std::vector<Seal> locks) { put("AdoptedLocks.json", sealFileText(std::move(locks))); }
  std::vector<std::string> adoptedIds() const {
    auto f = helper::decodeDocument<helper::SealFile>(read("AdoptedLocks.json"));
    return f ? ids(f->locks) : std::vector<std::string>{"<unreadable>"};
  }

  json::Value state() const { return json::parse_strict(read("HardLockState.json")).value_or(nullptr); }
  // Served time of a seal as the running store holds it (the state file has it at most a minute
  // behind), else from the state file; -1 when it has no entry.
  double served(const std::string& id) const {
    if (store_) return store_->servedMs(id).value_or(-1.0);
    return state()["served"].value(id, -1.0);
  }
  // The published verdict of a seal: "held <remaining>", "over" or "none".
  std::string verdict(const std::string& id) const {
    auto doc = json::parse_strict(read("HardLockVerdicts.json")).value_or(nullptr);
    if (!doc.is_object() || !doc["seals"].is_object() || !doc["seals"].contains(id)) return "none";
    const auto& v = doc["seals"][id];
    if (!v.value("held", false)) return "over";
    return "held " + std::to_string(static_cast<std::int64_t>(v.value("remainingMs", -1.0)));
  }
  double rebase(const std::string& id) const { return state()["rebaseMs"].value(id, -1.0); }

  std::size_t logged(const std::string& line) const { return fakes_.log.count("[kelvane-helper] " + line); }
};

}  // namespace sealtest
