// A temporary simulated Mac for the application-listing tests: its own root (KELVANE_MAC_ROOT) and
// HOME, the stand-in tools `defaults` and `sips` from the build copied into its usr/bin, and a
// helper that makes application bundles the way the simulated Mac carries them (Contents/Info.plist
// in XML or binary form, icons as .icns files in Contents/Resources).
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/mac_root.h"
#include "standin/image.h"
#include "standin/plist_file.h"
#include "test_support.h"

namespace appsfixture {

namespace fs = std::filesystem;

struct Icon {
  std::string file;  // e.g. "AppIcon.icns"
  std::uint32_t width;
  std::uint32_t height;
  std::uint8_t r, g, b;
};

inline std::string png_of(std::uint32_t w, std::uint32_t h, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  return standin::encode_png(standin::solid(w, h, r, g, b)).value();
}

inline std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

inline void spit(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

inline std::string unbase64(std::string_view text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  unsigned acc = 0;
  int bits = 0;
  for (char c : text) {
    if (c == '=') break;
    int v = value(c);
    if (v < 0) return "<not base64>";
    acc = (acc << 6) | unsigned(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  return out;
}

class SimulatedMac : public ::testing::Test {
 protected:
  testsupport::TempDir root_;
  testsupport::TempDir home_;
  testsupport::ScopedEnv root_env_{"KELVANE_MAC_ROOT", root_.path().string()};
  testsupport::ScopedEnv home_env_{"HOME", home_.path().string()};

  void SetUp() override {
    for (const char* tool : {"defaults", "sips"}) {
      fs::path to = platform::macPath("/usr/bin") / tool;
      fs::create_directories(to.parent_path());
      fs::copy_file(fs::path(KELVANE_BINARY_DIR) / "bin" / tool, to, fs::copy_options::overwrite_existing);
    }
  }

  fs::path applications() const { return platform::macPath("/Applications"); }
  fs::path systemApplications() const { return platform::macPath("/System/Applications"); }
  fs::path homeApplications() const { return home_.path() / "Applications"; }
  fs::path iconCache() const {
    return home_.path() / "Library" / "Application Support" / "in.kelvane.desktop" / "icons";
  }

  // A bundle "<folder>/<file>" with the identifier (none: no Info.plist at all) and icons.
  fs::path bundle(const fs::path& folder, const std::string& file, std::optional<std::string> id,
                  bool binary_plist = false, const std::vector<Icon>& icons = {}) {
    fs::path b = folder / file;
    fs::create_directories(b / "Contents" / "MacOS");
    if (id) {
      std::map<std::string, std::string> info{{"CFBundleIdentifier", *id}, {"CFBundleName", file}};
      if (!icons.empty()) info["CFBundleIconFile"] = icons.front().file;
      EXPECT_TRUE(standin::write_string_plist(b / "Contents" / "Info.plist", info, binary_plist).has_value());
    }
    for (const auto& icon : icons)
      spit(b / "Contents" / "Resources" / icon.file,
           standin::build_icns({{"ic07", png_of(icon.width, icon.height, icon.r, icon.g, icon.b)}}));
    return b;
  }
};

}  // namespace appsfixture
