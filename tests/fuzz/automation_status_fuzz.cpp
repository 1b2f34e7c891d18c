// AutomationStatus.json as the desktop program reads it, through the whole of `automation_status`
// with every supported browser installed: whatever the helper's file holds (it is written in place,
// so a half-written file is ordinary), each browser's state is the string the file records for it,
// or "unknown" when the file does not parse or records no string for it.
//
// The file lives in a support directory under a temporary HOME set once.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "blocking/helper_status.h"
#include "fuzz_support.h"
#include "platform/fake/manual_clock.h"
#include "platform/json.h"
#include "store/paths.h"

namespace {

namespace fs = std::filesystem;

fs::path statusFile() {
  static const fs::path file = [] {
    std::string home = (fs::temp_directory_path() / "kelvane-fuzz-XXXXXX").string();
    if (::mkdtemp(home.data()) == nullptr) std::abort();
    ::setenv("HOME", home.c_str(), 1);
    auto dir = paths::support_dir();
    if (!dir) std::abort();
    return *dir / blocking::kAutomationStatusFileName;
  }();
  return file;
}

// Every browser is installed: `mdfind` finds each one. (No recording fake: the fuzzer calls this
// millions of times.)
class AllInstalled final : public platform::SystemTool {
 public:
  std::expected<platform::ToolOutput, std::string> run(std::string_view, const std::vector<std::string>&) override {
    platform::ToolOutput found;
    found.exitCode = 0;
    found.out = "/Applications/Browser.app\n";
    return found;
  }
  std::expected<void, std::string> start(std::string_view, const std::vector<std::string>&) override { return {}; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto input = fuzz::text(data, size);
  {
    std::ofstream out(statusFile(), std::ios::binary | std::ios::trunc);
    out.write(input.data(), static_cast<std::streamsize>(input.size()));
    if (!out.good()) std::abort();
  }
  static AllInstalled tools;
  static const platform::fake::ManualClock clock;

  const auto browsers = blocking::automation_status({clock, tools});
  FUZZ_CHECK(browsers.size() == std::size(blocking::kSupportedBrowsers));
  const auto parsed = json::parse_strict(input);
  for (std::size_t i = 0; i < browsers.size(); ++i) {
    const auto& b = browsers[i];
    FUZZ_CHECK(b.bundleId == blocking::kSupportedBrowsers[i].bundleId && b.installed);
    std::string expected = "unknown";
    if (parsed && parsed->is_object())
      if (auto it = parsed->find(b.bundleId); it != parsed->end() && it->is_string()) expected = it->get<std::string>();
    FUZZ_CHECK(b.status == expected);
    FUZZ_CHECK(json::dump_file_text(b.to_json()).has_value());
  }
  return 0;
}
