// A temporary simulated Mac for the installer's tests: its own root and HOME, the stand-in tools
// `hdiutil`, `codesign` and `open` from the build in its usr/bin, signed copies of the program made
// on demand, installer images attached through the images file, and the program's log lines read
// back.
#pragma once

#include <gtest/gtest.h>

#include <expected>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "log_capture.h"
#include "platform/mac_root.h"
#include "standin/code_signature.h"
#include "standin/disk_images.h"
#include "store/log.h"
#include "test_support.h"

namespace installerfixture {

namespace fs = std::filesystem;

inline constexpr const char* kIdentity = "Kelvane Development";

inline std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

inline std::vector<std::string> lines(const fs::path& p) {
  std::vector<std::string> out;
  std::ifstream in(p);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

using testsupport::LogCapture;

class InstallerMac : public ::testing::Test {
 protected:
  testsupport::TempDir root_;
  testsupport::TempDir home_;
  testsupport::ScopedEnv root_env_{"KELVANE_MAC_ROOT", root_.path().string()};
  testsupport::ScopedEnv home_env_{"HOME", home_.path().string()};

  void SetUp() override {
    fs::create_directories(root() / "usr" / "bin");
    fs::create_directories(apps());
    for (const char* tool : {"hdiutil", "codesign", "open"})
      fs::copy_file(fs::path(KELVANE_BINARY_DIR) / "bin" / tool, root() / "usr" / "bin" / tool,
                    fs::copy_options::overwrite_existing);
  }

  fs::path root() const { return root_.path(); }
  fs::path home() const { return home_.path(); }
  fs::path apps() const { return root() / "Applications"; }
  fs::path volumes() const { return root() / "Volumes"; }
  static fs::path exe(const fs::path& bundle) { return bundle / "Contents" / "MacOS" / "kelvane"; }

  // A copy of the program at `at`, sealed unless `sign` is false. Its executable, when started,
  // writes its arguments one per line to $HOME/started.
  fs::path copy(const fs::path& at, const std::string& shortVersion = "0.2.16", bool sign = true) {
    fs::create_directories(at / "Contents" / "MacOS");
    std::ofstream(at / "Contents" / "Info.plist")
        << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
        << "<key>CFBundleIdentifier</key><string>in.kelvane.desktop</string>"
        << "<key>CFBundleExecutable</key><string>kelvane</string>"
        << "<key>CFBundleShortVersionString</key><string>" << shortVersion << "</string>"
        << "<key>CFBundleVersion</key><string>216</string></dict></plist>\n";
    std::ofstream(exe(at)) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$HOME/started.tmp\" && mv \"$HOME/started.tmp\" \"$HOME/started\"\n";
    fs::permissions(exe(at), fs::perms::owner_all);
    if (sign) {
      auto sealed = standin::signBundle(at, kIdentity, std::nullopt);
      EXPECT_TRUE(sealed) << (sealed ? "" : sealed.error());
    }
    return at;
  }

  // Attaches an image holding a sealed copy of the program and the Applications link; its mount point.
  fs::path attach(const std::string& volume, bool writeable = false, const std::string& shortVersion = "0.2.16",
                  const std::string& imagePath = "/Users/u/Downloads/Kelvane.dmg") {
    const fs::path staging = home() / ".staging" / volume / "Kelvane.app";
    fs::remove_all(staging);
    copy(staging, shortVersion);
    auto mount = standin::attachImage(root(), {imagePath, volume, writeable, staging});
    EXPECT_TRUE(mount) << (mount ? "" : mount.error());
    return mount.value_or(fs::path());
  }

  void script(const std::function<void(standin::DiskImages&)>& change) {
    ASSERT_TRUE(standin::updateDiskImages(root(), [&](standin::DiskImages& s) -> std::expected<void, std::string> {
      change(s);
      return {};
    }));
  }

  std::vector<std::string> hdiutilCalls() const { return lines(standin::hdiutilLog(root())); }
  std::vector<nlohmann::json> openCalls() const {
    std::vector<nlohmann::json> out;
    for (const auto& line : lines(root() / "var" / "log" / "open.log")) out.push_back(nlohmann::json::parse(line));
    return out;
  }
  std::vector<std::string> attachedMounts() const {
    std::vector<std::string> out;
    const auto state = standin::loadDiskImages(root()).value();
    for (const auto& image : state.images)
      out.insert(out.end(), image.mountPoints.begin(), image.mountPoints.end());
    return out;
  }
};

}  // namespace installerfixture
