// A stand-in for the enforcement helper as the desktop program sees it, for tests: a temporary
// HOME whose support directory the test fills with the helper's files, a manual clock, and a tool
// runner whose `kill -0` knows which process ids run and whose `pgrep` answers as the test says.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>

#include "blocking/helper_status.h"
#include "platform/fake/fake_system_tool.h"
#include "platform/fake/manual_clock.h"
#include "test_support.h"

namespace testsupport {

inline constexpr std::int64_t kNowMs = 1'800'000'000'000;
inline constexpr std::uint32_t kHelperPid = 4242;

class FakeHelper {
 public:
  FakeHelper() {
    tools.on("/bin/kill", [this](const std::vector<std::string>& args) {
      const bool known = args.size() == 2 && args[0] == "-0" && running.contains(args[1]);
      return platform::fake::FakeSystemTool::exited(known ? 0 : 1, "", known ? "" : "kill: No such process\n");
    });
    tools.on("/usr/bin/pgrep", [this](const std::vector<std::string>&) {
      return platform::fake::FakeSystemTool::exited(helper_process_named ? 0 : 1, helper_process_named ? "777\n" : "");
    });
  }

  std::filesystem::path support() const { return home.path() / "Library/Application Support/in.kelvane.desktop"; }
  std::filesystem::path file(std::string_view name) const { return support() / name; }

  void write(std::string_view name, std::string_view text) const {
    std::filesystem::create_directories(support());
    std::ofstream(file(name), std::ios::binary | std::ios::trunc) << text;
  }

  // A heartbeat as the helper writes it (sorted keys, compact), stamped `age_ms` before now.
  void heartbeat(double age_ms, std::uint32_t pid = kHelperPid, std::optional<std::string> applied_epoch = {},
                 std::optional<std::uint64_t> applied_generation = {}, bool owner_projection_v2 = true) const {
    json::Value h = {{"ownerProjectionV2", owner_projection_v2},
                     {"pid", pid},
                     {"startedAtMs", static_cast<double>(kNowMs) - 60'000},
                     {"studyRoomActive", false},
                     {"studyRoomEndsAtMs", nullptr},
                     {"studyRoomExpiredPolicyId", nullptr},
                     {"studyRoomPolicyId", nullptr},
                     {"studyRoomProtocol", 1},
                     {"studyRoomReleasedPolicyId", nullptr},
                     {"studyRoomSessionId", nullptr},
                     {"updatedAtMs", clock.wallMsWhole() - age_ms},
                     {"version", "1.4.2"}};
    if (applied_epoch) h["appliedEpoch"] = *applied_epoch;
    if (applied_generation) h["appliedGeneration"] = *applied_generation;
    write(blocking::kHealthFileName, json::dump_compact(h));
  }

  blocking::Machine machine() { return blocking::Machine{clock, tools}; }

  TempDir home;
  ScopedEnv env{"HOME", home.path().string()};
  platform::fake::ManualClock clock{kNowMs};
  platform::fake::FakeSystemTool tools;
  std::set<std::string> running{std::to_string(kHelperPid)};  // pids that `kill -0` finds
  bool helper_process_named = false;                          // what `pgrep -x kelvane-helper` finds
};

}  // namespace testsupport
