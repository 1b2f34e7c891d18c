/*
 * Decides at start-up whether the process runs from a wrong place and, if so, passes the start on
 * to the installed copy. The decision sorts out normal starts by their path, then reads the
 * attached images, looks for an installed copy and a folder to show, and ends in the launcher's
 * open or guide. The native launcher does both with the `open` tool, and its guide asks the dialog
 * first. Arguments pass two filters on the way: valid UTF-8 in the decision, then kelvane links in
 * the launcher.
 */
#include "installation/launch.h"

#include <arpa/inet.h>

#include <cstdlib>

#include <unicode/utf8.h>

#include "installation/bundle.h"
#include "installation/command.h"
#include "lib/web_url.h"
#include "platform/mac_root.h"
#include "store/log.h"

namespace installation {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "kelvane_lib::installation";

// '/', '?', '#', '@' and ':' are not listed because the authority has already been cut at them
// when the host is tested.
bool forbidden_in_host(unsigned char c) {
  switch (c) {
    case 0: case ' ': case '<': case '>': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

// The authority rules the URL parser applies to a URL of a scheme of its own ("kelvane://..."):
// credentials need a host, a port is digits up to 65535, a bracketed host is an IPv6 address, and an
// opaque host holds no forbidden code point. `rest` is what follows "scheme:".
bool valid_opaque_authority(std::string_view rest) {
  if (!rest.starts_with("//")) return true;  // no authority: any path is valid
  rest.remove_prefix(2);
  // "//me@host:8080/x" gives the authority "me@host:8080"; cut after its last '@' it is
  // "host:8080", so the host is "host" and the port "8080".
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
    if (authority.empty()) return false;
  }
  std::string_view host = authority;
  std::optional<std::string_view> port;
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return false;
    // For "[::1]:80" the bracket closes at index 4, so three characters, "::1", go to inet_pton
    // and ":80" is left for the port.
    const std::string inner(authority.substr(1, close - 1));
    unsigned char address[16];
    if (::inet_pton(AF_INET6, inner.c_str(), address) != 1) return false;
    host = authority.substr(0, close + 1);
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return false;
      port = after.substr(1);
    }
  } else {
    const auto colon = authority.find(':');
    if (colon != std::string_view::npos) {
      host = authority.substr(0, colon);
      port = authority.substr(colon + 1);
      if (host.empty()) return false;
    }
    for (unsigned char c : host)
      if (forbidden_in_host(c)) return false;
  }
  if (port) {
    unsigned long value = 0;
    for (char c : *port) {
      if (c < '0' || c > '9') return false;
      value = value * 10 + static_cast<unsigned long>(c - '0');
      // Tested after each digit, so the value cannot overflow however long the port is. An empty
      // port, as in "host:", passes.
      if (value > 65535) return false;
    }
  }
  return true;
}

bool is_kelvane_link(std::string_view arg) {
  auto url = lib::web_url::parse(arg);
  if (!url || url->scheme != "kelvane") return false;
  // The parser stops at the scheme for schemes of their own: the authority is checked here, on the
  // text the parser reads (blanks at the ends and tabs and line breaks inside left out).
  std::string text;
  while (!arg.empty() && static_cast<unsigned char>(arg.front()) <= 0x20) arg.remove_prefix(1);
  while (!arg.empty() && static_cast<unsigned char>(arg.back()) <= 0x20) arg.remove_suffix(1);
  for (char c : arg)
    if (c != '\t' && c != '\n' && c != '\r') text.push_back(c);
  return valid_opaque_authority(std::string_view(text).substr(text.find(':') + 1));
}

std::optional<fs::path> home() {
  const char* h = std::getenv("HOME");
  if (h == nullptr) return std::nullopt;
  return fs::path(h);
}

// The folder that holds `path`; the Mac's /Applications when it has none.
fs::path holding_folder(const fs::path& path) {
  // The parent is empty for a bare file name and equal to the path for "/".
  const fs::path parent = path.parent_path();
  return parent.empty() || parent == path ? platform::macPath("/Applications") : parent;
}

}  // namespace

GuideText finish_installing_guide() {
  return {"Finish installing Kelvane",
          "Drag Kelvane into Applications, then open Kelvane from Applications. If you downloaded an installation "
          "disk, open it in Downloads to find the app.\n\nOnce Kelvane opens, you can eject the installation disk "
          "from your desktop.",
          "Show Installation", "Quit"};
}

GuideText open_from_applications_guide() {
  return {"Open Kelvane from Applications",
          "Kelvane could not open the installed application. Open Applications and try launching Kelvane there again.",
          "Open Applications", "Quit"};
}

