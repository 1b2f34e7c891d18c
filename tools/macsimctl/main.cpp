// macsimctl: the control tool of the simulated Mac, for tests and demos. Run "macsimctl help".
//
// Every command acts on the root given by --root, else on the simulated Mac of the environment
// (platform::macRoot()). Output is plain text, one item per line; errors go to stderr with exit
// status 1 (2 for a usage error).
#include <fcntl.h>
#include <stdio.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <chrono>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/mac_root.h"
#include "platform/macsim/app_service.h"
#include "platform/macsim/browser_state.h"
#include "platform/macsim/consent.h"
#include "platform/macsim/file_util.h"
#include "platform/macsim/frontmost.h"
#include "platform/macsim/info_plist.h"
#include "platform/macsim/launchd.h"
#include "platform/macsim/layout.h"
#include "platform/macsim/process_table.h"
#include "platform/self_exe.h"
#include "standin/disk_images.h"
#include "standin/hardware.h"
#include "standin/image.h"

// POSIX leaves it to the program to declare this. start hands it to posix_spawn, so a launched
// application inherits the environment macsimctl was run with.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

// The status for a std::exception that reaches main, and for commands that carry on past single
// failures and report them at the end, as stop and launchd shutdown do.
constexpr int kFailed = 1;
// The status for a UsageError, so a script can tell a mistyped command from one that was
// understood but failed.
constexpr int kUsage = 2;

// Thrown for a malformed command line. It does not derive from std::exception, so main's two
// handlers stay apart: this text is printed bare with status 2, while other exceptions get the
// "macsimctl: " prefix and status 1.
struct UsageError {
  std::string text;
};

// Printed verbatim by help. Nothing links this text to the table in commands() or to the option
// lists given to parseArgs, so a new command or option has to be added here as well.
const char* const kHelp = R"(usage: macsimctl [--root DIR] COMMAND ...

Bundles and applications
  make-app NAME.app --id BUNDLE_ID [--name NAME] [--version V] [--scheme S]...
           [--folder DIR] [--exe FILE] [--icon PICTURE]
      Makes DIR/NAME.app (DIR defaults to the simulated /Applications) holding an Info.plist and a
      copy of FILE (default: the test application beside macsimctl) as its executable, and with
      --icon the icon Contents/Resources/AppIcon.icns made from PICTURE: a PNG file, or a picture
      drawn in text ("color X rrggbb" lines, then "picture" and one line of characters per row of
      pixels, "." transparent), enlarged to 128 pixels. Prints the bundle's path.
  start APP [--front]
                     Starts APP's executable in the background (with --front, brings it to the
                     front); prints its pid.
  stop APP [--kill]  Ends every running launch of APP (SIGTERM, or SIGKILL with --kill) and waits.
  apps               Running applications: pid, bundle identifier, name, bundle path (tab-separated).
  front [APP|PID|none]
                     Brings APP to the front (none: nothing in front); alone, prints the front pid.
      APP is a bundle path, a NAME.app in an application folder, or a bundle identifier.

Browsers (BROWSER is a bundle identifier, e.g. com.google.Chrome)
  tab set BROWSER URL [--new-tab | --new-window]
      Sets the URL of the front window's shown tab (making a window when there is none), or opens
      it in a new tab or window that becomes the front one.
  tab get BROWSER    Prints the URL of the front window's shown tab ("missing value" for none).
  browser BROWSER    Prints the browser's whole tab state.

Automation consent
  automation grant|deny|reset BUNDLE_ID
  automation answer BUNDLE_ID grant|deny|none
                     How the simulated user answers the consent prompt for BUNDLE_ID.
  automation show    Prints the consent file.
  script-log         Prints every script received, one JSON object per line.

Notification permission (BUNDLE_ID defaults to in.kelvane.desktop, the desktop program)
  notifications allow|deny|reset [BUNDLE_ID]
                     Sets the program's answer as System Settings' Notifications pane would;
                     reset forgets it, so the program's next request asks again (and is allowed
                     when a notification daemon runs on the session bus, as under make run).
  notifications show [BUNDLE_ID]
                     Prints "granted", "denied" or "undetermined".

launchd
  job add SERVICE_TARGET --pid PID [--exit-timeout SECONDS]
                     Records a running process as the job's (e.g. gui/0/in.kelvane.desktop.helper).
  jobs DOMAIN        Lists the jobs of DOMAIN (e.g. gui/0).
  launchctl-log      Prints every launchctl call.
  launchd throttle MS
                     How long a KeepAlive job that ended waits before it is started again.
  launchd shutdown   Boots out every job of the root (the supervisor then ends by itself).

