// `mdfind`, the stand-in of the Mac's metadata search, for the simulated Mac. It answers the one
// query the programs ask — which applications carry a bundle identifier:
//
//   mdfind "kMDItemCFBundleIdentifier == '<identifier>'"
//
// The simulated Mac's index is its application folders (platform::applicationFolders): every
// "<Name>.app" folder in them or below them (bundles inside bundles are not searched) whose
// Contents/Info.plist, XML or binary, has exactly that CFBundleIdentifier. Each match is printed
// on its own line as the Mac would name it ("/Applications/Safari.app" for a bundle inside the
// simulated root), in sorted order; none found prints nothing. Exit status 0, or 1 with a message
// on standard error for a query of another form.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/mac_root.h"
#include "standin/plist_file.h"

namespace {

namespace fs = std::filesystem;

// The identifier of "kMDItemCFBundleIdentifier == '<id>'" (spaces around "==" optional).
std::optional<std::string> identifier_of(std::string_view query) {
  constexpr std::string_view kAttribute = "kMDItemCFBundleIdentifier";
  auto trim = [](std::string_view s) {
    while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
    while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
    return s;
  };
  query = trim(query);
  if (!query.starts_with(kAttribute)) return std::nullopt;
  query = trim(query.substr(kAttribute.size()));
  if (!query.starts_with("==")) return std::nullopt;
  query = trim(query.substr(2));
  if (query.size() < 2 || query.front() != '\'' || query.back() != '\'') return std::nullopt;
  query = query.substr(1, query.size() - 2);
  if (query.find('\'') != std::string_view::npos) return std::nullopt;
  return std::string(query);
}

bool has_identifier(const fs::path& bundle, const std::string& id) {
  auto info = standin::read_plist(bundle / "Contents" / "Info.plist");
  if (!info || !info->is_object()) return false;
  auto it = info->find("CFBundleIdentifier");
  return it != info->end() && it->is_string() && it->get<std::string>() == id;
}

// How the Mac would write the path: inside the simulated root, relative to it.
std::string mac_name(const fs::path& p, const fs::path& root) {
  const fs::path rel = p.lexically_relative(root);
  if (!rel.empty() && *rel.begin() != "..") return (fs::path("/") / rel).string();
  return p.string();
}

void search(const fs::path& folder, const std::string& id, std::vector<fs::path>& found) {
  std::error_code ec;
  fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code kind;
    // Links are not followed (the iterator does not descend through them either).
    if (it->is_symlink(kind) || !it->is_directory(kind) || it->path().extension() != ".app") continue;
    it.disable_recursion_pending();  // a bundle is one item, whatever it holds
    if (has_identifier(it->path(), id)) found.push_back(it->path());
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<std::string> id = argc == 2 ? identifier_of(argv[1]) : std::nullopt;
  if (!id) {
    std::fputs("mdfind: the simulated Mac answers only \"kMDItemCFBundleIdentifier == '<identifier>'\"\n", stderr);
    return 1;
  }
  std::vector<fs::path> found;
  for (const auto& folder : platform::applicationFolders()) search(folder, *id, found);
  std::vector<std::string> lines;
  const fs::path root = platform::macRoot();
  for (const auto& p : found) lines.push_back(mac_name(p, root));
  std::sort(lines.begin(), lines.end());
  lines.erase(std::unique(lines.begin(), lines.end()), lines.end());
  for (const auto& line : lines) std::printf("%s\n", line.c_str());
  return std::fflush(stdout) == 0 ? 0 : 1;
}
