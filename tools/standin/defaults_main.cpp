// `defaults`, the stand-in of the Mac's preferences tool, for the simulated Mac. Only reading is
// offered, which is all the programs use:
//
//   defaults read <domain> [<key>]
//
// <domain> is a property-list path without its ".plist" (as in "defaults read
// /Applications/X.app/Contents/Info CFBundleIdentifier"; a path already ending in ".plist" is taken
// as it is) or a preferences domain name, read from ~/Library/Preferences/<domain>.plist. The value
// is printed as the Mac's tool prints it, followed by a line feed; exit status 0. A missing file,
// file that is no property list, or missing key prints the Mac's messages on standard error and
// exits with status 1.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "standin/plist_file.h"

namespace {

int usage() {
  std::fputs("usage: defaults read <domain> [<key>]\n(only reading is available in the simulated Mac)\n", stderr);
  return 1;
}

std::filesystem::path domain_file(const std::string& domain) {
  if (!domain.empty() && domain.front() == '/')
    return domain.ends_with(".plist") ? std::filesystem::path(domain) : std::filesystem::path(domain + ".plist");
  const char* home = std::getenv("HOME");
  return std::filesystem::path(home != nullptr ? home : "") / "Library" / "Preferences" / (domain + ".plist");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || argc > 4 || std::string(argv[1]) != "read") return usage();
  const std::string domain = argv[2];
  auto plist = standin::read_plist(domain_file(domain));
  if (!plist || !plist->is_object()) {
    std::fprintf(stderr, "\nDomain %s does not exist\n", domain.c_str());
    return 1;
  }
  const standin::PlistValue* value = &*plist;
  if (argc == 4) {
    auto it = plist->find(argv[3]);
    if (it == plist->end()) {
      std::fprintf(stderr, "\nThe domain/default pair of (%s, %s) does not exist\n", domain.c_str(), argv[3]);
      return 1;
    }
    value = &*it;
  }
  std::string text = standin::defaults_text(*value);
  text.push_back('\n');
  std::fwrite(text.data(), 1, text.size(), stdout);
  return std::fflush(stdout) == 0 ? 0 : 1;
}
