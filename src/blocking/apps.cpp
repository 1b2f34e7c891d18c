/*
 * Scans the application folders for .app bundles, leaves out the program itself and duplicates,
 * sorts the rest by lowercased name and gives each its icon as a PNG data URI. The public
 * functions collect the folders, tools and worker count and pass them to `detail`, which takes
 * them as arguments. Bundles are read one by one on the calling thread; worker threads then fill
 * in the icons. Converted icons are kept as files under HOME and reused while they exist.
 */
#include "blocking/apps.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <sched.h>
#include <set>
#include <system_error>
#include <thread>

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "lib/base64.h"
#include "lib/utf8.h"
#include "platform/input_file.h"
#include "platform/mac_root.h"
#include "platform/self_exe.h"

namespace apps {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kDataUriPrefix = "data:image/png;base64,";
constexpr unsigned kMaxIconWorkers = 8;

// None when anything but a readable file stands there (a folder too: a stream would throw).
std::optional<std::string> read_file(const fs::path& p) { return platform::readInputText(p, {.followLinks = true}); }

// The bundle identifier as `defaults` reads it from the bundle's Info; empty on any failure.
std::string read_bundle_id(platform::SystemTool& tools, const fs::path& bundle) {
  auto out = tools.run("defaults", {"read", (bundle / "Contents" / "Info").string(), "CFBundleIdentifier"});
  // Output that is not valid UTF-8 counts as a failure too; the scan then uses the bundle's name
  // as its key.
  if (!out || !out->succeeded() || !utf8::valid(out->out)) return {};
  return utf8::trim_white_space(out->out);
}

// Whether `entry` is the bundle the running program lives in.
bool is_running_bundle(const fs::path& entry, const std::optional<fs::path>& running) {
  if (!running) return false;
  if (entry == *running) return true;
  // The entry may be a symbolic link to the running bundle; one that cannot be resolved counts as
  // another program.
  std::error_code ec;
  fs::path canonical = fs::canonical(entry, ec);
  return !ec && canonical == *running;
}

// Each thread takes a run of neighbouring entries and writes only their icons, so the list needs
// no lock but must keep its size until the joins. The run length is rounded up: 10 entries with 4
// workers give runs of 3, 3, 3 and 1.
void fill_icons(std::vector<InstalledApp>& list, platform::SystemTool& tools, unsigned workers) {
  if (list.empty()) return;
  workers = std::max(1u, workers);
  const std::size_t chunk = std::max<std::size_t>(1, (list.size() + workers - 1) / workers);
  auto run = [&list, &tools](std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i) {
      InstalledApp& app = list[i];
      app.icon = detail::icon_data_uri(tools, app.path, app.bundleId.empty() ? app.name : app.bundleId);
    }
  };
  std::vector<std::thread> threads;
  std::vector<std::pair<std::size_t, std::size_t>> not_started;
  for (std::size_t from = 0; from < list.size(); from += chunk) {
    const std::size_t to = std::min(list.size(), from + chunk);
    try {
      threads.emplace_back(run, from, to);
    } catch (const std::system_error&) {
      not_started.emplace_back(from, to);  // no thread to be had: this run is done here instead
    }
  }
  // Done while the started threads still work. The joins must follow, as destroying a joinable
  // thread terminates the program.
  for (auto [from, to] : not_started) run(from, to);
  for (auto& t : threads) t.join();
}

}  // namespace

bool is_self_bundle(std::string_view id) {
  static constexpr std::string_view kOwn = "in.kelvane.desktop";
  std::string lowered(id);
  for (char& c : lowered)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (lowered == kOwn) return true;
  // The dot admits "in.kelvane.desktop.x" but not "in.kelvane.desktop2"; the size test keeps the
  // index in range.
  return lowered.size() > kOwn.size() && lowered.starts_with(kOwn) && lowered[kOwn.size()] == '.';
}

json::Ordered to_json(const InstalledApp& app) {
  json::Ordered o = json::Ordered::object();
  o["bundleId"] = app.bundleId;
  o["name"] = app.name;
  o["path"] = app.path;
  o["icon"] = app.icon ? json::Ordered(*app.icon) : json::Ordered();
  return o;
}

json::Ordered to_json(const std::vector<InstalledApp>& list) {
  json::Ordered arr = json::Ordered::array();
  for (const auto& app : list) arr.push_back(to_json(app));
  return arr;
}

std::vector<InstalledApp> list_installed_apps() {
  detail::ScanInputs in;
  in.folders = platform::applicationFolders();
  if (auto exe = platform::self_exe(); exe && !exe->empty()) in.executable = *exe;
  in.tools = &platform::systemTool();
  in.workers = detail::icon_workers();
  return detail::list_installed_apps(in);
}

std::optional<std::string> icon_data_uri(const std::string& bundle_path, const std::string& key) {
  return detail::icon_data_uri(platform::systemTool(), bundle_path, key);
}

