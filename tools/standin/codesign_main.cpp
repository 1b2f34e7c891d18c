// `codesign`, the stand-in of the Mac's code-signing tool (seals: standin/code_signature.h):
//
//   codesign -d -r- BUNDLE               "Executable=..." on standard error and
//                                        "# designated => REQUIREMENT" on standard output
//   codesign --verify [--deep] [--strict] [-R=REQUIREMENT | -R REQUIREMENT] BUNDLE
//                                        exit 0 when sealed, unchanged and (with -R) designating
//                                        exactly REQUIREMENT; 1 invalid; 3 requirement not met
//   codesign [--force] --sign IDENTITY [-r=designated => REQUIREMENT] BUNDLE
//                                        seals BUNDLE (short forms -f, -s, -v)
//
// A usage error exits 2. Nothing here depends on the simulated Mac's root: a bundle is a bundle
// wherever it lies, so the build can seal Kelvane.app in its own tree.
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/macsim/info_plist.h"
#include "standin/code_signature.h"

namespace {

constexpr std::string_view kDesignated = "designated => ";

int usage() {
  std::fputs(
      "usage: codesign -d -r- BUNDLE | --verify [--deep] [--strict] [-R=REQUIREMENT] BUNDLE |"
      " [--force] --sign IDENTITY [-r=designated => REQUIREMENT] BUNDLE\n",
      stderr);
  return 2;
}

int display(const std::string& bundle) {
  auto requirement = standin::designatedRequirement(bundle);
  if (!requirement) {
    std::fprintf(stderr, "%s\n", requirement.error().c_str());
    return 1;
  }
  auto info = macsim::readBundleInfo(bundle);
  const std::string exe = info && info->executable ? *info->executable : "";
  std::fprintf(stderr, "Executable=%s/Contents/MacOS/%s\n", bundle.c_str(), exe.c_str());
  std::printf("# designated => %s\n", requirement->c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 3 && args[0] == "-d" && args[1] == "-r-") return display(args[2]);

  bool verify = false, sign = false;
  std::optional<std::string> identity, requirement, bundle;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--verify" || a == "-v") {
      verify = true;
    } else if (a == "--deep" || a == "--strict" || a == "--force" || a == "-f") {
      // Sealing is always deep and strict here, and always replaces.
    } else if (a == "--sign" || a == "-s") {
      if (++i >= args.size()) return usage();
      sign = true;
      identity = args[i];
    } else if (a.starts_with("-R=")) {
      requirement = a.substr(3);
    } else if (a == "-R") {
      if (++i >= args.size()) return usage();
      requirement = args[i];
    } else if (a.starts_with("-r=")) {
      std::string_view text = std::string_view(a).substr(3);
      if (!text.starts_with(kDesignated)) return usage();
      requirement = std::string(text.substr(kDesignated.size()));
    } else if (!a.starts_with("-") && !bundle) {
      bundle = a;
    } else {
      return usage();
    }
  }
  if (!bundle || verify == sign) return usage();

  if (sign) {
    if (auto done = standin::signBundle(*bundle, *identity, requirement); !done) {
      std::fprintf(stderr, "%s\n", done.error().c_str());
      return 1;
    }
    return 0;
  }
  if (auto checked = standin::verifyBundle(*bundle, requirement); !checked) {
    for (const auto& line : checked.error().lines) std::fprintf(stderr, "%s\n", line.c_str());
    return checked.error().status;
  }
  return 0;
}
