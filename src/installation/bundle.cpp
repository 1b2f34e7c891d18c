/*
 * Decides which bundles on disk count as copies of this program and which attached image is the
 * installer of the running version. Info.plist files and hdiutil's listing both pass through
 * plistToJson, and a missing or wrongly typed value rejects the copy or skips the image.
 * read_bundle returns canonical paths, and find_installed and matching_installer depend on that
 * when they compare paths. Both leave the codesign run until last, after the cheaper checks.
 * Nothing is kept between calls.
 */
#include "installation/bundle.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "installation/command.h"
#include "lib/utf8.h"
#include "platform/mac_root.h"
#include "platform/macsim/info_plist.h"

namespace installation {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kIdentifier = "in.kelvane.desktop";
constexpr std::string_view kDesignated = "designated => ";
// Info.plist files of real bundles are a few kilobytes.
constexpr std::uintmax_t kInfoPlistLimit = 1 << 20;

std::optional<fs::path> canonicalOrNone(const fs::path& p) {
  std::error_code ec;
  auto c = fs::canonical(p, ec);
  if (ec) return std::nullopt;
  return c;
}

std::optional<std::string> readSmallFile(const fs::path& p) {
  std::error_code ec;
  // Size is tested before reading, so a huge file is never loaded. A failing file_size also
  // returns the largest uintmax_t, which the comparison refuses.
  if (!fs::is_regular_file(p, ec) || fs::file_size(p, ec) > kInfoPlistLimit || ec) return std::nullopt;
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The result points into `dict`, so it is valid only while that value lives unchanged.
const json::Value* stringAt(const json::Value& dict, const char* key) {
  auto it = dict.find(key);
  return it != dict.end() && it->is_string() ? &*it : nullptr;
}

}  // namespace

// Compares text only: links and ".." are not resolved, so a caller that cares must pass canonical
// paths. A path equal to the folder counts as lying in it.
bool lies_in(const fs::path& path, const fs::path& folder) {
  auto p = path.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
    if (f->empty()) continue;  // a trailing separator
    if (p == path.end() || *p != *f) return false;
  }
  return true;
}

bool is_translocated(const fs::path& path) {
  for (const auto& part : path)
    if (part == "AppTranslocation") return true;
  return false;
}

// Climbs three parents without touching the disk: "/Applications/X.app/Contents/MacOS/x" gives
// "/Applications/X.app". A folder called just ".app" has no extension in std::filesystem's sense
// and is refused.
std::optional<fs::path> app_bundle(const fs::path& executable) {
  const fs::path macos = executable.parent_path();
  const fs::path contents = macos.parent_path();
  const fs::path bundle = contents.parent_path();
  if (macos.filename() != "MacOS" || contents.filename() != "Contents" || bundle.extension() != ".app")
    return std::nullopt;
  return bundle;
}

std::optional<Bundle> read_bundle(const fs::path& folder) {
  // Resolved first, so that the containment check on the program below compares two resolved
  // paths.
  auto root = canonicalOrNone(folder);
  if (!root) return std::nullopt;
  auto bytes = readSmallFile(*root / "Contents" / "Info.plist");
  if (!bytes) return std::nullopt;
  auto dict = macsim::plistToJson(*bytes);
  if (!dict || !dict->is_object()) return std::nullopt;
  const auto* id = stringAt(*dict, "CFBundleIdentifier");
  if (!id || id->get<std::string>() != kIdentifier) return std::nullopt;
  const auto* exe = stringAt(*dict, "CFBundleExecutable");
  if (!exe) return std::nullopt;
  const std::string name = exe->get<std::string>();
  // The name is appended to a path, so it must be a single component; "../x" would lead out of the
  // MacOS folder.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) return std::nullopt;
  auto program = canonicalOrNone(*root / "Contents" / "MacOS" / name);
  // Canonicalising followed any link, so a program that really lives outside the bundle is refused
  // here.
  if (!program || !lies_in(*program, *root)) return std::nullopt;
  struct stat st {};
  // One execute bit, whether for owner, group or others, is enough.
  if (::stat(program->c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 0111) == 0) return std::nullopt;
  const auto* shortVersion = stringAt(*dict, "CFBundleShortVersionString");
  const auto* version = stringAt(*dict, "CFBundleVersion");
  if (!shortVersion || !version) return std::nullopt;
  return Bundle{*root, shortVersion->get<std::string>(), version->get<std::string>()};
}

