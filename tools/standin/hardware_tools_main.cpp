// The simulated Mac's hardware tools, one program under six names (the name it runs as decides):
//
//   ioreg -rd1 -c IOPlatformExpertDevice   the platform device, with "IOPlatformUUID"
//   scutil --get ComputerName              the computer's name
//   sysctl -n hw.model                     the model
//   sw_vers -productVersion                the system version
//   diskutil info -plist /                 the root volume as a property list, with VolumeUUID
//   networksetup -listallhardwareports     the hardware ports and their Ethernet addresses
//
// Each answers from the root's hardware.json (standin/hardware.h) and refuses other arguments
// with a usage message and exit status 1; hardware that is null or absent there makes the tool
// fail (or, for ioreg and networksetup, leaves its line out), as on a Mac that cannot read it.
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/mac_root.h"
#include "standin/hardware.h"

namespace {

using Args = std::vector<std::string>;
using Json = nlohmann::json;

std::string text(const Json& hw, const char* key) {
  auto it = hw.find(key);
  return it != hw.end() && it->is_string() ? it->get<std::string>() : std::string();
}

int fail(std::string_view tool, std::string_view message) {
  std::fprintf(stderr, "%.*s: %.*s\n", static_cast<int>(tool.size()), tool.data(), static_cast<int>(message.size()),
               message.data());
  return 1;
}

int ioreg(const Json& hw, const Args& args) {
  if (args != Args{"-rd1", "-c", "IOPlatformExpertDevice"}) return fail("ioreg", "usage: ioreg -rd1 -c IOPlatformExpertDevice");
  std::printf("+-o Mac  <class IOPlatformExpertDevice, id 0x100000110, registered, matched, active, busy 0>\n  {\n");
  std::printf("    \"IOPlatformSerialNumber\" = \"SIMULATED\"\n");
  if (auto uuid = text(hw, "platformUUID"); !uuid.empty()) std::printf("    \"IOPlatformUUID\" = \"%s\"\n", uuid.c_str());
  std::printf("    \"model\" = <\"%s\">\n  }\n", text(hw, "model").c_str());
  return 0;
}

int scutil(const Json& hw, const Args& args) {
  if (args != Args{"--get", "ComputerName"}) return fail("scutil", "usage: scutil --get ComputerName");
  const auto name = text(hw, "computerName");
  if (name.empty()) return fail("scutil", "ComputerName: not set");
  std::printf("%s\n", name.c_str());
  return 0;
}

int sysctl(const Json& hw, const Args& args) {
  if (args != Args{"-n", "hw.model"}) return fail("sysctl", "usage: sysctl -n hw.model");
  const auto model = text(hw, "model");
  if (model.empty()) return fail("sysctl", "unknown oid 'hw.model'");
  std::printf("%s\n", model.c_str());
  return 0;
}

int sw_vers(const Json& hw, const Args& args) {
  if (args != Args{"-productVersion"}) return fail("sw_vers", "usage: sw_vers -productVersion");
  const auto version = text(hw, "osVersion");
  if (version.empty()) return fail("sw_vers", "cannot read the system version");
  std::printf("%s\n", version.c_str());
  return 0;
}

int diskutil(const Json& hw, const Args& args) {
  if (args != Args{"info", "-plist", "/"}) return fail("diskutil", "usage: diskutil info -plist /");
  const auto uuid = text(hw, "volumeUUID");
  if (uuid.empty()) return fail("diskutil", "could not find disk: /");
  std::printf(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
      "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n<plist version=\"1.0\">\n<dict>\n"
      "\t<key>MountPoint</key>\n\t<string>/</string>\n\t<key>VolumeName</key>\n\t<string>Macintosh HD</string>\n"
      "\t<key>VolumeUUID</key>\n\t<string>%s</string>\n</dict>\n</plist>\n",
      uuid.c_str());
  return 0;
}

int networksetup(const Json& hw, const Args& args) {
  if (args != Args{"-listallhardwareports"}) return fail("networksetup", "usage: networksetup -listallhardwareports");
  std::printf("\n");
  if (auto it = hw.find("hardwarePorts"); it != hw.end() && it->is_array()) {
    for (const auto& port : *it) {
      if (!port.is_object()) continue;
      std::printf("Hardware Port: %s\nDevice: %s\n", text(port, "port").c_str(), text(port, "device").c_str());
      const auto address = text(port, "address");
      std::printf("Ethernet Address: %s\n\n", address.empty() ? "N/A" : address.c_str());
    }
  }
  std::printf("VLAN Configurations\n===================\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string name = std::filesystem::path(argv[0]).filename().string();
  if (name.starts_with("macsim-")) name = name.substr(7);
  const Args args(argv + 1, argv + argc);
  auto hw = standin::loadHardware(platform::macRoot());
  if (!hw) return fail(name, hw.error());
  if (name == "ioreg") return ioreg(*hw, args);
  if (name == "scutil") return scutil(*hw, args);
  if (name == "sysctl") return sysctl(*hw, args);
  if (name == "sw_vers") return sw_vers(*hw, args);
  if (name == "diskutil") return diskutil(*hw, args);
  if (name == "networksetup") return networksetup(*hw, args);
  return fail(name, "not a hardware tool of the simulated Mac");
}