Background items (the application service's registry)
  login-items list   The policy, then one line per item: label, status, job description. Status
                     0: not registered, 1: enabled, 2: awaiting the user's approval, 3: not found.
  login-items policy requires-approval|enabled|never-run|not-found|class-missing
                     How the next registration turns out.
  login-items approve [LABEL]
                     Approves the items awaiting approval (status 2), as the user would in System
                     Settings: they become enabled (status 1) and their jobs start. Prints the
                     labels approved.

  install-app BUNDLE [--folder DIR]
      Installs a copy of BUNDLE as DIR/<its name> (DIR defaults to the simulated /Applications) when
      it differs from what is there, by one atomic exchange: the installed path never vanishes.
      Prints "installed" or "unchanged".

Disk images (what hdiutil lists and ejects; a mounted image is a folder under the root's Volumes)
  image attach IMAGE_PATH [--volume NAME] [--app BUNDLE] [--writeable]
      Attaches an image listed as IMAGE_PATH (read-only unless --writeable), mounted at
      Volumes/NAME (default: IMAGE_PATH's name without its extension; " 1", " 2"... when taken).
      With --app, a copy of BUNDLE and an "Applications" link to the root's /Applications are put in
      it, as on an installer image. Prints the mount point.
  image detach MOUNT Ejects the image mounted at MOUNT (a path, or a name under Volumes).
  image list         One line per image: path, read-only or writeable, mount points (tab-separated).
  image fail info TEXT | image fail detach COUNT [TEXT] | image fail none
                     Makes "hdiutil info" fail with TEXT, or the next COUNT detaches; none: neither.
  image encoding xml|binary
                     How "hdiutil info -plist" encodes its property list.
  hdiutil-log        Prints every hdiutil call, one JSON array of its arguments per line.
  open-log           Prints every open call, one JSON object per line (with the pid of an application
                     it started).

Hardware (what ioreg, scutil, sysctl, sw_vers, diskutil and networksetup report)
  hardware           Prints the root's hardware.json (a machine of its own is made on first use).
  hardware set KEY VALUE
      Sets platformUUID, computerName, model, osVersion or volumeUUID to the text VALUE, or
      hardwarePorts to a JSON array of {"port", "device", "address"}.
  hardware unset KEY Makes KEY unreadable (null): its tool fails or leaves it out.

Stand-in tools
  install-tools [--from DIR]
      Copies the stand-in tools found in DIR (default: the folder of macsimctl) into the root's
      bin, usr/bin and usr/sbin under their macOS names.
)";

// The line goes in as an argument, not as the format, so a percent sign in a path or name is
// printed as it is.
void out(const std::string& line) { std::printf("%s\n", line.c_str()); }

// --- option parsing -------------------------------------------------------------------------------

// Splits arguments into positionals and "--name value" / "--flag" options.
struct Parsed {
  // Arguments that do not begin with "--", in the order given, wherever they stand among the
  // options.
  Args positional;
  // Name (without the dashes) and value, in command-line order. Repeats are kept, which is what
  // lets all() collect them.
  std::vector<std::pair<std::string, std::string>> options;
  // Names of the valueless options that were given, without the dashes.
  std::vector<std::string> flags;

  // The first occurrence wins: with "--name A --name B" this returns A. Nothing is returned when
  // the option was not given, which callers use to apply a default.
  std::optional<std::string> option(std::string_view name) const {
    for (const auto& [n, v] : options)
      if (n == name) return v;
    return std::nullopt;
  }
  // For options that may be repeated, such as make-app's --scheme. Gives an empty list when there
  // is none.
  std::vector<std::string> all(std::string_view name) const {
    std::vector<std::string> v;
    for (const auto& [n, value] : options)
      if (n == name) v.push_back(value);
    return v;
  }
  bool flag(std::string_view name) const { return std::find(flags.begin(), flags.end(), name) != flags.end(); }
};

// Each command passes the names it accepts, without dashes, and any other "--" argument is a usage
// error. For make-app, "Foo.app --id a.b --scheme x" gives the positional "Foo.app" and the
// options (id, a.b) and (scheme, x). With both lists empty, every option is refused.
Parsed parseArgs(const Args& args, std::initializer_list<std::string_view> valued,
                 std::initializer_list<std::string_view> flags) {
  Parsed p;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const auto& a = args[i];
    // Only a double dash marks an option, so "-5" counts as positional and reaches the range check
    // of the command. There is no "--" terminator: a lone "--" has an empty name and is refused as
    // unknown.
    if (!a.starts_with("--")) {
      p.positional.push_back(a);
      continue;
    }
    const std::string name = a.substr(2);
    if (std::find(valued.begin(), valued.end(), name) != valued.end()) {
      // The next argument is taken as the value whatever it looks like, so "--id --name" gives id
      // the value "--name". Only the end of the line counts as a missing value.
      if (i + 1 >= args.size()) throw UsageError{"option " + a + " needs a value"};
      p.options.emplace_back(name, args[++i]);
    } else if (std::find(flags.begin(), flags.end(), name) != flags.end()) {
      p.flags.push_back(name);
    } else {
      throw UsageError{"unknown option " + a};
    }
  }
  return p;
}

// Checks the count exactly, so surplus arguments are refused as well as missing ones. Commands
// call it before they index into positional.
void expectPositional(const Parsed& p, std::size_t n, const char* usage) {
  if (p.positional.size() != n) throw UsageError{std::string("usage: macsimctl ") + usage};
}

// Turns an error result into an exception that main reports with status 1, so commands can use the
// library's results inline. The argument is taken by value, which allows the content to be moved
// out to the caller.
template <typename T>
T orFail(std::expected<T, std::string> v) {
  if (!v) throw std::runtime_error(v.error());
  return std::move(*v);
}

// The template cannot serve results without a value, because there is nothing to move out. This
// overload is preferred for them and only checks for the error.
void orFail(std::expected<void, std::string> v) {
  if (!v) throw std::runtime_error(v.error());
}

// The whole text must be a number that fits: "", "12ms", "+5" and " 5" all give nothing, and so
// does a value beyond long long. A minus sign is accepted, so "-3" gives -3 and callers have to
// check the range themselves.
std::optional<long long> parseInteger(std::string_view s) {
  long long v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars stops at the first character it cannot use without calling that an error. Comparing
  // the end pointer is what rejects "12ms".
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Lets an identifier through unchanged or throws. Commands call it before the identifier is used
// further; notifications, for one, makes it a file name under the root.
std::string bundleIdArg(const std::string& id) {
  if (!macsim::isSafeBundleId(id)) throw UsageError{"not a bundle identifier: " + id};
  return id;
}

// --- applications ---------------------------------------------------------------------------------

struct Context {
  // Set once in main before any command runs; the commands derive their paths and the library
  // calls from it.
  fs::path root;
  fs::path selfDir;  // folder of this executable
};

std::vector<fs::path> appFolders(const Context& ctx) {
  // The root may come from --root: map the simulated folders onto it, keep ~/Applications.
  std::vector<fs::path> folders{ctx.root / "Applications", ctx.root / "System" / "Applications"};
  // With HOME unset or empty the folder is left out. Joining it anyway would give a relative
  // "Applications", which depends on the current directory.
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0')
    folders.push_back(fs::path(home) / "Applications");
  return folders;
}

// The folder list is worked out once and copied into the callback, so the table does not refer to
// ctx afterwards. The commands call refresh() on the table before they use find() or running().
macsim::ProcessTable processTable(const Context& ctx) {
  return macsim::ProcessTable([folders = appFolders(ctx)] { return folders; });
}

// Bundles under the application folders (nested bundles included, at most a few levels deep).
std::vector<fs::path> installedBundles(const Context& ctx) {
  // Follows the order of appFolders, so findBundle meets a bundle in the root's Applications
  // before one of the same identifier in the home folder.
  std::vector<fs::path> out;
  for (const auto& folder : appFolders(ctx)) {
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) continue;
    // Errors go into ec instead of being thrown. One that stops the walk ends the scan of this
    // folder only, and the next folder starts with a fresh ec.
    fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
      // Entries directly in the folder have depth 0, so bundles are found down to depth 6. Deeper
      // entries are skipped and not descended into, which bounds the walk through large trees.
      if (it.depth() > 6) {
        it.disable_recursion_pending();
        continue;
      }
      if (it->is_directory(ec) && it->path().extension() == ".app") out.push_back(it->path());
    }
  }
  return out;
}

// Decides how an APP argument is read: text with a slash or ending in ".app" names a bundle on
// disk, and anything else is compared with bundle identifiers.
bool looksLikePath(const std::string& app) { return app.find('/') != std::string::npos || app.ends_with(".app"); }

fs::path findBundle(const Context& ctx, const std::string& app) {
  if (looksLikePath(app)) {
    fs::path p(app);
    if (p.is_absolute() || app.find('/') != std::string::npos) {
      if (!fs::is_directory(p)) throw std::runtime_error("no bundle at " + app);
      // Made absolute but not canonical: symbolic links in the path remain, so a caller that
      // compares paths has to resolve them, as runningMatches does.
      return fs::absolute(p);
    }
    for (const auto& folder : appFolders(ctx))
      if (fs::is_directory(folder / p)) return folder / p;
    throw std::runtime_error("no " + app + " in the application folders");
  }
  // Reads each Info.plist in turn until one matches. Bundles whose information cannot be read are
  // passed over.
  for (const auto& bundle : installedBundles(ctx)) {
    auto info = macsim::readBundleInfo(bundle);
    if (info && info->identifier == app) return bundle;
  }
  throw std::runtime_error("no installed application with bundle identifier " + app);
}