std::optional<std::string> requirement_from_output(std::string_view out, std::string_view err) {
  // Both streams are searched, standard output first. The added newline keeps its last line from
  // running into the first error line.
  const std::string text = utf8::lossy(out) + "\n" + utf8::lossy(err);
  std::string_view rest(text);
  while (true) {
    const auto end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    // Stripped before the match so that the carriage return does not end up in the requirement: "#
    // designated => identifier x\r" yields "identifier x".
    if (line.ends_with('\r')) line.remove_suffix(1);
    while (line.starts_with("# ")) line.remove_prefix(2);
    if (line.starts_with(kDesignated)) {
      line.remove_prefix(kDesignated.size());
      // The first designated line decides: a blank one ends the search, even if another follows.
      if (line.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos) return std::nullopt;
      return std::string(line);
    }
    if (end == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(end + 1);
  }
}

std::optional<std::string> designated_requirement(const fs::path& bundle) {
  auto ran = command_output({"/usr/bin/codesign", {"-d", "-r-", bundle.string()}});
  if (!ran) return std::nullopt;
  return requirement_from_output(ran->out, ran->err);
}

bool signature_matches(const fs::path& bundle, const std::string& requirement) {
  // The "=" after -R tells codesign that requirement text follows, not a file name. The tool's
  // output is ignored, and a failed run counts as no match.
  return command_output({"/usr/bin/codesign", {"--verify", "--deep", "--strict", "-R=" + requirement, bundle.string()}})
      .has_value();
}

std::expected<std::vector<DiskImage>, std::string> images_from_plist(const std::string& bytes) {
  auto top = macsim::plistToJson(bytes);
  if (!top) return std::unexpected(top.error());
  // Only an object is searched; for anything else end() fills the iterator and the next test
  // returns the error.
  auto images = top->is_object() ? top->find("images") : top->end();
  if (!top->is_object() || images == top->end() || !images->is_array())
    return std::unexpected(std::string("hdiutil did not return an images array"));
  std::vector<DiskImage> out;
  for (const auto& image : *images) {
    if (!image.is_object()) continue;
    const auto* path = stringAt(image, "image-path");
    auto writeable = image.find("writeable");
    auto entities = image.find("system-entities");
    // An image without a "system-entities" array is dropped, whereas one whose entities have no
    // mount point is kept with an empty list, which matching_installer later refuses.
    if (!path || writeable == image.end() || !writeable->is_boolean() || entities == image.end() ||
        !entities->is_array())
      continue;
    DiskImage disk{path->get<std::string>(), writeable->get<bool>(), {}};
    for (const auto& entity : *entities)
      if (entity.is_object())
        if (const auto* mount = stringAt(entity, "mount-point")) disk.mountPoints.emplace_back(mount->get<std::string>());
    out.push_back(std::move(disk));
  }
  return out;
}

std::expected<std::vector<DiskImage>, std::string> read_images() {
  auto ran = command_output({"/usr/bin/hdiutil", {"info", "-plist"}});
  if (!ran) return std::unexpected(ran.error());
  return images_from_plist(ran->out);
}

std::vector<fs::path> applications_roots() {
  std::vector<fs::path> roots{platform::macPath("/Applications")};
  if (const char* home = std::getenv("HOME")) roots.push_back(fs::path(home) / "Applications");
  return roots;
}

bool installed_location(const fs::path& path, const std::vector<fs::path>& folders) {
  if (is_translocated(path)) return false;
  // A folder that does not exist is skipped. Only the folders are resolved here; `path` is
  // compared as given.
  for (const auto& folder : folders)
    if (auto c = canonicalOrNone(folder); c && lies_in(path, *c)) return true;
  return false;
}

std::optional<fs::path> find_installed(const Bundle& running, const std::string& requirement,
                                       const std::vector<fs::path>& roots) {
  const fs::path name = running.path.filename();
  if (name.empty()) return std::nullopt;
  for (const auto& root : roots) {
    auto folder = canonicalOrNone(root);
    if (!folder) continue;
    // The likely names go first. The rest are sorted because directory iteration has no defined
    // order and the first match wins.
    std::vector<fs::path> candidates{*folder / name, *folder / "Kelvane.app"};
    std::vector<fs::path> others;
    std::error_code ec;
    // A listing error ends the loop but keeps the entries found so far.
    for (fs::directory_iterator it(*folder, ec), end; !ec && it != end; it.increment(ec))
      if (it->path().extension() == ".app") others.push_back(it->path());
    std::sort(others.begin(), others.end());
    candidates.insert(candidates.end(), others.begin(), others.end());
    std::vector<fs::path> seen;
    for (const auto& candidate : candidates) {
      auto copy = read_bundle(candidate);
      // The preferred names turn up again in the listing, and links may lead to the same bundle;
      // comparing resolved paths spares a second signature check.
      if (!copy || std::find(seen.begin(), seen.end(), copy->path) != seen.end()) continue;
      seen.push_back(copy->path);
      // The copy's path is already resolved, so a link in this folder to a bundle elsewhere fails
      // the location test.
      if (copy->path == running.path || !installed_location(copy->path, {*folder}) ||
          !signature_matches(copy->path, requirement))
        continue;
      return copy->path;
    }
  }
  return std::nullopt;
}

bool matching_installer(const DiskImage& image, const Bundle& running, const std::string& requirement) {
  if (image.writeable || image.mountPoints.size() != 1) return false;
  std::string extension = image.imagePath.extension().string();
  // The cast is needed because tolower is undefined for negative char values; ".DMG" passes as
  // ".dmg".
  for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (extension != ".dmg") return false;
  const fs::path& mount = image.mountPoints.front();
  if (mount.parent_path() != platform::macPath("/Volumes")) return false;
  std::error_code ec;
  // The link names the Mac's /Applications; inside the simulated Mac it may name its mapped folder.
  const fs::path link = mount / "Applications";
  // symlink_status does not follow the link, so an ordinary folder named "Applications" is
  // refused.
  if (!fs::is_symlink(fs::symlink_status(link, ec))) return false;
  const fs::path target = fs::read_symlink(link, ec);
  if (ec || (target != "/Applications" && target != platform::macPath("/Applications"))) return false;
  for (fs::directory_iterator it(mount, ec), end; it != end; it.increment(ec)) {
    if (ec) return false;
    const std::string entry = it->path().filename().string();
    if (!entry.starts_with(".") && entry != "Kelvane.app" && entry != "Applications") return false;
  }
  // An iterator that hits an error becomes equal to end, so the loop can finish as if the whole
  // volume had been read; this test tells the two apart.
  if (ec) return false;
  auto copy = read_bundle(mount / "Kelvane.app");
  // Equality with the resolved path shows that neither the mount point nor the app is reached
  // through a link, which the textual lies_in test below relies on.
  if (!copy || copy->path != mount / "Kelvane.app") return false;
  if (copy->shortVersion != running.shortVersion || copy->version != running.version) return false;
  if (lies_in(running.path, mount)) return false;
  return signature_matches(copy->path, requirement);
}

}  // namespace installation
