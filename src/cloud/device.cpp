/*
 * Describes the machine by running system tools, keeping their checked and trimmed output, and
 * building the device_info reply from it. Tool lookups go through run, which turns a failure into
 * an absent value, so the functions above it only choose a fallback or pass the absence on. The
 * identifier comes from the platform UUID, or else from a random one saved in a file. look_ahead
 * and device_info share one pending set of lookups under a mutex: the first starts it, the second
 * takes it out.
 */
#include "cloud/device.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <random>

#include <fmt/format.h>

#include "lib/utf8.h"
#include "platform/input_file.h"
#include "platform/system_tool.h"
#include "shell/app.h"
#include "store/log.h"

namespace device {

namespace {

// Not owned, so a runner handed in must outlive the lookups using it. Atomic because those lookups
// run on several threads.
std::atomic<platform::SystemTool*> g_tools{nullptr};

platform::SystemTool& tools() {
  if (platform::SystemTool* t = g_tools.load()) return *t;
  return platform::systemTool();
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

void configure_tools(platform::SystemTool* t) { g_tools.store(t); }

std::string_view trim_space(std::string_view text) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return text;
}

std::optional<std::string> run(std::string_view program, const std::vector<std::string>& args) {
  auto out = tools().run(program, args);
  if (!out || !out->succeeded()) return std::nullopt;
  if (!utf8::valid(out->out)) return std::nullopt;
  const auto trimmed = trim_space(out->out);
  if (trimmed.empty()) return std::nullopt;
  // The copy is needed: trimmed is a view into the tool's output, which is destroyed on return.
  return std::string(trimmed);
}

std::string computer_name() {
  if (auto name = run("/usr/sbin/scutil", {"--get", "ComputerName"})) return *name;
  if (auto name = run("/bin/hostname", {"-s"})) return *name;
  return "Mac";
}

std::optional<std::string> parse_platform_uuid(std::string_view output) {
  std::size_t start = 0;
  // After a final newline, start equals the size; substr accepts that position and yields one last
  // empty line before the loop ends.
  while (start <= output.size()) {
    const std::size_t end = output.find('\n', start);
    std::string_view line = output.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.find("IOPlatformUUID") != std::string_view::npos) {
      const auto eq = line.rfind('=');
      // Without a "=" the whole line is kept and then fails the checks below, since the key's name
      // holds letters that are not hexadecimal.
      std::string_view value = eq == std::string_view::npos ? line : line.substr(eq + 1);
      value = trim_space(value);
      while (!value.empty() && value.front() == '"') value.remove_prefix(1);
      while (!value.empty() && value.back() == '"') value.remove_suffix(1);
      if (value.size() != 36) return std::nullopt;
      std::string out;
      for (char c : value) {
        if (c != '-' && !is_hex(c)) return std::nullopt;
        out.push_back(lower(c));
      }
      return out;
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return std::nullopt;
}

std::optional<std::string> platform_uuid() {
  auto out = run("/usr/sbin/ioreg", {"-rd1", "-c", "IOPlatformExpertDevice"});
  if (!out) return std::nullopt;
  return parse_platform_uuid(*out);
}

std::string format_uuid_v4(std::array<std::uint8_t, 16> b) {
  // The high four bits of byte 6 become the version, 4, and the top two of byte 8 the variant,
  // binary 10; the rest stay as given. So 0xAB at byte 6 becomes 0x4B, and 0xFF at byte 8 becomes
  // 0xBF.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  std::string out;
  for (std::size_t i = 0; i < b.size(); ++i) {
    // Hyphens before these bytes group the digits 8-4-4-4-12, 36 characters in all, the length
    // parse_platform_uuid requires.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out += fmt::format("{:02x}", b[i]);
  }
  return out;
}

std::string uuid_v4() {
  std::array<std::uint8_t, 16> bytes{};
  bool filled = false;
  const int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    std::size_t got = 0;
    while (got < bytes.size()) {
      const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    // Saved first, because close may overwrite errno.
    const int error = errno;
    ::close(fd);
    filled = got == bytes.size();
    if (!filled) klog::warn(kTarget, "could not read /dev/urandom: {}", got > 0 ? "short read" : std::strerror(error));
  } else {
    klog::warn(kTarget, "could not read /dev/urandom: {}", std::strerror(errno));
  }
  if (!filled) {
    // Never fixed bytes: two machines must not share a fallback identity.
    if (::getrandom(bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size())) {
      std::random_device rd;
      for (auto& b : bytes) b = static_cast<std::uint8_t>(rd());
    }
  }
  return format_uuid_v4(bytes);
}

std::string fallback_id(const std::expected<std::filesystem::path, std::string>& config_dir) {
  auto fresh = [] { return "mac-" + uuid_v4(); };
  if (!config_dir) return fresh();
  std::error_code ec;
  std::filesystem::create_directories(*config_dir, ec);
  if (ec) return fresh();
  const auto file = *config_dir / std::string(kFallbackFile);
  // Anything but a readable file there (a folder too) is no saved id.
  if (const auto text = platform::readInputText(file, {.followLinks = true})) {
    const auto content = trim_space(*text);
    if (!content.empty()) return std::string(content);
  }
  const std::string id = fresh();
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << id;
  out.flush();
  // The identifier is returned even when it could not be saved; a later call may then make a
  // different one.
  if (!out) klog::warn(kTarget, "could not persist the fallback device id: {}", std::strerror(errno));
  return id;
}

std::string fallback_id(const shell::AppHandle& app) { return fallback_id(app.app_data_dir()); }

std::optional<std::string> hardware_model() { return run("/usr/sbin/sysctl", {"-n", "hw.model"}); }
std::optional<std::string> os_version() { return run("/usr/bin/sw_vers", {"-productVersion"}); }

namespace {

// What `device_info` learns from the tools.
struct Lookups {
  std::optional<std::string> uuid;
  std::string name;
  std::optional<std::string> model;
  std::optional<std::string> os;
};

Lookups look_up() {
  // These three start before platform_uuid runs on the calling thread, so with threads available
  // all four overlap and the wait is about that of the slowest.
  auto name = at_once(computer_name);
  auto model = at_once(hardware_model);
  auto os = at_once(os_version);
  Lookups found;
  found.uuid = platform_uuid();
  found.name = name.get();
  found.model = model.get();
  found.os = os.get();
  return found;
}

std::mutex ahead_mutex;
std::optional<std::shared_future<Lookups>> ahead;

}  // namespace

void look_ahead() {
  std::lock_guard lock(ahead_mutex);
  // The lock covers the start, not the tools' work. If no thread can be made, look_up is deferred
  // and runs inside device_info's get.
  if (!ahead) ahead = at_once(look_up).share();
}

json::Ordered device_info(const shell::AppHandle& app) {
  std::optional<std::shared_future<Lookups>> taken;
  {
    std::lock_guard lock(ahead_mutex);
    // Swapping with an empty optional takes the pending lookups and clears the shared slot in one
    // step, so they answer a single reply. The wait comes after the lock is released, so slow
    // tools do not hold up look_ahead.
    taken.swap(ahead);
  }
  const Lookups found = taken ? taken->get() : look_up();
  std::string id;
  if (found.uuid) {
    id = "mac-" + *found.uuid;
  } else {
    klog::warn(kTarget, "IOPlatformUUID unreadable — falling back to a persisted device id");
    id = fallback_id(app);
  }
  auto or_null = [](const std::optional<std::string>& v) { return v ? json::Ordered(*v) : json::Ordered(nullptr); };
  json::Ordered info = json::Ordered::object();
  info["deviceId"] = id;
  info["name"] = found.name;
  info["model"] = or_null(found.model);
  info["osVersion"] = or_null(found.os);
  info["appVersion"] = app.config().version;
  info["hardwareBacked"] = found.uuid.has_value();
  return info;
}

}  // namespace device