namespace detail {

std::vector<InstalledApp> list_installed_apps(const ScanInputs& in) {
  std::vector<InstalledApp> list;
  if (in.tools == nullptr) return list;
  const std::optional<fs::path> running = in.executable ? running_bundle(*in.executable) : std::nullopt;
  std::set<std::string> keys;

  for (const auto& folder : in.folders) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec), end;
    // A folder that cannot be opened is skipped, and a read error ends that folder but keeps the
    // entries already found.
    for (; !ec && it != end; it.increment(ec)) {
      const fs::path entry = it->path();
      if (entry.extension() != ".app") continue;
      const std::string name = entry.stem().string();
      if (name.empty() || !utf8::valid(name)) continue;

      std::string bundle_id = read_bundle_id(*in.tools, entry);
      if (is_self_bundle(bundle_id)) continue;
      if (is_running_bundle(entry, running)) continue;

      std::string key;
      if (!bundle_id.empty()) {
        key = bundle_id;
      } else {
        std::string folded = name;
        for (char& c : folded)
          if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (folded == "kelvane") continue;  // the program itself, whose Info could not be read
        key = lower(name);
      }
      // Identifiers and lowercased names share one set. Of two bundles with the same key the first
      // found stays, so earlier folders take precedence over later ones.
      if (!keys.insert(key).second) continue;
      list.push_back(InstalledApp{std::move(bundle_id), name, utf8::lossy(entry.string()), std::nullopt});
    }
  }

  std::vector<std::string> sort_keys;
  std::vector<std::size_t> order(list.size());
  for (std::size_t i = 0; i < list.size(); ++i) {
    order[i] = i;
    sort_keys.push_back(lower(list[i].name));
  }
  // Sorts indices, so that each name is lowercased only once; equal names stay in the order they
  // were found.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return sort_keys[a] < sort_keys[b]; });
  std::vector<InstalledApp> sorted;
  sorted.reserve(list.size());
  for (std::size_t i : order) sorted.push_back(std::move(list[i]));

  // Icons come last because the threads address entries by position, and bundles dropped above
  // cost no conversion.
  fill_icons(sorted, *in.tools, in.workers);
  return sorted;
}

std::optional<std::string> icon_data_uri(platform::SystemTool& tools, const std::string& bundle_path,
                                         const std::string& key) {
  const char* home = std::getenv("HOME");
  if (home == nullptr || !utf8::valid(home)) return std::nullopt;
  const fs::path cache_dir = fs::path(home) / "Library" / "Application Support" / "in.kelvane.desktop" / "icons";
  std::error_code ec;
  fs::create_directories(cache_dir, ec);
  if (ec || !fs::is_directory(cache_dir, ec)) return std::nullopt;
  const fs::path cached = cache_dir / icon_cache_name(key);

  if (!fs::exists(cached, ec)) {
    std::optional<fs::path> icon;
    std::uintmax_t icon_size = 0;
    fs::directory_iterator it(fs::path(bundle_path) / "Contents" / "Resources", ec), end;
    if (ec) return std::nullopt;
    for (; !ec && it != end; it.increment(ec)) {
      if (it->path().extension() != ".icns") continue;
      std::error_code size_ec;
      std::uintmax_t size = it->file_size(size_ec);
      if (size_ec) size = 0;
      // The largest file wins, and the first among equals: sizes 40, 90, 90 pick the second. An
      // unreadable size counts as 0, yet such a file is still taken when nothing larger turns up.
      if (!icon || size > icon_size) {
        icon = it->path();
        icon_size = size;
      }
    }
    if (!icon) return std::nullopt;
    auto out = tools.run("sips", {"-s", "format", "png", "-Z", "96", icon->string(), "--out", cached.string()});
    if (!out || !out->succeeded()) return std::nullopt;
  }

  auto bytes = read_file(cached);
  if (!bytes) return std::nullopt;
  return std::string(kDataUriPrefix) + base64::encode(*bytes);
}

// Counts the processors this process may run on, then falls back to the hardware count, which may
// be 0, and at last to 4. With 12 processors the answer is 8, with 2 it is 2.
unsigned icon_workers() {
  unsigned n = 0;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) n = static_cast<unsigned>(CPU_COUNT(&set));
  if (n == 0) n = std::thread::hardware_concurrency();
  if (n == 0) n = 4;
  return std::min(n, kMaxIconWorkers);
}

// Characters other than ASCII letters, digits, '-' and '.' become '_', and their code points
// follow in hex to keep similar keys apart: "a b" gives "a_b_20.png", "a_b" gives "a_b_5f.png". A
// '/' is replaced as well, so the name stays a single path component.
std::string icon_cache_name(std::string_view key) {
  std::string name;
  std::string replaced;
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(key.data(), static_cast<int32_t>(key.size())));
  for (int32_t i = 0; i < u.length(); i = u.moveIndex32(i, 1)) {
    const UChar32 c = u.char32At(i);
    const bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
    if (kept) {
      name.push_back(static_cast<char>(c));
      continue;
    }
    name.push_back('_');
    if (!replaced.empty()) replaced.push_back('-');
    char hex[16];
    std::snprintf(hex, sizeof hex, "%x", static_cast<unsigned>(c));
    replaced += hex;
  }
  if (!replaced.empty()) name += "_" + replaced;
  return name + ".png";
}

std::optional<fs::path> running_bundle(const fs::path& executable) {
  for (fs::path p = executable; !p.empty(); p = p.parent_path()) {
    if (p.extension() == ".app") return p;
    // The root is its own parent; without this test an absolute path outside a bundle would loop
    // forever.
    if (p == p.parent_path()) break;
  }
  return std::nullopt;
}

// The root locale keeps keys and sort order independent of the user's language; Turkish rules, for
// instance, lowercase 'I' to a dotless i.
std::string lower(std::string_view text) {
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

}  // namespace detail
}  // namespace apps
