// A study-room store in a temporary support directory, on fakes, with StudyRoom.json written the
// way the desktop program writes it (compact, keys sorted, whole times as integers).
#pragma once

#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "helper/files.h"
#include "helper/study_room_store.h"
#include "helper_test_support.h"
#include "platform/json.h"
#include "test_support.h"

namespace studyroomtest {

namespace fs = std::filesystem;
using helper::StudyRoomPolicy;

// A wall time well after 1970 and a monotonic reading, both arbitrary.
inline constexpr double kStart = 1'800'000'000'000;
inline constexpr double kMono = 5'000'000;
inline constexpr double kHour = 3'600'000;

// A one-hour room that began at kStart and was armed one second later.
inline StudyRoomPolicy roomPolicy(std::string policyId = "mac.0123456789abcdef01234567.1800000001000") {
  StudyRoomPolicy p;
  p.policyId = policyId;
  p.sessionId = policyId;
  p.roomId = "0123456789abcdef01234567";
  p.startsAtMs = kStart;
  p.endsAtMs = kStart + kHour;
  p.armedAtMs = kStart + 1'000;
  p.apps = {"com.example.Game"};
  p.domains = {"Example.com"};
  p.hardLock = true;
  return p;
}

// A whole time as the desktop writes it (an integer); anything else as a plain number.
inline json::Value timeValue(double t) {
  if (std::isfinite(t) && t >= 0 && t < 18446744073709551616.0 && std::floor(t) == t)
    return json::Value(static_cast<std::uint64_t>(t));
  return json::Value(t);
}

inline std::string desktopText(const std::optional<StudyRoomPolicy>& p) {
  json::Value doc = json::Value::object();
  doc["version"] = 1;
  doc["policy"] = nullptr;
  if (p) {
    json::Value o = json::Value::object();
    o["policyId"] = p->policyId;
    o["sessionId"] = p->sessionId;
    o["roomId"] = p->roomId;
    o["startsAtMs"] = timeValue(p->startsAtMs);
    o["endsAtMs"] = timeValue(p->endsAtMs);
    o["armedAtMs"] = timeValue(p->armedAtMs);
    o["apps"] = p->apps;
    o["domains"] = p->domains;
    o["hardLock"] = p->hardLock;
    doc["policy"] = std::move(o);
  }
  return json::dump_compact(doc);
}

// What is released by id (sessions; policies a manual unlock released) and the boot guard, for one
// tick.
struct Releases {
  std::set<std::string> released{};
  std::set<std::string> policies{};
  bool enabled = true;
};

// Observation ids in UUID form counted up from ...0001, so files come out byte-stable.
class CountingIdStore final : public helper::StudyRoomStore {
 public:
  using StudyRoomStore::StudyRoomStore;

 protected:
  std::string newObservationId() override {
    std::string n = std::to_string(++next_);
    return "00000000-0000-4000-8000-" + std::string(12 - n.size(), '0') + n;
  }

 private:
  int next_ = 0;
};

struct Room {
  testsupport::TempDir dir;
  helpertest::FakePlatform fakes;
  std::unique_ptr<helper::Environment> env = fakes.environment();
  fs::path config = dir.path() / "BlockConfig.json";
  fs::path roomFile = dir.path() / "StudyRoom.json";
  fs::path observationsFile = dir.path() / "StudyRoomObservations.json";
  fs::path stateFile = dir.path() / "StudyRoomState.json";
  bool countingIds = false;
  std::unique_ptr<helper::StudyRoomStore> store;

  explicit Room(bool fixedIds = false) : countingIds(fixedIds), store(make()) {}

  std::unique_ptr<helper::StudyRoomStore> make() {
    if (countingIds) return std::make_unique<CountingIdStore>(config, *env);
    return std::make_unique<helper::StudyRoomStore>(config, *env);
  }
  // The helper process starting again: a new store over the same folder.
  void restart() { store = make(); }

  void publishText(const std::string& text) {
    std::ofstream out(roomFile, std::ios::binary | std::ios::trunc);
    out << text;
  }
  void publish(const std::optional<StudyRoomPolicy>& p) { publishText(desktopText(p)); }

  void tick(double wall, double mono, const Releases& r = {}) {
    store->tick(wall, mono, r.released, r.policies, r.enabled);
  }
  std::optional<std::string> activeId(double wall, double mono) const {
    auto p = store->activePolicy(wall, mono);
    return p ? std::optional<std::string>(p->policyId) : std::nullopt;
  }

  std::string text(const fs::path& path) const { return helper::readFile(path).value_or("<missing>"); }
  // The observations file as decoded by its record; a file that does not decode fails the test.
  std::vector<helper::StudyRoomObservation> observations() const {
    auto file = helper::decodeDocument<helper::StudyRoomObservationFile>(text(observationsFile));
    if (!file) {
      ADD_FAILURE() << "StudyRoomObservations.json does not decode: " << file.error();
      return {};
    }
    EXPECT_EQ(file->version, 1);
    return file->events;
  }
};

}  // namespace studyroomtest
