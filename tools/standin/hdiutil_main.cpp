// `hdiutil`, the stand-in of the Mac's disk-image tool, for the simulated Mac (state and logs:
// standin/disk_images.h):
//
//   hdiutil info -plist           the attached images as a property list (XML, or binary when the
//                                 state says so); a scripted failure prints its text, exit 1
//   hdiutil detach MOUNT [-force] ejects the image mounted there: "\"disk4\" ejected.", exit 0; a
//                                 scripted failure exit 16; an unknown mount point exit 1
//
// Every call is logged first, so tests see the attempts that failed too.
#include <cstdio>
#include <string>
#include <vector>

#include "platform/json.h"
#include "platform/mac_root.h"
#include "platform/macsim/file_util.h"
#include "standin/disk_images.h"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  const auto root = platform::macRoot();
  if (auto logged = macsim::appendLine(standin::hdiutilLog(root), json::dump_compact(json::Value(args))); !logged)
    std::fprintf(stderr, "hdiutil: cannot log the call: %s\n", logged.error().c_str());

  if (args.size() == 2 && args[0] == "info" && args[1] == "-plist") {
    auto state = standin::loadDiskImages(root);
    if (!state) {
      std::fprintf(stderr, "hdiutil: info failed - %s\n", state.error().c_str());
      return 1;
    }
    if (state->infoFailure) {
      std::fprintf(stderr, "%s\n", state->infoFailure->c_str());
      return 1;
    }
    auto bytes = standin::infoPlist(*state);
    if (!bytes) {
      std::fprintf(stderr, "hdiutil: info failed - %s\n", bytes.error().c_str());
      return 1;
    }
    std::fwrite(bytes->data(), 1, bytes->size(), stdout);
    return 0;
  }
  if ((args.size() == 2 || (args.size() == 3 && args[2] == "-force")) && args[0] == "detach") {
    std::string device;
    if (auto state = standin::loadDiskImages(root))
      for (const auto& image : state->images)
        for (const auto& mount : image.mountPoints)
          if (mount == args[1]) device = image.device;
    if (auto done = standin::detachImage(root, args[1], /*scripted=*/true); !done) {
      std::fprintf(stderr, "%s\n", done.error().c_str());
      return device.empty() ? 1 : 16;
    }
    std::printf("\"%s\" ejected.\n", device.c_str());
    return 0;
  }
  std::fputs("hdiutil: the simulated Mac knows \"info -plist\" and \"detach MOUNT_POINT [-force]\"\n", stderr);
  return 1;
}
