// HardLockState.json as the desktop program reads it, together with its own HardLocks.json, through
// the whole of `hard_lock_state`: whatever the helper's file holds, the view the page receives has
// only finite times and a remaining unlock wait that is a number or absent, and it is the default
// state (nothing pending, never unlocked) whenever the file is not a strict JSON object.
//
// Input: the bytes of HardLockState.json, optionally followed by a NUL byte and the bytes of
// HardLocks.json. Both files live in a support directory under a temporary HOME set once.
#include <unistd.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "blocking/hardlock.h"
#include "fuzz_support.h"
#include "platform/fake/manual_clock.h"
#include "platform/json.h"
#include "store/paths.h"

namespace {

namespace fs = std::filesystem;

const fs::path& supportDir() {
  static const fs::path dir = [] {
    std::string home = (fs::temp_directory_path() / "kelvane-fuzz-XXXXXX").string();
    if (::mkdtemp(home.data()) == nullptr) std::abort();
    ::setenv("HOME", home.c_str(), 1);
    auto made = paths::support_dir();
    if (!made) std::abort();
    return *made;
  }();
  return dir;
}

void put(const fs::path& file, std::string_view bytes, bool present) {
  if (!present) {
    std::error_code ec;
    fs::remove(file, ec);
    return;
  }
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out.good()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto input = fuzz::text(data, size);
  const auto nul = input.find('\0');
  const auto stateText = input.substr(0, nul);
  const bool hasSeals = nul != std::string_view::npos;
  const auto sealText = hasSeals ? input.substr(nul + 1) : std::string_view{};

  const fs::path& dir = supportDir();
  put(dir / hardlock::kHelperStateFileName, stateText, true);
  put(dir / hardlock::kSealFileName, sealText, hasSeals);

  const hardlock::HelperState state = hardlock::read_helper_state();
  FUZZ_CHECK(std::isfinite(state.unlockedAtMs));
  FUZZ_CHECK(!state.unlockRemainingMs || std::isfinite(*state.unlockRemainingMs));
  auto parsed = json::parse_strict(stateText);
  if (!parsed || !parsed->is_object()) FUZZ_CHECK(state.unlockedAtMs == 0 && !state.unlockRemainingMs);

  const platform::fake::ManualClock clock;
  const hardlock::HardLockView view = hardlock::hard_lock_state(clock);
  FUZZ_CHECK(view.count == view.labels.size());
  FUZZ_CHECK(view.manualInstanceIds.size() <= view.count);
  FUZZ_CHECK(view.nextReleaseMs.has_value() == (view.count > 0));
  FUZZ_CHECK(view.unlockedAtMs == state.unlockedAtMs && view.unlockRemainingMs == state.unlockRemainingMs);
  // The reply goes to the page as JSON text; every number in it must have a JSON form.
  FUZZ_CHECK(json::dump_file_text(hardlock::to_json(view)).has_value());
  return 0;
}
