// This Mac's identity: the tools' outputs read exactly, the fingerprint's bytes, the fallback file,
// and when a stored identifier is kept or minted anew.
#include "cloud/device.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <regex>
#include <set>

#include "cloud/devices.h"
#include "cloud/fingerprint.h"
#include "cloud/guard.h"
#include "platform/fake/fake_system_tool.h"
#include "src/fake_shell.h"
#include "store/db.h"
#include "store/log.h"
#include "test_support.h"

namespace {

using platform::fake::FakeSystemTool;

// Checks this Mac's identity from the bottom up: parsers on fixed text, then the fingerprint and
// device_info on canned tool answers, then ensure_device_id, which weighs the stored identifier
// against the platform UUID. FakeMac takes over the process-wide tool runner while it lives, and a
// test changes its fields to change what the next lookup sees. DeviceIdentity adds a temporary
// HOME and a store. This constant is the lower-case form of the UUID in FakeMac's default ioreg
// answer, so "mac-" plus it is the identifier expected of an unaltered FakeMac.
const std::string kUuid = "4c4c4544-0042-3510-8052-b4c04f4d3732";

// The serial number comes first, so a parser that took any quoted value would pick the wrong one.
std::string ioreg_output(const std::string& uuid) {
  return "+-o Mac  <class IOPlatformExpertDevice, id 0x100000110>\n    {\n      \"IOPlatformSerialNumber\" = "
         "\"C02XYZ\"\n      \"IOPlatformUUID\" = \"" +
         uuid + "\"\n    }\n";
}

// A Mac whose tools answer from the fields below (nullopt: the tool fails).
struct FakeMac {
  std::optional<std::string> ioreg = ioreg_output("4C4C4544-0042-3510-8052-B4C04F4D3732");
  // This and networksetup start out failing, so a test gets a volume UUID or network addresses
  // only after setting them.
  std::optional<std::string> diskutil;
  std::optional<std::string> networksetup;
  std::optional<std::string> computer_name = "Studio Mac";
  std::optional<std::string> model = "Mac14,3";
  std::optional<std::string> os = "14.5";
  FakeSystemTool tools;