// An identifier is compared with the running applications directly, so an unknown one gives an
// empty list. A path or NAME.app goes through findBundle first and throws when there is no such
// bundle, even if nothing was to be found running.
std::vector<macsim::AppRef> runningMatches(const Context& ctx, const std::string& app) {
  auto table = processTable(ctx);
  table.refresh();
  std::optional<fs::path> bundle;
  // The comparison below is for equal paths, so links and ".." in what the user typed are resolved
  // first. Otherwise a bundle reached through a symbolic link would not match its own process.
  if (looksLikePath(app)) bundle = fs::weakly_canonical(findBundle(ctx, app));
  std::vector<macsim::AppRef> out;
  for (const auto& a : table.running()) {
    const bool match = bundle ? a->bundlePath() == *bundle : a->bundleIdentifier() == app;
    if (match) out.push_back(a);
  }
  return out;
}

// Prefers the executable that Info.plist names and does not check that it exists; a wrong name
// shows up when start tries to spawn it. Without such an entry, a regular file found in
// Contents/MacOS is used, and which one is open if there are several.
fs::path bundleExecutable(const fs::path& bundle) {
  auto info = macsim::readBundleInfo(bundle);
  const auto macos = bundle / "Contents" / "MacOS";
  if (info && info->executable) return macos / *info->executable;
  std::error_code ec;
  // With ec, a missing folder gives an empty loop instead of an exception, so the error thrown
  // below, which names the folder, is the one the user sees.
  for (const auto& e : fs::directory_iterator(macos, ec))
    if (e.is_regular_file()) return e.path();
  throw std::runtime_error("no executable in " + macos.string());
}

// An icon container holding the picture at `file` (a PNG, or a picture drawn in text, enlarged to
// 128 pixels) as its one element.
std::string iconContainer(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read the icon " + file.string());
  const std::string bytes{std::istreambuf_iterator<char>(in), {}};
  std::string png = bytes;
  if (!standin::is_png(bytes)) {
    auto small = standin::picture_from_text(bytes);
    if (!small) throw std::runtime_error("the icon " + file.string() + " is no PNG nor a picture: " + small.error());
    // The first reading of the text only serves to learn its size; the second applies the scale.
    // Whole-number division keeps pixels square: a longer side of 32 gives 128/32 = 4, one of 48
    // gives 2 and so 96 pixels. For a side above 128 the quotient is 0 and is raised to 1, leaving
    // the size as it is.
    const std::uint32_t scale = std::max<std::uint32_t>(1, 128 / std::max(small->width, small->height));
    png = orFail(standin::encode_png(orFail(standin::picture_from_text(bytes, scale))));
  }
  const auto size = orFail(standin::png_size(png));
  // The longer side decides the type, and sizes in between take the next one up: 96 pixels becomes
  // "ic07" and 17 pixels "icp5". Anything above 512 is "ic10".
  const std::uint32_t side = std::max(size.first, size.second);
  // The element type names the size it holds.
  const char* type = side <= 16 ? "icp4" : side <= 32 ? "icp5" : side <= 64 ? "icp6" : side <= 128 ? "ic07"
                   : side <= 256 ? "ic08" : side <= 512 ? "ic09" : "ic10";
  return standin::build_icns({{type, png}});
}

// Arguments are checked and the icon converted before anything is written, so a wrong option or an
// unreadable picture leaves no half-made bundle. Running it again for the same name replaces
// Info.plist and the executable but does not clear the bundle's other files.
int makeApp(Context& ctx, const Args& args) {
  auto p = parseArgs(args, {"id", "name", "version", "scheme", "folder", "exe", "icon"}, {});
  expectPositional(p, 1, "make-app NAME.app --id BUNDLE_ID ...");
  const std::string bundleName = p.positional[0];
  // The length test refuses a bare ".app", which would leave an empty default name. A slash is
  // refused because the location is chosen with --folder.
  if (!bundleName.ends_with(".app") || bundleName.size() <= 4 || bundleName.find('/') != std::string::npos)
    throw UsageError{"the bundle name must be NAME.app, got " + bundleName};
  auto id = p.option("id");
  if (!id) throw UsageError{"make-app needs --id BUNDLE_ID"};
  macsim::BundleInfo info;
  info.identifier = bundleIdArg(*id);
  // Without --name, the name is the bundle's without its four-character ending: "Foo.app" gives
  // "Foo".
  info.name = p.option("name").value_or(bundleName.substr(0, bundleName.size() - 4));
  info.shortVersion = p.option("version");
  info.urlSchemes = p.all("scheme");
  const fs::path source = p.option("exe") ? fs::path(*p.option("exe")) : ctx.selfDir / "macsim-testapp";
  if (!fs::is_regular_file(source)) throw std::runtime_error("no executable at " + source.string());
  std::string exeName = *info.name;
  // The executable is named after the application, and a name for display may hold a slash that a
  // file name cannot. "A/B" gives the executable "A_B", while info.name keeps the slash.
  std::replace(exeName.begin(), exeName.end(), '/', '_');
  info.executable = exeName;
  std::optional<std::string> icns;
  if (auto picture = p.option("icon")) {
    icns = iconContainer(*picture);
    info.iconFile = "AppIcon.icns";
  }

  const fs::path folder = p.option("folder") ? fs::path(*p.option("folder")) : ctx.root / "Applications";
  const fs::path bundle = folder / bundleName;
  fs::create_directories(bundle / "Contents" / "MacOS");
  orFail(macsim::writeFileAtomic(bundle / "Contents" / "Info.plist", macsim::infoPlistXml(info)));
  if (icns) {
    fs::create_directories(bundle / "Contents" / "Resources");
    orFail(macsim::writeFileAtomic(bundle / "Contents" / "Resources" / *info.iconFile, *icns));
  }
  // A copy, not a link: /proc must resolve the running executable to a path inside the bundle.
  const auto exe = bundle / "Contents" / "MacOS" / exeName;
  fs::copy_file(source, exe, fs::copy_options::overwrite_existing);
  // Mode 0755 is set outright, so the executable can be run even if FILE itself lacked the execute
  // bits.
  fs::permissions(exe, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                           fs::perms::others_read | fs::perms::others_exec);
  out(bundle.string());
  return 0;
}

