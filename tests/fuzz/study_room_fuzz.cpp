// StudyRoom.json, written by the desktop program, and the helper's own StudyRoomState.json, read
// back at start-up, through the helper's real StudyRoomStore on a support directory: the input is
// written as both files, a store is built (reading the state file) and ticks once (reading the
// policy) at a time inside the policy's window when the input names one.
//
// Whatever the files hold: a decoded record encodes and decodes back to itself; the store takes a
// released or expired id only from a state file that decodes within its size limit with version 1;
// it enforces a policy only when the policy file decodes within its limit, with version 1, and the
// store's own validity check accepts exactly that policy; its heartbeat keys are writable JSON.
#include <unistd.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "fuzz_support.h"
#include "helper/environment.h"
#include "helper/records.h"
#include "helper/study_room_store.h"
#include "platform/fake/fake_bundles.h"
#include "platform/fake/manual_clock.h"
#include "platform/json.h"

namespace {

namespace fs = std::filesystem;

template <typename Record>
std::optional<Record> decodesAndRoundTrips(std::string_view input) {
  auto record = helper::decodeDocument<Record>(input);
  if (!record) return std::nullopt;
  auto encoded = helper::encodeDocument(*record);
  FUZZ_CHECK(encoded.has_value());
  auto back = helper::decodeDocument<Record>(*encoded);
  FUZZ_CHECK(back.has_value() && *back == *record);
  return *record;
}

class Store final : public helper::StudyRoomStore {
 public:
  using StudyRoomStore::StudyRoomStore;
  using StudyRoomStore::valid;
  const std::optional<std::string>& expiredPolicyId() const { return expiredPolicyId_; }
};

class NoLog final : public platform::SystemLog {
 public:
  void log(std::string_view) override {}
};

struct World {
  fs::path dir;
  platform::fake::ManualClock clock;
  NoLog log;
  platform::fake::FakeMainBundle bundle;
  helper::Environment env{helper::Environment::Platform{.clock = &clock, .log = &log, .mainBundle = &bundle},
                          std::nullopt};
  World() {
    std::string made = (fs::temp_directory_path() / "kelvane-fuzz-XXXXXX").string();
    if (::mkdtemp(made.data()) == nullptr) std::abort();
    dir = made;
  }
};

void put(const fs::path& file, std::string_view bytes) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out.good()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static World world;
  const auto input = fuzz::text(data, size);
  const auto file = decodesAndRoundTrips<helper::StudyRoomFile>(input);
  const auto state = decodesAndRoundTrips<helper::StudyRoomReleaseState>(input);

  put(world.dir / "StudyRoom.json", input);
  put(world.dir / "StudyRoomState.json", input);
  Store store(world.dir / "BlockConfig.json", world.env);

  const bool stateUsable = state && state->version == 1 && size <= helper::StudyRoomStore::kReleaseStateLimit;
  if (store.releasedPolicyId()) FUZZ_CHECK(stateUsable && store.releasedPolicyId() == state->releasedPolicyId);
  if (store.expiredPolicyId()) FUZZ_CHECK(stateUsable && store.expiredPolicyId() == state->expiredPolicyId);

  double wall = 1'800'000'000'000;
  if (file && file->policy && std::isfinite(file->policy->startsAtMs) && std::isfinite(file->policy->armedAtMs))
    wall = std::max(file->policy->startsAtMs, file->policy->armedAtMs);
  const double mono = 5'000'000;
  store.tick(wall, mono, {}, {}, true);

  if (auto active = store.activePolicy(wall, mono)) {
    FUZZ_CHECK(file && file->version == 1 && size <= helper::StudyRoomStore::kPolicyFileLimit);
    FUZZ_CHECK(file->policy && *file->policy == *active && Store::valid(*active));
  }
  FUZZ_CHECK(json::dump_file_text(json::Ordered(store.healthFields(wall, mono))).has_value());
  return 0;
}
