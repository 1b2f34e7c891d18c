// BlockConfig.json on the road of a focus session: the desktop program's write path (as apply_block
// runs it) and the helper's Enforcer reloading the file, each on a fresh support directory state.
//
// Whatever lies in the file, the enforcer takes it whole or not at all: a configuration it accepts
// is exactly what the file decodes to. And whatever configuration the desktop program's write path
// accepts and writes, the enforcer accepts exactly that configuration, so a session the desktop
// program started is never ignored by the helper.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "block_config_compare.h"
#include "blocking/blocking.h"
#include "fuzz_support.h"
#include "helper/enforcer.h"
#include "helper/environment.h"
#include "helper/records.h"
#include "helper/schedule_store.h"
#include "helper/seal_store.h"
#include "platform/fake/fake_bundles.h"
#include "platform/fake/manual_clock.h"
#include "store/paths.h"

namespace {

namespace fs = std::filesystem;

class NoLog final : public platform::SystemLog {
 public:
  void log(std::string_view) override {}
};

// A support directory under a temporary HOME (the desktop program finds it there), the helper's
// environment on fakes, and its two stores, built once.
struct World {
  platform::fake::ManualClock clock;
  NoLog log;
  platform::fake::FakeMainBundle bundle;
  helper::Environment env{helper::Environment::Platform{.clock = &clock, .log = &log, .mainBundle = &bundle},
                          std::nullopt};
  fs::path config;
  std::unique_ptr<helper::SealStore> seals;
  std::unique_ptr<helper::ScheduleStore> schedules;

  World() {
    std::string home = (fs::temp_directory_path() / "kelvane-fuzz-XXXXXX").string();
    if (::mkdtemp(home.data()) == nullptr) std::abort();
    ::setenv("HOME", home.c_str(), 1);
    auto support = paths::support_dir();
    if (!support) std::abort();
    config = *support / blocking::kConfigFileName;
    seals = std::make_unique<helper::SealStore>(config, env);
    schedules = std::make_unique<helper::ScheduleStore>(config, env);
  }

  // What a freshly started enforcer makes of the file as it is now.
  std::optional<helper::BlockConfig> enforcerView() {
    helper::Enforcer enforcer(config, *seals, *schedules, env);
    enforcer.reload(env.wallMs());
    return enforcer.lastValidProjection();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static World world;
  const auto input = fuzz::text(data, size);

  {
    std::ofstream out(world.config, std::ios::binary | std::ios::trunc);
    out.write(input.data(), static_cast<std::streamsize>(input.size()));
    if (!out.good()) std::abort();
  }
  if (auto taken = world.enforcerView()) {
    auto decoded = helper::decodeDocument<helper::BlockConfig>(input);
    FUZZ_CHECK(decoded.has_value() && *decoded == *taken);
  }

  auto config = blocking::parse_config(input);
  if (!config) return 0;
  blocking::Projection projection(4242, world.clock);
  auto guard = projection.lock();
  FUZZ_CHECK(guard.has_value());
  if (!blocking::write_projection(*guard, *config)) return 0;
  auto taken = world.enforcerView();
  FUZZ_CHECK(taken.has_value());
  FUZZ_CHECK(fuzz::sameConfig(*config, *taken));
  return 0;
}
