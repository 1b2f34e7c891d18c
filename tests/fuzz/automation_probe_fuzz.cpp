// AutomationProbe.json as the helper's Enforcer consumes it. The desktop program writes it in place,
// so a half-written file is ordinary. Whatever the file holds: the helper deletes it exactly when
// it is a strict JSON array of strings (otherwise it stays, to be read again), and then asks each
// listed supported browser once per mention, and nothing else. Across the two programs: a probe
// the desktop program writes for any list of identifiers is consumed.
//
// Input: the file's bytes. Its lines also serve as the identifiers handed to the desktop writer.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "blocking/helper_status.h"
#include "fuzz_support.h"
#include "helper/enforcer.h"
#include "helper/environment.h"
#include "helper/schedule_store.h"
#include "helper/seal_store.h"
#include "platform/apple_script.h"
#include "platform/fake/fake_bundles.h"
#include "platform/fake/manual_clock.h"
#include "platform/json.h"

namespace {

namespace fs = std::filesystem;

class NoLog final : public platform::SystemLog {
 public:
  void log(std::string_view) override {}
};

// Counts the scripts it is asked to run and answers each with an empty result.
class CountingAppleScript final : public platform::AppleScript {
 public:
  std::expected<platform::AppleEventDescriptor, platform::AppleScriptError> execute(std::string_view) override {
    ++runs;
    return platform::AppleEventDescriptor::missingValue();
  }
  std::size_t runs = 0;
};

struct World {
  platform::fake::ManualClock clock;
  NoLog log;
  platform::fake::FakeMainBundle bundle;
  CountingAppleScript scripts;
  helper::Environment env{
      helper::Environment::Platform{.clock = &clock, .log = &log, .mainBundle = &bundle, .appleScript = &scripts},
      std::nullopt};
  fs::path dir;
  std::unique_ptr<helper::SealStore> seals;
  std::unique_ptr<helper::ScheduleStore> schedules;
  std::unique_ptr<helper::Enforcer> enforcer;

  World() {
    std::string made = (fs::temp_directory_path() / "kelvane-fuzz-XXXXXX").string();
    if (::mkdtemp(made.data()) == nullptr) std::abort();
    dir = made;
    const fs::path config = dir / "BlockConfig.json";
    seals = std::make_unique<helper::SealStore>(config, env);
    schedules = std::make_unique<helper::ScheduleStore>(config, env);
    enforcer = std::make_unique<helper::Enforcer>(config, *seals, *schedules, env);
  }

  // Writes the probe, lets the enforcer consume it; whether the file is gone, and the scripts sent.
  std::pair<bool, std::size_t> probe(std::string_view bytes) {
    const fs::path file = dir / blocking::kAutomationProbeFileName;
    {
      std::ofstream out(file, std::ios::binary | std::ios::trunc);
      out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
      if (!out.good()) std::abort();
    }
    scripts.runs = 0;
    enforcer->processProbes();
    std::error_code ec;
    const bool consumed = !fs::exists(file, ec);
    fs::remove(file, ec);
    return {consumed, scripts.runs};
  }
};

std::vector<std::string> lines(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    const auto end = text.find('\n', start);
    out.emplace_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static World world;
  const auto input = fuzz::text(data, size);

  const auto parsed = json::parse_strict(input);
  bool stringsOnly = parsed && parsed->is_array();
  std::size_t known = 0;
  if (stringsOnly)
    for (const auto& e : *parsed) {
      if (!e.is_string()) {
        stringsOnly = false;
        break;
      }
      known += helper::supportedBrowsers().contains(e.get<std::string>()) ? 1 : 0;
    }
  const auto [consumed, scripts] = world.probe(input);
  FUZZ_CHECK(consumed == stringsOnly);
  FUZZ_CHECK(scripts == (stringsOnly ? known : 0));

  if (auto text = blocking::automation_probe_text(lines(input))) FUZZ_CHECK(world.probe(*text).first);
  return 0;
}