  FakeMac() {
    // The handler keeps the field's address, not its value, so later assignments to the field
    // reach the next run. A copied or moved FakeMac would still answer from the old object.
    auto answer = [](std::optional<std::string>* field) {
      return [field](const std::vector<std::string>&) -> std::expected<platform::ToolOutput, std::string> {
        if (!*field) return FakeSystemTool::exited(1, "", "failed");
        return FakeSystemTool::exited(0, **field);
      };
    };
    tools.on("/usr/sbin/ioreg", answer(&ioreg));
    tools.on("/usr/sbin/diskutil", answer(&diskutil));
    tools.on("/usr/sbin/networksetup", answer(&networksetup));
    tools.on("/usr/sbin/scutil", answer(&computer_name));
    tools.on("/usr/sbin/sysctl", answer(&model));
    tools.on("/usr/bin/sw_vers", answer(&os));
    // The answer behind computer_name when scutil fails; its line feed is trimmed, giving "host".
    tools.on("/bin/hostname", [](const std::vector<std::string>&) { return FakeSystemTool::exited(0, "host\n"); });
    // The FakeMac built last is the one in force. A test with two of them has to call
    // configure_tools again to choose the other.
    device::configure_tools(&tools);
  }
  // This unsets the runner whichever FakeMac is in force, so a test that outlives an inner one
  // must configure its own again.
  ~FakeMac() { device::configure_tools(nullptr); }
};

TEST(Device, RunTrimsAndRefusesFailuresEmptyOutputAndBadUtf8) {
  FakeSystemTool tools;
  device::configure_tools(&tools);
  tools.on("ok", [](auto&) { return FakeSystemTool::exited(0, "  14.5\r\n"); });
  tools.on("nonzero", [](auto&) { return FakeSystemTool::exited(3, "14.5"); });
  tools.on("blank", [](auto&) { return FakeSystemTool::exited(0, " \n\t"); });
  // A lone 0xE9 at the end starts a UTF-8 sequence that is not completed, so the text is refused
  // rather than passed on damaged.
  tools.on("latin1", [](auto&) { return FakeSystemTool::exited(0, "caf\xE9"); });
  // The output is usable and no exit code is set, so the signal alone has to make this a failure.
  tools.on("killed", [](auto&) {
    platform::ToolOutput o;
    o.signal = 9;
    o.out = "x";
    return o;
  });
  EXPECT_EQ(device::run("ok", {}), "14.5");
  // "missing" has no handler at all, which covers a tool that cannot be run.
  for (const char* tool : {"nonzero", "blank", "latin1", "killed", "missing"})
    EXPECT_FALSE(device::run(tool, {}).has_value()) << tool;
  device::configure_tools(nullptr);
}

TEST(Device, PlatformUuidFromTheFirstMatchingLine) {
  struct Case {
    std::string output;
    std::optional<std::string> uuid;
  };
  // Only the first line with the key counts: in the third row it holds 35 characters, so the
  // result is empty although a valid line follows. Extra quotes and spaces are stripped before the
  // check. The check covers length and characters but not where the dashes stand, which is why 36
  // dashes are accepted.
  const Case cases[] = {
      {ioreg_output("4C4C4544-0042-3510-8052-B4C04F4D3732"), kUuid},
      {"\"IOPlatformUUID\" =   \"\"4c4c4544-0042-3510-8052-b4c04f4d3732\"\"  \r\n", kUuid},
      {"a = b\n\"IOPlatformUUID\" = \"4c4c4544-0042-3510-8052-b4c04f4d373\"\n\"IOPlatformUUID\" = \"" + kUuid + "\"\n",
       std::nullopt},
      {"\"IOPlatformUUID\" = \"4c4c4544-0042-3510-8052-b4c04f4d373g\"\n", std::nullopt},
      {"\"IOPlatformUUID\" = \"------------------------------------\"\n", std::string(36, '-')},
      {"\"IOPlatformSerialNumber\" = \"C02\"\n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(device::parse_platform_uuid(c.output), c.uuid) << c.output;
}

TEST(Device, UuidV4HasVersionAndVariant) {
  std::array<std::uint8_t, 16> ones{};
  ones.fill(0xFF);
  // Version and variant overwrite bits of the input: byte 6 goes from ff to 4f and byte 8 from ff
  // to bf. With all zeros the same bytes become 40 and 80.
  EXPECT_EQ(device::format_uuid_v4(ones), "ffffffff-ffff-4fff-bfff-ffffffffffff");
  EXPECT_EQ(device::format_uuid_v4({}), "00000000-0000-4000-8000-000000000000");
  const std::regex shape("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  const auto a = device::uuid_v4(), b = device::uuid_v4();
  EXPECT_TRUE(std::regex_match(a, shape)) << a;
  EXPECT_NE(a, b);
}

TEST(Device, FallbackIdFile) {
  testsupport::TempDir dir;
  const auto folder = dir.path() / "support";
  const auto file = folder / "device-id";
  const std::regex minted("mac-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");

  // The folder does not exist yet, so the call has to create it before it can keep the identifier.
  const auto first = device::fallback_id(folder);
  EXPECT_TRUE(std::regex_match(first, minted)) << first;
  std::ifstream in(file);
  // The file holds the bare identifier, with no line feed after it.
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()), first);
  EXPECT_EQ(device::fallback_id(folder), first);

  // Any text that is not blank is kept after trimming, whatever its shape; nothing requires the
  // "mac-" form.
  std::ofstream(file) << "  legacy id \n";
  EXPECT_EQ(device::fallback_id(folder), "legacy id");
  // A blank file counts as no identifier, so a new one is minted instead of returning an empty
  // string.
  std::ofstream(file) << " \n";
  const auto again = device::fallback_id(folder);
  EXPECT_TRUE(std::regex_match(again, minted));
  EXPECT_NE(again, first);
  // A folder where the file goes: a fresh identifier, as with no usable folder.
  std::filesystem::remove(file);
  std::filesystem::create_directory(file);
  EXPECT_TRUE(std::regex_match(device::fallback_id(folder), minted));
  std::filesystem::remove(file);

  // No usable folder: a fresh identifier each time, nothing kept.
  std::ofstream(dir.path() / "plain") << "x";
  // The parent is a regular file, so the folder cannot be created below it.
  const auto a = device::fallback_id(dir.path() / "plain" / "sub");
  EXPECT_TRUE(std::regex_match(a, minted));
  EXPECT_NE(device::fallback_id(std::unexpected(std::string("HOME is not set"))), a);
}

TEST(Fingerprint, HardwarePortsTable) {
  const std::string output =
      "Hardware Port: Wi-Fi\nDevice: en0\nEthernet Address: a4:83:e7:11:22:33\n\n"
      "Hardware Port: Dup\nEthernet Address: A4:83:E7:11:22:33\n"
      "Hardware Port: VM\nEthernet Address: 00:1c:14:aa:bb:cc\n"
      "Hardware Port: Local\nEthernet Address: 02:00:00:00:00:01\n"
      "Hardware Port: Group\nEthernet Address: 01:00:5e:00:00:01\n"
      "Hardware Port: Zero\nEthernet Address: 00:00:00:00:00:00\n"
      "Hardware Port: Short\nEthernet Address: a4:83:e7:11:22\n"
      "Hardware Port: Long part\nEthernet Address: a4:83:e7:11:22:333\n"
      "Hardware Port: Plus\n   Ethernet Address: +8:10:20:30:40:50   \n"
      "Hardware Port: Bad\nEthernet Address: g4:83:e7:11:22:33\n"
      "Ethernet Address: N/A\n";
  // Duplicates are found after lowering the case. An odd first octet (01) marks a group address
  // and bit 0x02 a locally administered one; both are left out, as are the all-zero address and
  // the VM entry. Each part may have at most two characters, and "+8" is read as the number 8 and
  // written "08". The result is sorted, so 08... comes before a4... although it was listed later.
  EXPECT_EQ(fingerprint::parse_hardware_ports(output), (std::vector<std::string>{"081020304050", "a483e7112233"}));

  const std::string five =
      "Ethernet Address: 3c:00:00:00:00:05\nEthernet Address: 3c:00:00:00:00:01\nEthernet Address: 3c:00:00:00:00:04\n"
      "Ethernet Address: 3c:00:00:00:00:02\nEthernet Address: 3c:00:00:00:00:03\n";
  // Sorting comes before the cut to four: the address ending in 05 is listed first but is the one
  // dropped. The result therefore does not depend on the order in which the ports are reported.
  EXPECT_EQ(fingerprint::parse_hardware_ports(five),
            (std::vector<std::string>{"3c0000000001", "3c0000000002", "3c0000000003", "3c0000000004"}));
}

TEST(Fingerprint, VolumeUuidTable) {
  // The neighbouring keys, the line break before the string and the spaces around the value are
  // all things the parser has to get past.
  auto plist = [](const std::string& value) {
    return "<dict><key>VolumeName</key><string>Macintosh HD</string><key>VolumeUUID</key>\n<string> " + value +
           " </string><key>Writable</key><true/></dict>";
  };
  EXPECT_EQ(fingerprint::parse_volume_uuid(plist("0A81F3B1-51D9-3335-B3E3-169C3640360D")),
            "0a81f3b151d93335b3e3169c3640360d");
  // The dashes are required on input even though the result drops them.
  EXPECT_FALSE(fingerprint::parse_volume_uuid(plist("0A81F3B151D93335B3E3169C3640360D")).has_value());
  EXPECT_FALSE(fingerprint::parse_volume_uuid(plist("0A81F3B1-51D9-3335-B3E3-169C3640360Z")).has_value());
  // Stricter than parse_platform_uuid, which accepts the same 36 dashes.
  EXPECT_FALSE(fingerprint::parse_volume_uuid(plist("------------------------------------")).has_value());
  EXPECT_FALSE(fingerprint::parse_volume_uuid("<key>VolumeUUID</key><key>VolumeUUID</key><string>x</string>"));
  EXPECT_FALSE(fingerprint::parse_volume_uuid("<dict></dict>").has_value());
}

TEST(Fingerprint, EncodedBytesKeepTheirOrder) {
  fingerprint::Fingerprint f{kUuid, "0a81f3b151d93335b3e3169c3640360d", {"a483e7112233"}, true};
  const auto text = fingerprint::encode(f);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(text->find_first_of("+/="), std::string::npos);
  // Base64 of {"mg":"…","vs":"…","mac":["a483e7112233"],"hw":true}, URL-safe, unpadded.
  EXPECT_EQ(*text,
            "eyJtZyI6IjRjNGM0NTQ0LTAwNDItMzUxMC04MDUyLWI0YzA0ZjRkMzczMiIsInZzIjoiMGE4MWYzYjE1MWQ5MzMzNWIzZTMxNjljMzY0"
            "MDM2MGQiLCJtYWMiOlsiYTQ4M2U3MTEyMjMzIl0sImh3Ijp0cnVlfQ");
  // Unknown fields are left out rather than written as null, while hw is written even when false.
  EXPECT_EQ(fingerprint::encode({std::nullopt, std::nullopt, {"a483e7112233"}, false}),
            fingerprint::base64url(R"({"mac":["a483e7112233"],"hw":false})"));
  // With no UUID, no volume and no address there is nothing to identify the Mac by, so no text is
  // made.
  EXPECT_FALSE(fingerprint::encode({}).has_value());
  // The bits of FB FF split into 62, 63 and 60: the first two are "+" and "/" in plain Base64 and
  // become "-" and "_", the last is "8". The padding "=" is dropped.
  EXPECT_EQ(fingerprint::base64url("\xFB\xFF"), "-_8");
}

TEST(Fingerprint, CollectWithoutAPlatformUuid) {
  FakeMac mac;
  // ioreg succeeds here but names no UUID: hw follows from the parsed value, not from the tool's
  // exit status.
  mac.ioreg = "no uuid here\n";
  mac.networksetup = "Ethernet Address: a4:83:e7:11:22:33\n";
  const auto f = fingerprint::collect();
  EXPECT_FALSE(f.mg.has_value());
  EXPECT_FALSE(f.hw);
  EXPECT_FALSE(f.vs.has_value());
  EXPECT_EQ(f.mac, std::vector<std::string>{"a483e7112233"});
}

// The page waits for device_info before its first render, a sign-in for the fingerprint: the
// tools of one answer run at once. Here each tool answers only once every tool of the answer has
// started, so tools run one after another would each wait out the 5 s bound and fail.
TEST(Device, TheToolsOfOneAnswerRunAtOnce) {
  FakeMac mac;
  mac.diskutil = "<key>VolumeUUID</key><string>0A81F3B1-51D9-3335-B3E3-169C3640360D</string>";
  mac.networksetup = "Ethernet Address: a4:83:e7:11:22:33\n";
  struct Case {
    const char* name;
    // Must list exactly the tools the lookup runs. One listed but not run would keep the count
    // short, and all the others would wait out their bound.
    std::vector<std::string> tools;
    std::function<void()> lookUp;
  };
  const std::vector<Case> cases = {
      {"device_info",
       {"/usr/sbin/ioreg", "/usr/sbin/scutil", "/usr/sbin/sysctl", "/usr/bin/sw_vers"},
       [] {
         testsupport::FakeApp fake;
         EXPECT_EQ(device::device_info(fake.app).dump(),
                   R"({"deviceId":"mac-)" + kUuid +
                       R"(","name":"Studio Mac","model":"Mac14,3","osVersion":"14.5","appVersion":"0.2.16","hardwareBacked":true})");
       }},
      {"the fingerprint",
       {"/usr/sbin/ioreg", "/usr/sbin/diskutil", "/usr/sbin/networksetup"},
       [] {
         EXPECT_EQ(fingerprint::collect(), (fingerprint::Fingerprint{kUuid, "0a81f3b151d93335b3e3169c3640360d",
                                                                     {"a483e7112233"}, true}));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::mutex mutex;
    std::condition_variable all_started;
    std::set<std::string> started;
    // Filled under the mutex by the handlers and checked only once the lookup has returned.
    std::vector<std::string> waited_out;
    FakeMac answers;  // the plain answers, handed on once every tool has started
    answers.diskutil = mac.diskutil;
    answers.networksetup = mac.networksetup;
    // Building `answers` has just made its tools the ones in force, and its destructor unsets the
    // runner at the end of the round, so this is repeated in each round after that construction.
    device::configure_tools(&mac.tools);
    for (const auto& tool : c.tools) {
      // The handler refers to locals of this round but stays registered in `mac`, which lives
      // longer. A round may therefore run only tools for which it has registered a handler itself.
      mac.tools.on(tool, [&, tool](const std::vector<std::string>& args) {
        {
          std::unique_lock lock(mutex);
          started.insert(tool);
          all_started.notify_all();
          // Waiting releases the mutex, which lets the other tools enter and be counted. The last
          // one to arrive finds the condition already true and goes straight on.
          if (!all_started.wait_for(lock, std::chrono::seconds(5), [&] { return started.size() == c.tools.size(); }))
            waited_out.push_back(tool);
        }
        // Outside the locked block, so one tool's answer does not hold up another's.
        return answers.tools.run(tool, args);
      });
    }
    c.lookUp();
    EXPECT_TRUE(waited_out.empty()) << "waited for the others in vain: " << testing::PrintToString(waited_out);
  }
}

TEST(Guard, MovedTable) {
  struct Case {
    std::string stored;
    std::optional<std::string> uuid;
    bool moved;
  };
  // Only the third row counts as moved: a well-formed "mac-" identifier whose UUID differs from a
  // known one. The UUID is compared without regard to case, but the prefix must be lower case.
  // Identifiers of another shape, such as groups of 7 and 5 digits or a "g", are left alone, and
  // an unknown or empty platform UUID proves nothing.
  const Case cases[] = {
      {"mac-" + kUuid, kUuid, false},
      {"mac-4C4C4544-0042-3510-8052-B4C04F4D3732", kUuid, false},
      {"mac-00000000-0000-4000-8000-000000000000", kUuid, true},
      {"MAC-00000000-0000-4000-8000-000000000000", kUuid, false},
      {"legacy id", kUuid, false},
      {"mac-0000000-00000-4000-8000-000000000000", kUuid, false},
      {"mac-00000000-0000-4000-8000-00000000000g", kUuid, false},
      {"mac-00000000-0000-4000-8000-000000000000", std::nullopt, false},
      {"mac-00000000-0000-4000-8000-000000000000", std::string(), false},
  };
  for (const auto& c : cases) EXPECT_EQ(guard::moved(c.stored, c.uuid), c.moved) << c.stored;
}

class DeviceIdentity : public testing::Test {
 protected:
  void SetUp() override {
    // Set before any identifier is asked for, so the fallback file is not looked for in the real
    // home. It is declared after `dir`, so HOME is restored before the directory goes.
    home.emplace("HOME", dir.path().string());
    auto store = db::open_store(dir.path() / "data");
    ASSERT_TRUE(store.has_value());
    db = *store;
    fake.app.manage<db::Db>(db);
  }
  std::optional<std::string> stored() {
    auto conn = db->conn();
    return db::get_device_id(*conn);
  }
  void store(const std::string& id) {
    auto conn = db->conn();
    ASSERT_TRUE(db::set_device_id(*conn, id).has_value());
  }
  // Reads the whole file without trimming; a missing file gives an empty string.
  std::string fallback_file() {
    std::ifstream in(*fake.app.app_data_dir() / "device-id");
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  testsupport::TempDir dir;
  std::optional<testsupport::ScopedEnv> home;
  FakeMac mac;
  testsupport::FakeApp fake;
  std::shared_ptr<db::Db> db;
};

TEST_F(DeviceIdentity, EnsureDeviceIdKeepsMintsAndReMints) {
  // The store is still empty, so the identifier is minted from the platform UUID and saved.
  EXPECT_EQ(cloud::ensure_device_id(fake.app), "mac-" + kUuid);
  EXPECT_EQ(stored(), "mac-" + kUuid);

  // The first differs from the platform UUID only in case and the second is not in the "mac-" UUID
  // form, so guard::moved is false for both.
  for (const std::string keep : {"mac-4C4C4544-0042-3510-8052-B4C04F4D3732", "legacy-id"}) {
    store(keep);
    EXPECT_EQ(cloud::ensure_device_id(fake.app), keep);
  }

  ASSERT_TRUE(klog::init({.dir = dir.path() / "logs", .console = false}).has_value());
  // Well formed but with another UUID, as in a store copied from another Mac: it is replaced, and
  // the log names the old identifier.
  store("mac-00000000-0000-4000-8000-000000000000");
  EXPECT_EQ(cloud::ensure_device_id(fake.app), "mac-" + kUuid);
  EXPECT_EQ(stored(), "mac-" + kUuid);
  klog::flush();
  klog::shutdown();
  std::ifstream in(dir.path() / "logs" / "kelvane.log");
  const std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(log.find("device id mac-00000000-0000-4000-8000-000000000000 is not this machine's — re-minting"),
            std::string::npos)
      << log;
}

TEST_F(DeviceIdentity, FallbackIdentityUntilThePlatformUuidBecomesReadable) {
  mac.ioreg.reset();
  const auto fallback = cloud::ensure_device_id(fake.app);
  // The identifier returned is also the one written to the device-id file, where device_info finds
  // it again below.
  EXPECT_EQ(fallback, fallback_file());
  EXPECT_EQ(cloud::ensure_device_id(fake.app), fallback);  // no mg: the stored id is kept

  auto info = device::device_info(fake.app);
  EXPECT_EQ(info["deviceId"], fallback);
  EXPECT_EQ(info["hardwareBacked"], false);

  mac.ioreg = ioreg_output(kUuid);
  // The fallback is itself "mac-" plus a random UUID, so once the real one is readable it looks
  // like another machine's and is replaced.
  EXPECT_EQ(cloud::ensure_device_id(fake.app), "mac-" + kUuid);
}

TEST_F(DeviceIdentity, DeviceInfoInOrderWithNullsForSilentTools) {
  mac.model.reset();
  mac.computer_name.reset();
  const auto info = device::device_info(fake.app);
  // The name falls back to the host's, while the model has no second source and becomes null.
  // Comparing the dumped text also fixes the order of the keys.
  EXPECT_EQ(info.dump(), R"({"deviceId":"mac-)" + kUuid +
                             R"(","name":"host","model":null,"osVersion":"14.5","appVersion":"0.2.16","hardwareBacked":true})");
  EXPECT_FALSE(stored().has_value());  // device_info neither reads nor writes the stored id
}

// The program starts the tools of device_info at start-up, while its page loads: the page's first
// ask takes what they found then, and every later ask runs them anew.
TEST_F(DeviceIdentity, TheLookupsStartedAheadAnswerTheNextDeviceInfoOnly) {
  std::mutex mutex;
  std::condition_variable ran;
  int models = 0;
  // Its construction takes over the tool runner, which is why `mac` is configured again before
  // looking ahead.
  FakeMac answers;
  mac.tools.on("/usr/sbin/sysctl", [&](const std::vector<std::string>& args) {
    // The answer is taken before the run is counted, so whoever sees the count knows that this run
    // has finished reading the model.
    auto out = answers.tools.run("/usr/sbin/sysctl", args);
    std::lock_guard lock(mutex);
    ++models;
    ran.notify_all();
    return out;
  });
  device::configure_tools(&mac.tools);
  device::look_ahead();
  // A second call while the first result is unused must not start the tools again; the final count
  // would show it.
  device::look_ahead();
  {
    std::unique_lock lock(mutex);
    // Without this wait the model could be changed before the early run reads it, and the first
    // ask would then report the new one.
    ASSERT_TRUE(ran.wait_for(lock, std::chrono::seconds(10), [&] { return models == 1; }))
        << "the tools did not start before the page asked";
  }
  answers.model = "Mac15,6";
  EXPECT_EQ(device::device_info(fake.app)["model"], "Mac14,3");
  EXPECT_EQ(device::device_info(fake.app)["model"], "Mac15,6");
  std::lock_guard lock(mutex);
  // One run ahead and one for the second ask; the first ask ran none of its own.
  EXPECT_EQ(models, 2);
}

}  // namespace
