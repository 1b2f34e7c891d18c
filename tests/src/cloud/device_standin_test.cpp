// This Mac's identity read through the simulated Mac's real hardware tools: each root is a machine
// of its own, and `macsimctl hardware` changes what the tools report.
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cctype>

#include "cloud/device.h"
#include "cloud/fingerprint.h"
#include "platform/mac_root.h"
#include "platform/system_tool.h"
#include "standin/hardware.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;

// Builds temporary folders that each act as the root of a Mac, with the simulated tools copied to
// the paths where the real ones live. KELVANE_MAC_ROOT then points the device and fingerprint code
// at one root, and only while its ScopedEnv lives, so the tools must be installed before the first
// lookup. The test compares two roots, then alters the first through macsimctl and repeats the
// lookups to see what each missing or changed answer does.
void install_tools(const fs::path& root) {
  for (const auto& [tool, folder] : std::vector<std::pair<std::string, std::string>>{
           {"ioreg", "usr/sbin"}, {"scutil", "usr/sbin"}, {"sysctl", "usr/sbin"},
           {"diskutil", "usr/sbin"}, {"networksetup", "usr/sbin"}, {"sw_vers", "usr/bin"}}) {
    fs::create_directories(root / folder);
    fs::copy_file(fs::path(KELVANE_BINARY_DIR) / "bin" / ("macsim-" + tool), root / folder / tool,
                  fs::copy_options::overwrite_existing);
  }
}

std::string lower(std::string s) {
  // std::tolower is undefined for negative values, hence the cast through unsigned char.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Gives the exit code of macsimctl, or -1 when it did not exit normally.
int macsimctl(const fs::path& root, const std::vector<std::string>& args) {
  std::vector<std::string> all{"--root", root.string()};
  all.insert(all.end(), args.begin(), args.end());
  // The child's HOME and its err file lie in here, so the directory has to outlive the waitpid.
  testsupport::TempDir home;
  const pid_t pid = testsupport::spawnWithHome(fs::path(KELVANE_BINARY_DIR) / "bin" / "macsimctl", all, home.path(),
                                               home.path() / "err");
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(DeviceStandIn, EachSimulatedMacIsAMachineOfItsOwn) {
  testsupport::TempDir first, second;
  install_tools(first.path());
  install_tools(second.path());

  std::optional<std::string> uuid_a, uuid_b;
  {
    testsupport::ScopedEnv root("KELVANE_MAC_ROOT", first.path().string());
    uuid_a = device::platform_uuid();
    ASSERT_TRUE(uuid_a.has_value());
    // Read after the first lookup, when the root already has a description. The tool's UUID is
    // compared in lower case because platform_uuid lowers it.
    auto hw = standin::loadHardware(first.path());
    ASSERT_TRUE(hw.has_value());
    EXPECT_EQ(*uuid_a, lower((*hw)["platformUUID"].get<std::string>()));
    EXPECT_EQ(device::computer_name(), "Simulated Mac");
    EXPECT_EQ(device::hardware_model(), "Mac14,3");
    EXPECT_EQ(device::os_version(), "14.5");
    const auto f = fingerprint::collect();
    EXPECT_EQ(f.mg, uuid_a);
    ASSERT_TRUE(f.vs.has_value());
    // A UUID's 36 characters without its four dashes.
    EXPECT_EQ(f.vs->size(), 32u);
    EXPECT_EQ(f.mac.size(), 1u);
    EXPECT_TRUE(f.hw);
    EXPECT_EQ(device::platform_uuid(), uuid_a);  // minted once, then kept
  }
  {
    testsupport::ScopedEnv root("KELVANE_MAC_ROOT", second.path().string());
    uuid_b = device::platform_uuid();
  }
  ASSERT_TRUE(uuid_b.has_value());
  EXPECT_NE(*uuid_a, *uuid_b);

  ASSERT_EQ(macsimctl(first.path(), {"hardware", "unset", "platformUUID"}), 0);
  ASSERT_EQ(macsimctl(first.path(), {"hardware", "unset", "computerName"}), 0);
  ASSERT_EQ(macsimctl(first.path(), {"hardware", "set", "hardwarePorts",
                                     R"([{"port":"Ethernet","device":"en1","address":"3c:07:54:00:00:01"}])"}),
            0);
  // Both refusals exit with 2 and leave the description as it was: the address set just before is
  // still the one collected below.
  EXPECT_EQ(macsimctl(first.path(), {"hardware", "set", "hardwarePorts", "not json"}), 2);
  EXPECT_EQ(macsimctl(first.path(), {"hardware", "set", "serial", "x"}), 2);
  testsupport::ScopedEnv root("KELVANE_MAC_ROOT", first.path().string());
  EXPECT_FALSE(device::platform_uuid().has_value());
  EXPECT_NE(device::computer_name(), "Simulated Mac");  // scutil fails: the host's short name
  const auto f = fingerprint::collect();
  // Without a platform UUID the fingerprint is not hardware backed, yet the network addresses are
  // still collected.
  EXPECT_FALSE(f.hw);
  EXPECT_EQ(f.mac, std::vector<std::string>{"3c0754000001"});
  // The tools refuse questions a Mac would not answer this way.
  auto other = platform::systemTool().run("/usr/sbin/sysctl", {"-n", "hw.ncpu"});
  // The tool ran, so there is a value; its refusal shows only in the exit status.
  ASSERT_TRUE(other.has_value());
  EXPECT_FALSE(other->succeeded());

  // A folder where the machine's description goes: the tools fail in words, the program reads none.
  std::filesystem::remove(standin::hardwareFile(first.path()));
  // Merely removing the file would not do, because a root without a description still answered the
  // first lookup above. A directory in its place makes the read itself fail.
  std::filesystem::create_directory(standin::hardwareFile(first.path()));
  const auto unreadable = standin::loadHardware(first.path());
  ASSERT_FALSE(unreadable.has_value());
  EXPECT_NE(unreadable.error().find("cannot read"), std::string::npos) << unreadable.error();
  EXPECT_FALSE(device::platform_uuid().has_value());
}

}  // namespace