bool valid_utf8(std::string_view bytes) {
  const auto* s = reinterpret_cast<const uint8_t*>(bytes.data());
  const auto length = static_cast<int32_t>(bytes.size());
  int32_t i = 0;
  while (i < length) {
    UChar32 c = 0;
    // U8_NEXT moves `i` past one code point and sets `c` below zero when the bytes are ill-formed.
    U8_NEXT(s, i, length, c);
    if (c < 0) return false;
  }
  return true;
}

std::vector<std::string> forwarded_links(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  for (const auto& arg : args)
    if (is_kelvane_link(arg)) out.push_back(arg);
  return out;
}

std::expected<void, std::string> NativeLauncher::open(const fs::path& app, const std::vector<std::string>& args) {
  // -n asks for a new instance even if one runs, and -a names the application. An argument such as
  // "--verbose" is no kelvane link, so it cannot reach `open` as an option.
  std::vector<std::string> command{"-n", "-a", app.string()};
  for (auto& link : forwarded_links(args)) command.push_back(std::move(link));
  auto ran = command_output({"/usr/bin/open", std::move(command)});
  if (!ran) return std::unexpected(ran.error());
  return {};
}

void NativeLauncher::guide(const fs::path& installation_folder, const std::optional<fs::path>& installed) {
  const GuideText text = installed ? open_from_applications_guide() : finish_installing_guide();
  const auto answer = dialog_.ask(text);
  // An answer of none differs from the label too, so closing the dialog opens no folder.
  if (answer != text.first) return;
  const fs::path folder = installed ? holding_folder(*installed) : installation_folder;
  if (auto shown = command_output({"/usr/bin/open", {folder.string()}}); !shown)
    klog::warn(kTarget, "installation: could not show installation folder: {}", shown.error());
}

bool handle_installer_launch(const std::optional<fs::path>& executable, const std::vector<std::string>& args,
                             Launcher& launcher) {
  if (!executable) return false;
  const auto bundle = app_bundle(*executable);
  if (!bundle) return false;
  // A translocated copy runs from a path the system chose, so it counts as a wrong start wherever
  // it lies; the /Volumes test is for the others.
  const bool translocated = is_translocated(*bundle);
  // A normal start is told from the path alone: no command runs for it.
  if (!translocated && !lies_in(*bundle, platform::macPath("/Volumes"))) return false;

  // If the images cannot be read, the read-only test below is skipped and a start under /Volumes
  // is treated as one from the installer.
  const auto images = read_images();
  if (!translocated && images) {
    bool on_read_only_image = false;
    for (const auto& image : *images)
      for (const auto& mount : image.mountPoints)
        if (!image.writeable && lies_in(*bundle, mount)) on_read_only_image = true;
    // A writeable image or an ordinary volume: the user runs the program from there on purpose.
    if (!on_read_only_image) return false;
  }

  std::optional<fs::path> installed;
  std::optional<fs::path> folder;
  const auto running = read_bundle(*bundle);
  // Other copies are compared against both the bundle and its requirement. If either is missing,
  // `installed` stays empty and the user gets the guide for a first installation.
  const auto requirement = running ? designated_requirement(running->path) : std::nullopt;
  if (running && requirement) {
    installed = find_installed(*running, *requirement, applications_roots());
    if (images)
      for (const auto& image : *images)
        if (matching_installer(image, *running, *requirement)) {
          // front() relies on a matching image having a mount point. The first match wins.
          folder = image.mountPoints.front();
          break;
        }
  }
  // A translocated path tells nothing about where the user keeps the download, so Downloads is
  // shown. Otherwise it is the folder around the bundle: /Volumes/Kelvane for
  // /Volumes/Kelvane/Kelvane.app.
  if (!folder) {
    if (translocated) {
      const auto h = home();
      folder = h ? *h / "Downloads" : platform::macPath("/Applications");
    } else {
      folder = holding_folder(*bundle);
    }
  }

  std::vector<std::string> forwarded;
  for (const auto& arg : args)
    if (valid_utf8(arg)) forwarded.push_back(arg);

  if (!installed) {
    launcher.guide(*folder, std::nullopt);
  } else if (auto opened = launcher.open(*installed, forwarded); !opened) {
    klog::warn(kTarget, "installation: could not open installed copy: {}", opened.error());
    launcher.guide(*folder, installed);
  }
  // Also true when the user closed the guide or the installed copy failed to open: a start that
  // got this far ends.
  return true;
}

}  // namespace installation