// Spawns the executable, then works out whether the process table lists it, whether it has already
// ended, or whether it runs outside the application folders. Once the spawn has worked the pid is
// printed in every case. The status is 0 even for a process that has ended, unless --front was
// asked for a process that is not listed.
int start(Context& ctx, const Args& args) {
  auto p = parseArgs(args, {}, {"front"});
  expectPositional(p, 1, "start APP [--front]");
  const auto bundle = findBundle(ctx, p.positional[0]);
  const auto exe = bundleExecutable(bundle);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The standard streams are cut off from this tool's. If the application inherited stdout, a
  // script reading the pid through a pipe would not see its end until the application quit.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Its own session, so the app outlives this tool and a terminal's signals.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  // argv points into this string, so it must stay alive until posix_spawn returns. The path is the
  // only argument passed. The cast satisfies the signature of posix_spawn, which does not change
  // the strings.
  const std::string exeText = exe.string();
  std::vector<char*> argv{const_cast<char*>(exeText.c_str()), nullptr};
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, exeText.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns the error number instead of setting errno, hence strerror(rc).
  if (rc != 0) throw std::runtime_error("cannot start " + exeText + ": " + std::strerror(rc));

  auto table = processTable(ctx);
  table.refresh();
  // Looked up once, after the spawn. The loop below does not refresh the table; it only finds out
  // why a pid is not listed.
  const bool listed = table.find(pid) != nullptr;
  // An application the helper quit as it started (a focus session blocks it) is gone from the
  // table too: only one still running is told it lies outside the application folders.
  // A moment is left for a kill already on its way.
  bool ended = false;
  // Runs only for a process that is not listed, for up to 20 rounds of 10 ms, about 200 ms in all.
  // With WNOHANG, waitpid gives 0 while the child runs and its pid once it has ended. That works
  // because a new session does not stop it being this tool's child.
  for (int i = 0; !listed && !ended && i < 20; ++i) {
    int status = 0;
    ended = ::waitpid(pid, &status, WNOHANG) == pid;
    if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (ended)
    std::fprintf(stderr, "macsimctl: %s (pid %d) has already ended\n", bundle.filename().c_str(), pid);
  else if (!listed)
    std::fprintf(stderr, "warning: %s is not inside an application folder of %s; it is not an application there\n",
                 bundle.c_str(), ctx.root.c_str());
  else if (p.flag("front"))
    orFail(macsim::writeFrontmostPid(ctx.root, pid));
  out(std::to_string(pid));
  // Comes after the pid is printed, so a script still learns which process to end although the
  // status is 1.
  if (!listed && p.flag("front")) {
    std::fprintf(stderr, "macsimctl: pid %d cannot be brought to the front\n", pid);
    return kFailed;
  }
  return 0;
}

// Handles the launches one after another, waiting for each before the next gets its signal. With
// nothing running it prints nothing and succeeds, so it can be used for cleaning up.
int stop(Context& ctx, const Args& args) {
  auto p = parseArgs(args, {}, {"kill"});
  expectPositional(p, 1, "stop APP [--kill]");
  const int signal = p.flag("kill") ? SIGKILL : SIGTERM;
  auto apps = runningMatches(ctx, p.positional[0]);
  int failures = 0;
  for (const auto& app : apps) {
    // When the signal could not be sent, the launch is skipped without being printed or counted as
    // a failure.
    if (!app->sendSignal(signal)) continue;
    // The wait is bounded, so an application that ignores SIGTERM ends in a message and status 1
    // instead of blocking the command. The remaining launches are still handled.
    if (!app->waitTerminated(10'000)) {
      std::fprintf(stderr, "pid %d did not end\n", app->pid());
      ++failures;
    } else {
      out(std::to_string(app->pid()));
    }
  }
  return failures == 0 ? 0 : kFailed;
}

int apps(Context& ctx, const Args& args) {
  auto p = parseArgs(args, {}, {});
  expectPositional(p, 0, "apps");
  auto table = processTable(ctx);
  table.refresh();
  // A missing bundle identifier becomes an empty field, so each line keeps its four tab-separated
  // columns.
  for (const auto& a : table.running())
    out(std::to_string(a->pid()) + "\t" + a->bundleIdentifier().value_or("") + "\t" + a->name() + "\t" +
        a->bundlePath().string());
  return 0;
}

// Without an argument it reads, with one it writes. What is stored is a pid, so APP has to be
// running already; this command does not start it.
int front(Context& ctx, const Args& args) {
  auto p = parseArgs(args, {}, {});
  if (p.positional.empty()) {
    auto pid = orFail(macsim::readFrontmostPid(ctx.root));
    // With nothing in front there is no output, and the status is still 0.
    if (pid) out(std::to_string(*pid));
    return 0;
  }
  expectPositional(p, 1, "front [APP|PID|none]");
  const auto& what = p.positional[0];
  if (what == "none") {
    orFail(macsim::writeFrontmostPid(ctx.root, std::nullopt));
    return 0;
  }
  pid_t pid = 0;
  if (auto n = parseInteger(what)) {
    auto table = processTable(ctx);
    table.refresh();
    // The range is checked before the cast, since a pid has 32 bits: 4294967297 would be cut down
    // to 1 and name another process. The pid must also be in the table, so an arbitrary process
    // cannot be put in front.
    if (*n <= 0 || *n > 0x7fffffff || !table.find(static_cast<pid_t>(*n)))
      throw std::runtime_error("pid " + what + " is not a running application of the simulated Mac");
    pid = static_cast<pid_t>(*n);
  } else {
    auto matches = runningMatches(ctx, what);
    if (matches.empty()) throw std::runtime_error(what + " is not running");
    pid = matches.back()->pid();  // the latest launch
  }
  orFail(macsim::writeFrontmostPid(ctx.root, pid));
  out(std::to_string(pid));
  return 0;
}

// --- browsers ------------------------------------------------------------------------------------

std::uint64_t nextId(const macsim::BrowserState& s, bool windows) {
  // One more than the highest id in use: windows 1 and 4 give 5, and a state without windows gives
  // 1. Tabs are counted across all windows, so a tab's id is unique in the browser and not just in
  // its window. Window and tab ids are separate series.
  std::uint64_t max = 0;
  for (const auto& w : s.windows) {
    if (windows) max = std::max(max, w.id);
    for (const auto& t : w.tabs) max = windows ? max : std::max(max, t.id);
  }
  return max + 1;
}

int tab(Context& ctx, const Args& args) {
  auto p = parseArgs(args, {}, {"new-tab", "new-window"});
  if (p.positional.empty()) throw UsageError{"usage: macsimctl tab set|get BROWSER ..."};
  const auto verb = p.positional[0];
  if (verb == "get") {
    expectPositional(p, 2, "tab get BROWSER");
    auto state = orFail(macsim::loadBrowserState(ctx.root, bundleIdArg(p.positional[1])));
    if (state.windows.empty()) throw std::runtime_error(p.positional[1] + " has no window");
    const auto& w = state.windows.front();
    // activeTab counts from 1, hence the subtraction: with 3 it is tabs[2] that is shown. The
    // first element of windows is the front window. A tab without a URL prints "missing value".
    out(w.tabs[w.activeTab - 1].url.value_or("missing value"));
    return 0;
  }
  if (verb != "set") throw UsageError{"usage: macsimctl tab set|get BROWSER ..."};
  expectPositional(p, 3, "tab set BROWSER URL [--new-tab | --new-window]");
  if (p.flag("new-tab") && p.flag("new-window")) throw UsageError{"--new-tab and --new-window exclude each other"};
  const auto url = p.positional[2];
  // The change is made inside the callback, on the state it is handed, so new ids are derived from
  // the same state they are added to.
  orFail(macsim::updateBrowserState(ctx.root, bundleIdArg(p.positional[1]),
                                    [&](macsim::BrowserState& s) -> std::expected<bool, std::string> {
                                      // Having no window comes first: there, a plain set and
                                      // --new-tab both create a window, as there is no front() to
                                      // work on.
                                      if (s.windows.empty() || p.flag("new-window")) {
                                        // The window starts with a single tab, and 1 is its
                                        // position, not an id. Both ids are computed before the
                                        // window is inserted, from the windows that already exist.
                                        macsim::BrowserWindow w{nextId(s, true), 1, {{nextId(s, false), url}}};
                                        // Inserted at the beginning, because position 0 is what
                                        // makes a window the front one.
                                        s.windows.insert(s.windows.begin(), std::move(w));
                                      } else if (p.flag("new-tab")) {
                                        auto& w = s.windows.front();
                                        w.tabs.push_back({nextId(s, false), url});
                                        // Since positions count from 1, the new size is the
                                        // position of the tab just added: with three tabs before,
                                        // it becomes 4. The new tab is thus the one shown.
                                        w.activeTab = w.tabs.size();
                                      } else {
                                        auto& w = s.windows.front();
                                        w.tabs[w.activeTab - 1].url = url;
                                      }
                                      return true;
                                    }));
  return 0;
}

int browser(Context& ctx, const Args& args) {
  auto p = parseArgs(args, {}, {});
  expectPositional(p, 1, "browser BROWSER");
  auto state = orFail(macsim::loadBrowserState(ctx.root, bundleIdArg(p.positional[0])));
  std::fputs(macsim::serializeBrowserState(state).c_str(), stdout);
  return 0;
}

// --- notification permission ---------------------------------------------------------------------

// The permission the notification center keeps for a program: a line "granted" or "denied" in the
// root's Library/Preferences/Notifications/<bundle identifier>; no file is "undetermined".
int notifications(Context& ctx, const Args& args) {
  auto p = parseArgs(args, {}, {});
  const char* usage = "notifications allow|deny|reset|show [BUNDLE_ID]";
  if (p.positional.empty() || p.positional.size() > 2) throw UsageError{std::string("usage: macsimctl ") + usage};
  const auto verb = p.positional[0];
  // Checked before it becomes the last part of the path below, so text that is not a bundle
  // identifier does not get as far as the file system.
  const auto id = bundleIdArg(p.positional.size() == 2 ? p.positional[1] : std::string("in.kelvane.desktop"));
  const fs::path file = ctx.root / "Library" / "Preferences" / "Notifications" / id;
  if (verb == "show") {
    std::ifstream in(file);
    std::string word;
    // A missing file, an empty one and any other word all count as "undetermined". Reading a word
    // leaves off the line end that allow and deny write.
    std::puts((in >> word) && (word == "granted" || word == "denied") ? word.c_str() : "undetermined");
    return 0;
  }
  if (verb == "reset") {
    std::error_code ec;
    // Removing a file that does not exist is no error, so reset can be repeated. Only a real
    // failure sets ec.
    fs::remove(file, ec);
    if (ec) throw std::runtime_error("cannot remove " + file.string() + ": " + ec.message());
    return 0;
  }
  if (verb != "allow" && verb != "deny") throw UsageError{std::string("usage: macsimctl ") + usage};
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  if (ec) throw std::runtime_error("cannot make " + file.parent_path().string() + ": " + ec.message());
  orFail(macsim::writeFileAtomic(file, verb == "allow" ? "granted\n" : "denied\n"));
  return 0;
}

// --- consent and logs ------------------------------------------------------------------------------

int automation(Context& ctx, const Args& args) {
  // Works on two separate maps: grant, deny and reset change the consent itself, while answer sets
  // how a later prompt will be answered and leaves existing consent alone.
  auto p = parseArgs(args, {}, {});
  const char* usage = "automation grant|deny|reset BUNDLE_ID | answer BUNDLE_ID grant|deny|none | show";
  if (p.positional.empty()) throw UsageError{std::string("usage: macsimctl ") + usage};
  const auto verb = p.positional[0];
  if (verb == "show") {
    expectPositional(p, 1, usage);
    std::fputs(macsim::serializeConsent(orFail(macsim::loadConsent(ctx.root))).c_str(), stdout);
    return 0;
  }
  if (verb == "grant" || verb == "deny" || verb == "reset") {
    expectPositional(p, 2, usage);
    const auto id = bundleIdArg(p.positional[1]);
    orFail(macsim::updateConsent(ctx.root, [&](macsim::ConsentRecords& r) -> std::expected<bool, std::string> {
      if (verb == "reset")
        r.consent.erase(id);
      else
        r.consent[id] = verb == "grant" ? macsim::Consent::Granted : macsim::Consent::Denied;
      return true;
    }));
    return 0;
  }
  if (verb == "answer") {
    expectPositional(p, 3, usage);
    const auto id = bundleIdArg(p.positional[1]);
    const auto answer = p.positional[2];
    if (answer != "grant" && answer != "deny" && answer != "none") throw UsageError{std::string("usage: macsimctl ") + usage};
    orFail(macsim::updateConsent(ctx.root, [&](macsim::ConsentRecords& r) -> std::expected<bool, std::string> {
      // As with reset, "none" removes the entry, so no prepared answer remains for this
      // identifier.
      if (answer == "none")
        r.promptAnswers.erase(id);
      else
        r.promptAnswers[id] = answer == "grant" ? macsim::Consent::Granted : macsim::Consent::Denied;
      return true;
    }));
    return 0;
  }
  throw UsageError{std::string("usage: macsimctl ") + usage};
}

// When the read yields no content because the file is not there, nothing is printed and the status
// is 0: an unused log looks like an empty one. A read error goes through orFail and gives status
// 1.
int printFile(const fs::path& path) {
  auto bytes = orFail(macsim::readFileIfExists(path, 256u << 20));
  if (bytes) std::fputs(bytes->c_str(), stdout);
  return 0;
}

int scriptLog(Context& ctx, const Args& args) {
  expectPositional(parseArgs(args, {}, {}), 0, "script-log");
  return printFile(macsim::scriptLogFile(ctx.root));
}

int launchctlLog(Context& ctx, const Args& args) {
  expectPositional(parseArgs(args, {}, {}), 0, "launchctl-log");
  return printFile(macsim::launchctlCallLog(ctx.root));
}

// --- launchd -------------------------------------------------------------------------------------

int job(Context& ctx, const Args& args) {
  // Only writes a record for a process that is already running; it starts nothing. All arguments
  // are checked before the lock is taken.
  auto p = parseArgs(args, {"pid", "exit-timeout"}, {});
  if (p.positional.size() != 2 || p.positional[0] != "add")
    throw UsageError{"usage: macsimctl job add SERVICE_TARGET --pid PID [--exit-timeout SECONDS]"};
  auto target = macsim::parseServiceTarget(p.positional[1]);
  if (!target) throw UsageError{target.error()};
  auto pidText = p.option("pid");
  if (!pidText) throw UsageError{"job add needs --pid PID"};
  auto pid = parseInteger(*pidText);
  // The upper bound is the largest 32-bit pid, so the cast below cannot turn a larger number into
  // some other process's.
  if (!pid || *pid <= 0 || *pid > 0x7fffffff) throw UsageError{"not a pid: " + *pidText};
  // The job stores the observed process rather than the bare number, so the process has to exist
  // at this moment.
  auto process = macsim::observeProcess(static_cast<pid_t>(*pid));
  if (!process) throw std::runtime_error("no running process " + *pidText);
  macsim::LaunchdJob j;
  j.label = target->label;
  j.process = *process;
  // Without the option, the job keeps the time-out that LaunchdJob starts with. The accepted range
  // is 0 to 3600 seconds, so the cast cannot lose anything.
  if (auto t = p.option("exit-timeout")) {
    auto seconds = parseInteger(*t);
    if (!seconds || *seconds < 0 || *seconds > 3600) throw UsageError{"not a time-out in seconds: " + *t};
    j.exitTimeoutSeconds = static_cast<std::uint32_t>(*seconds);
  }
  macsim::LaunchdJobs jobs(ctx.root);
  // Kept in a named variable so that it lives until the function returns, past the save. A
  // discarded temporary would be destroyed before the save began.
  auto lock = orFail(jobs.lock());
  orFail(jobs.save(target->domain, j));
  return 0;
}

int jobs(Context& ctx, const Args& args) {
  auto p = parseArgs(args, {}, {});
  expectPositional(p, 1, "jobs DOMAIN");
  auto domain = macsim::parseDomainTarget(p.positional[0]);
  if (!domain) throw UsageError{domain.error()};
  macsim::LaunchdJobs store(ctx.root);
  for (const auto& j : orFail(store.list(*domain)))
    out(j.label + "\t" + (j.process ? std::to_string(j.process->pid) : std::string("-")));
  return 0;
}

// --- disk images ---------------------------------------------------------------------------------

int image(Context& ctx, const Args& args) {
  auto p = parseArgs(args, {"volume", "app"}, {"writeable"});
  const char* usage =
      "image attach IMAGE_PATH [--volume NAME] [--app BUNDLE] [--writeable] | detach MOUNT | list |"
      " fail info TEXT | fail detach COUNT [TEXT] | fail none | encoding xml|binary";
  if (p.positional.empty()) throw UsageError{std::string("usage: macsimctl ") + usage};
  const auto verb = p.positional[0];
  if (verb == "attach") {
    expectPositional(p, 2, usage);
    standin::AttachOptions options;
    options.imagePath = p.positional[1];
    // Only the last extension is dropped: "Tools 1.2.dmg" gives the volume name "Tools 1.2".
    options.volumeName = p.option("volume").value_or(fs::path(options.imagePath).stem().string());
    options.writeable = p.flag("writeable");
    // Resolved against the current directory here, so what is passed on does not depend on it.
    if (auto app = p.option("app")) options.app = fs::absolute(*app).lexically_normal();
    out(orFail(standin::attachImage(ctx.root, options)).string());
    return 0;
  }
  if (verb == "detach") {
    expectPositional(p, 2, usage);
    const fs::path given(p.positional[1]);
    // A relative argument means a name under the Volumes folder, not a path from the current
    // directory: "Tools" is the mount point Volumes/Tools of the root. An absolute path, such as
    // the one attach prints, is used as it is.
    const fs::path mount = given.is_absolute() ? given : standin::volumesDir(ctx.root) / given;
    orFail(standin::detachImage(ctx.root, mount.string(), /*scripted=*/false));
    return 0;
  }
  if (verb == "list") {
    expectPositional(p, 1, usage);
    for (const auto& i : orFail(standin::loadDiskImages(ctx.root)).images) {
      std::string line = i.imagePath + "\t" + (i.writeable ? "writeable" : "read-only");
      for (const auto& m : i.mountPoints) line += "\t" + m;
      out(line);
    }
    return 0;
  }
  if (verb == "fail") {
    if (p.positional.size() < 2) throw UsageError{std::string("usage: macsimctl ") + usage};
    const auto what = p.positional[1];
    // The arguments are checked while the change is chosen, and the one update below applies it. A
    // wrong argument therefore throws before the stored state is touched.
    std::function<void(standin::DiskImages&)> change;
    if (what == "none" && p.positional.size() == 2) {
      change = [](standin::DiskImages& s) {
        s.infoFailure.reset();
        s.detachFailures = 0;
      };
    } else if (what == "info" && p.positional.size() == 3) {
      change = [text = p.positional[2]](standin::DiskImages& s) { s.infoFailure = text; };
    } else if (what == "detach" && (p.positional.size() == 3 || p.positional.size() == 4)) {
      auto count = parseInteger(p.positional[2]);
      // Zero is allowed and turns the failing off. The upper bound keeps the conversion to 32 bits
      // exact.
      if (!count || *count < 0 || *count > 1000) throw UsageError{"not a count: " + p.positional[2]};
      std::optional<std::string> text;
      if (p.positional.size() == 4) text = p.positional[3];
      change = [n = static_cast<std::uint32_t>(*count), text](standin::DiskImages& s) {
        s.detachFailures = n;
        // Without TEXT the error text already stored stays in force; only the count changes.
        if (text) s.detachError = *text;
      };
    } else {
      throw UsageError{std::string("usage: macsimctl ") + usage};
    }
    orFail(standin::updateDiskImages(ctx.root, [&](standin::DiskImages& s) -> std::expected<void, std::string> {
      change(s);
      return {};
    }));
    return 0;
  }
  if (verb == "encoding") {
    expectPositional(p, 2, usage);
    const auto encoding = p.positional[1];
    if (encoding != "xml" && encoding != "binary") throw UsageError{std::string("usage: macsimctl ") + usage};
    orFail(standin::updateDiskImages(ctx.root, [&](standin::DiskImages& s) -> std::expected<void, std::string> {
      s.binary = encoding == "binary";
      return {};
    }));
    return 0;
  }
  throw UsageError{std::string("usage: macsimctl ") + usage};
}

int hdiutilLog(Context& ctx, const Args& args) {
  expectPositional(parseArgs(args, {}, {}), 0, "hdiutil-log");
  return printFile(standin::hdiutilLog(ctx.root));
}

int openLog(Context& ctx, const Args& args) {
  expectPositional(parseArgs(args, {}, {}), 0, "open-log");
  return printFile(ctx.root / "var" / "log" / "open.log");
}

// --- hardware ------------------------------------------------------------------------------------

int hardware(Context& ctx, const Args& args) {
  // These keys hold plain text; hardwarePorts is the one key with a structure and is handled
  // apart. Unlike other commands this one does not use parseArgs, so a VALUE beginning with "--"
  // is stored and not taken for an option.
  static const std::vector<std::string_view> kTextKeys = {"platformUUID", "computerName", "model", "osVersion",
                                                          "volumeUUID"};
  auto known = [](std::string_view key) {
    return key == "hardwarePorts" || std::find(kTextKeys.begin(), kTextKeys.end(), key) != kTextKeys.end();
  };
  auto hw = orFail(standin::loadHardware(ctx.root));
  if (args.empty()) {
    out(hw.dump(2));
    return 0;
  }
  if (args[0] == "set" && args.size() == 3 && known(args[1])) {
    if (args[1] == "hardwarePorts") {
      // The last argument switches exceptions off, so malformed JSON comes back as a discarded
      // value. It can then be reported as a usage error, together with JSON that is not an array.
      auto ports = nlohmann::json::parse(args[2], nullptr, false);
      if (ports.is_discarded() || !ports.is_array()) throw UsageError{"hardwarePorts must be a JSON array"};
      hw[args[1]] = ports;
    } else {
      // Stored as a JSON string whatever it looks like: "14" stays text and does not become a
      // number.
      hw[args[1]] = args[2];
    }
  } else if (args[0] == "unset" && args.size() == 2 && known(args[1])) {
    // The key is kept with a null value instead of being erased, which is how help describes an
    // unreadable value.
    hw[args[1]] = nullptr;
  } else {
    throw UsageError{"usage: macsimctl hardware [set KEY VALUE | unset KEY] (see macsimctl help)"};
  }
  orFail(standin::saveHardware(ctx.root, hw));
  return 0;
}

int launchd(Context& ctx, const Args& args) {
  auto p = parseArgs(args, {}, {});
  const char* usage = "launchd throttle MS | launchd shutdown";
  if (p.positional.empty()) throw UsageError{std::string("usage: macsimctl ") + usage};
  if (p.positional[0] == "throttle") {
    expectPositional(p, 2, usage);
    auto ms = parseInteger(p.positional[1]);
    if (!ms || *ms < 0 || *ms > 600'000) throw UsageError{"not a throttle in milliseconds: " + p.positional[1]};
    // Loaded first so that only the throttle changes and the other settings are written back as
    // they were.
    macsim::LaunchdSettings settings = macsim::loadLaunchdSettings(ctx.root);
    settings.throttle = std::chrono::milliseconds(*ms);
    orFail(macsim::saveLaunchdSettings(ctx.root, settings));
    return 0;
  }
  if (p.positional[0] == "shutdown") {
    expectPositional(p, 1, usage);
    macsim::LaunchdJobs store(ctx.root);
    // With ec, a folder that is missing or cannot be opened gives an empty loop. On a root without
    // recorded jobs, shutdown therefore prints nothing and succeeds.
    std::error_code ec;
    int failures = 0;
    for (const auto& kind : fs::directory_iterator(macsim::launchdDir(ctx.root) / "jobs", ec))
      for (const auto& domain : fs::directory_iterator(kind.path(), ec)) {
        // The folders under jobs mirror the domain target: jobs/gui/0 gives "gui/0". A name that
        // does not parse as a domain is passed over.
        const std::string name = kind.path().filename().string() + "/" + domain.path().filename().string();
        if (!macsim::parseDomainTarget(name)) continue;
        for (const auto& j : orFail(store.list(name)))
          if (auto done = macsim::bootoutJob(ctx.root, macsim::ServiceTarget{name, j.label}); !done) {
            std::fprintf(stderr, "%s\n", done.error().text.c_str());
            // A failure is counted and the walk goes on, so one stubborn job does not keep the
            // others from being booted out.
            ++failures;
          } else {
            out(name + "/" + j.label);
          }
      }
    return failures == 0 ? 0 : kFailed;
  }
  throw UsageError{std::string("usage: macsimctl ") + usage};
}

int loginItems(Context& ctx, const Args& args) {
  auto p = parseArgs(args, {}, {});
  const char* usage = "login-items list | policy NAME | approve [LABEL]";
  if (p.positional.empty()) throw UsageError{std::string("usage: macsimctl ") + usage};
  const auto verb = p.positional[0];
  if (verb == "list") {
    expectPositional(p, 1, usage);
    auto registry = orFail(macsim::loadBackgroundItems(ctx.root));
    out("policy\t" + registry.policy);
    for (const auto& i : registry.items) out(i.label + "\t" + std::to_string(i.status) + "\t" + i.plist);
    return 0;
  }
  if (verb == "policy") {
    expectPositional(p, 2, usage);
    // Checked before the update, so an unknown word does not reach the stored registry.
    if (!macsim::isBackgroundPolicy(p.positional[1])) throw UsageError{"unknown policy " + p.positional[1]};
    orFail(macsim::updateBackgroundItems(ctx.root, [&](macsim::BackgroundItems& r) -> std::expected<void, std::string> {
      r.policy = p.positional[1];
      return {};
    }));
    return 0;
  }
  if (verb == "approve") {
    if (p.positional.size() > 2) throw UsageError{std::string("usage: macsimctl ") + usage};
    std::optional<std::string> label;
    // Left empty without a LABEL, which approves every item awaiting approval and not just a named
    // one.
    if (p.positional.size() == 2) label = bundleIdArg(p.positional[1]);
    for (const auto& l : orFail(macsim::approveBackgroundItems(ctx.root, label))) out(l);
    return 0;
  }
  throw UsageError{std::string("usage: macsimctl ") + usage};
}

// Whether two trees hold the same names, kinds, permissions and bytes.
bool sameTree(const fs::path& a, const fs::path& b) {
  std::error_code ec;
  // A target that does not exist yet gives false here, which sends installApp on to copy the
  // bundle.
  if (!fs::is_directory(a, ec) || !fs::is_directory(b, ec)) return false;
  // Paths are taken relative to each top so that the two lists can be compared, and sorted because
  // a directory is read in no particular order. The top folder itself is not in the list, so its
  // own permissions are not compared.
  auto listing = [](const fs::path& top) {
    std::vector<fs::path> out;
    std::error_code e;
    for (fs::recursive_directory_iterator it(top, e), end; !e && it != end; it.increment(e))
      out.push_back(fs::relative(it->path(), top));
    std::sort(out.begin(), out.end());
    return out;
  };
  const auto la = listing(a), lb = listing(b);
  if (la != lb) return false;
  for (const auto& rel : la) {
    // symlink_status does not follow links, so a link and a regular file with the same content
    // count as different.
    const auto sa = fs::symlink_status(a / rel, ec), sb = fs::symlink_status(b / rel, ec);
    if (sa.type() != sb.type() || sa.permissions() != sb.permissions()) return false;
    if (sa.type() == fs::file_type::symlink) {
      if (fs::read_symlink(a / rel, ec) != fs::read_symlink(b / rel, ec)) return false;
    } else if (sa.type() == fs::file_type::regular) {
      // The cheap test first: files of different size need not be read. It also matters for the
      // comparison below, where std::equal is given no end for the second file and relies on it
      // being as long as the first.
      if (fs::file_size(a / rel, ec) != fs::file_size(b / rel, ec)) return false;
      std::ifstream fa(a / rel, std::ios::binary), fb(b / rel, std::ios::binary);
      if (!std::equal(std::istreambuf_iterator<char>(fa), {}, std::istreambuf_iterator<char>(fb))) return false;
    }
  }
  return true;
}

// Builds a complete copy beside the target and then swaps it in with a single rename call. When
// the trees already match, nothing is written at all, so repeated installs leave the installed
// files alone.
int installApp(Context& ctx, const Args& args) {
  auto p = parseArgs(args, {"folder"}, {});
  expectPositional(p, 1, "install-app BUNDLE [--folder DIR]");
  const fs::path source = fs::absolute(p.positional[0]).lexically_normal();
  // A path typed as "Foo.app/" has an empty last part, so the name is then taken from its parent:
  // "/x/Foo.app/" still gives "Foo.app".
  const fs::path name = source.filename().empty() ? source.parent_path().filename() : source.filename();
  if (!name.string().ends_with(".app") || !fs::is_directory(source)) throw UsageError{"not a bundle: " + p.positional[0]};
  const fs::path folder = p.option("folder") ? fs::path(*p.option("folder")) : ctx.root / "Applications";
  const fs::path target = folder / name;
  if (sameTree(source, target)) {
    out("unchanged");
    return 0;
  }
  fs::create_directories(folder);
  // In the same folder as the target, because a rename works only within one file system. The
  // ending ".installing" also keeps installedBundles from listing the copy as a bundle while it is
  // incomplete.
  const fs::path staged = folder / ("." + name.string() + ".installing");
  // Clears what an interrupted install may have left, which would otherwise be mixed into the new
  // copy.
  fs::remove_all(staged);
  // Links inside the bundle are copied as links. Following them would make the installed tree
  // differ from the source, and sameTree would report a change every time.
  fs::copy(source, staged, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  // RENAME_EXCHANGE needs both paths to exist, so a first install takes the plain rename instead.
  if (fs::exists(target)) {
    // One exchange: a program or helper running from the installed path finds it at every moment.
    if (::renameat2(AT_FDCWD, staged.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) != 0)
      throw std::runtime_error("cannot exchange " + target.string() + ": " + std::strerror(errno));
    // After the exchange the staged name holds the previous bundle, so this removes the old
    // version and not the new one.
    fs::remove_all(staged);
  } else {
    fs::rename(staged, target);
  }
  out("installed");
  return 0;
}

// --- stand-in tools ------------------------------------------------------------------------------

// Where each stand-in tool lives on a Mac. The build names a tool either "macsim-<name>" or
// "<name>"; the first found is installed.
struct ToolPlace {
  // The tool's name under macOS, and the file name it gets in the root.
  std::string_view name;
  // Relative to the root, without a leading slash: an absolute path on the right of "/" would
  // replace the root altogether.
  std::string_view folder;
};
constexpr ToolPlace kTools[] = {
    {"launchctl", "bin"},        {"pgrep", "usr/bin"},      {"open", "usr/bin"},       {"hdiutil", "usr/bin"},    {"codesign", "usr/bin"},
    {"sips", "usr/bin"},         {"defaults", "usr/bin"},   {"mdfind", "usr/bin"},     {"sw_vers", "usr/bin"},
    {"scutil", "usr/sbin"},      {"ioreg", "usr/sbin"},     {"sysctl", "usr/sbin"},    {"diskutil", "usr/sbin"},
    {"networksetup", "usr/sbin"},
};

// Tools that are not found are passed over without a message, so a partly built folder installs
// what it has. The printed paths tell which ones were installed.
int installTools(Context& ctx, const Args& args) {
  auto p = parseArgs(args, {"from"}, {});
  expectPositional(p, 0, "install-tools [--from DIR]");
  const fs::path from = p.option("from") ? fs::path(*p.option("from")) : ctx.selfDir;
  for (const auto& tool : kTools) {
    std::optional<fs::path> source;
    // The prefixed name is tried first, so when both "macsim-open" and "open" exist, "macsim-open"
    // is installed as "open".
    for (const auto& candidate : {from / ("macsim-" + std::string(tool.name)), from / std::string(tool.name)})
      if (fs::is_regular_file(candidate)) {
        source = candidate;
        break;
      }
    if (!source) continue;
    const auto target = ctx.root / tool.folder / std::string(tool.name);
    fs::create_directories(target.parent_path());
    // Copy to a temporary name and rename: a running copy of the old tool is not disturbed.
    const auto temp = target.parent_path() / ("." + std::string(tool.name) + ".installing");
    fs::copy_file(*source, temp, fs::copy_options::overwrite_existing);
    // Set on the temporary file, before the rename, so the tool does not appear under its final
    // name without its execute bits.
    fs::permissions(temp, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
    // Both names are in the same folder, so the rename replaces an old tool in one step. A process
    // still running the old one keeps its file.
    fs::rename(temp, target);
    out(target.string());
  }
  return 0;
}

int help(Context&, const Args&) {
  std::fputs(kHelp, stdout);
  return 0;
}

using Command = std::function<int(Context&, const Args&)>;
// Maps the first word of the command line to its handler. The table is built on the first call and
// searched from the top by main. A handler gets the arguments after its own name and returns the
// exit status, or throws for main to report.
const std::vector<std::pair<std::string_view, Command>>& commands() {
  static const std::vector<std::pair<std::string_view, Command>> table = {
      {"make-app", makeApp}, {"start", start},       {"stop", stop},
      {"apps", apps},        {"front", front},       {"tab", tab},
      {"browser", browser},  {"automation", automation}, {"notifications", notifications}, {"script-log", scriptLog},
      {"job", job},          {"jobs", jobs},         {"launchctl-log", launchctlLog},
      {"image", image},      {"hdiutil-log", hdiutilLog}, {"open-log", openLog},
      {"hardware", hardware},    {"launchd", launchd},  {"login-items", loginItems}, {"install-app", installApp},
      {"install-tools", installTools}, {"help", help},
  };
  return table;
}

}  // namespace

int main(int argc, char** argv) {
  Args args(argv + 1, argv + argc);
  Context ctx;
  // If the program's own path cannot be found this is empty, and the default test application and
  // tools are then looked for in the current directory.
  ctx.selfDir = platform::self_exe().value_or(fs::path()).parent_path();
  try {
    // Recognised only before the command. In "apps --root DIR" it goes to the command's own
    // parsing, which refuses it as an unknown option.
    if (args.size() >= 2 && args[0] == "--root") {
      // Made absolute at once, so paths derived from it and printed can be used from another
      // directory.
      ctx.root = fs::absolute(args[1]);
      // Both words are removed, so from here on args[0] is the command with or without --root.
      args.erase(args.begin(), args.begin() + 2);
    } else {
      ctx.root = platform::macRoot();
    }
    if (args.empty()) throw UsageError{"usage: macsimctl [--root DIR] COMMAND ... (see macsimctl help)"};
    for (const auto& [name, run] : commands())
      if (args[0] == name) return run(ctx, Args(args.begin() + 1, args.end()));
    throw UsageError{"unknown command " + args[0] + " (see macsimctl help)"};
  } catch (const UsageError& e) {
    std::fprintf(stderr, "%s\n", e.text.c_str());
    return kUsage;
  } catch (const std::exception& e) {
    // Takes in the errors raised by orFail and by the file system calls made without an error
    // code, such as the copies in make-app and install-app.
    std::fprintf(stderr, "macsimctl: %s\n", e.what());
    return kFailed;
  }
}
