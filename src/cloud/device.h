// This Mac's identity as the cloud service sees it: the system tools that describe the machine
// (platform UUID, computer name, model, system version), the fallback identifier kept in the file
// "device-id" when no platform UUID can be read, and the `device_info` command's reply.
//
// Nothing here touches the network or reports a failure: a tool that cannot run, fails or prints
// nothing is an absent value, and every lookup has a fallback. Tools run through
// platform::SystemTool (inside the simulated Mac here), with no time limit; the independent tools
// of one answer run at once, each on a thread of its own, and the caller waits for all of them.
// Any thread; `device_info` is the command's synchronous body (main thread).
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.h"

namespace platform {
class SystemTool;
}
namespace shell {
class AppHandle;
}

namespace device {

inline constexpr std::string_view kTarget = "kelvane_lib::device";
inline constexpr std::string_view kFallbackFile = "device-id";

// The runner the tools go through (tests hand in a fake; nullptr: the platform's).
void configure_tools(platform::SystemTool* tools);

// The trimmed standard output of `program` run with `args`, or nothing when it cannot start, exits
// other than 0, prints text that is not UTF-8, or prints only white space.
std::optional<std::string> run(std::string_view program, const std::vector<std::string>& args);

// scutil's ComputerName, else `hostname -s`, else "Mac".
std::string computer_name();

// The platform UUID from ioreg, in lower case; nothing when unreadable.
std::optional<std::string> platform_uuid();
// The same from ioreg's output: the first line holding "IOPlatformUUID", the text after its last
// "=", trimmed of white space and double quotes; 36 bytes of hexadecimal digits and "-".
std::optional<std::string> parse_platform_uuid(std::string_view ioreg_output);

// A random version-4 UUID, lower case, from /dev/urandom (getrandom when that cannot be read).
std::string uuid_v4();
std::string format_uuid_v4(std::array<std::uint8_t, 16> bytes);

// The fallback identifier kept in "device-id" in `config_dir`: the file's trimmed content when not
// empty, else a new "mac-" + uuid_v4 written there. Without a usable folder, a fresh identifier
// that is not kept.
std::string fallback_id(const std::expected<std::filesystem::path, std::string>& config_dir);
std::string fallback_id(const shell::AppHandle& app);

// The model (sysctl hw.model) and system version (sw_vers -productVersion).
std::optional<std::string> hardware_model();
std::optional<std::string> os_version();

// The `device_info` reply: deviceId, name, model, osVersion, appVersion, hardwareBacked.
json::Ordered device_info(const shell::AppHandle& app);

// Starts the tools of `device_info` now, on threads of their own. The program calls it first thing
// at start-up, while its page still loads: the page's first render waits for that answer, and its
// tools then run beside the page's loading instead of after it. The next `device_info` answers
// from these lookups (waiting for any still running); every later one runs the tools anew. A
// second call before that answer changes nothing.
void look_ahead();

// Helpers shared with the fingerprint.
// Starts `lookup` on a thread of its own, so the tools of one answer run at once (on the caller's
// thread, when asked for its result, if no thread can be made).
template <class Lookup>
auto at_once(Lookup&& lookup) {
  return std::async(std::launch::async | std::launch::deferred, std::forward<Lookup>(lookup));
}
std::string_view trim_space(std::string_view text);

}  // namespace device
