// The stand-in tools `defaults` and `sips` of the simulated Mac, run as the program runs them.
#include <gtest/gtest.h>

#include "apps_fixture.h"
#include "platform/system_tool.h"

namespace {

using appsfixture::png_of;
using appsfixture::slurp;
using appsfixture::spit;
namespace fs = std::filesystem;

class StandInTools : public appsfixture::SimulatedMac {
 protected:
  // A tool that cannot be started marks the test as failed but returns an empty output, so the
  // caller goes on to its own checks. The error text is read only when the expectation fails,
  // which is the only time there is one.
  platform::ToolOutput run(std::string_view tool, const std::vector<std::string>& args) {
    auto out = platform::systemTool().run(tool, args);
    EXPECT_TRUE(out.has_value()) << out.error();
    return out.value_or(platform::ToolOutput{});
  }
};

// Both encodings of the same content must give the same answers, so the program never needs to
// know which one a bundle uses.
TEST_F(StandInTools, DefaultsReadsBothPlistEncodings) {
  for (bool binary : {false, true}) {
    SCOPED_TRACE(binary ? "binary" : "XML");
    fs::path b = bundle(applications(), binary ? "Bin.app" : "Xml.app", "com.example.App é", binary);
    std::string domain = (b / "Contents" / "Info").string();

    auto id = run("defaults", {"read", domain, "CFBundleIdentifier"});
    EXPECT_EQ(id.exitCode, 0);
    // A single value is printed bare, without quotes and with its accent unescaped, followed by a
    // newline that the caller has to trim.
    EXPECT_EQ(id.out, "com.example.App é\n");

    auto with_suffix = run("defaults", {"read", domain + ".plist", "CFBundleIdentifier"});
    // The domain may be given with or without the .plist suffix.
    EXPECT_EQ(with_suffix.out, "com.example.App é\n");

    auto whole = run("defaults", {"read", domain});
    EXPECT_EQ(whole.exitCode, 0);
    // A whole domain is printed in the old property-list style. The identifier is quoted because
    // it holds a space and a non-ASCII letter, while a plain value such as Bin.app is not.
    EXPECT_EQ(whole.out, std::string("{\n    CFBundleIdentifier = \"com.example.App \xC3\xA9\";\n    CFBundleName = ") +
                             (binary ? "Bin.app" : "Xml.app") + ";\n}\n");

    auto missing_key = run("defaults", {"read", domain, "CFBundleVersion"});
    EXPECT_EQ(missing_key.exitCode, 1);
    EXPECT_EQ(missing_key.out, "");
    // The message starts with an empty line and repeats the domain exactly as it was passed.
    // Standard output stays empty, so a caller cannot take the message for a value.
    EXPECT_EQ(missing_key.err, "\nThe domain/default pair of (" + domain + ", CFBundleVersion) does not exist\n");
  }
}

// The same path is tried as a missing file, as a damaged file and as a folder. Each must end with
// exit code 1 and not with a crash or partial output.
TEST_F(StandInTools, DefaultsFailsOnMissingOrDamagedFiles) {
  fs::path none = bundle(applications(), "None.app", std::nullopt);
  auto missing = run("defaults", {"read", (none / "Contents" / "Info").string(), "CFBundleIdentifier"});
  EXPECT_EQ(missing.exitCode, 1);
  EXPECT_EQ(missing.out, "");

  // Cut off inside a key, so the text starts like a plist but never closes its elements.
  spit(none / "Contents" / "Info.plist", "<?xml version=\"1.0\"?><plist><dict><key>CFBundle");
  auto damaged = run("defaults", {"read", (none / "Contents" / "Info").string(), "CFBundleIdentifier"});
  EXPECT_EQ(damaged.exitCode, 1);
  EXPECT_EQ(damaged.out, "");

  // The file has to go first, because a folder cannot be created under a name that is taken.
  fs::remove(none / "Contents" / "Info.plist");
  fs::create_directory(none / "Contents" / "Info.plist");
  auto folder = run("defaults", {"read", (none / "Contents" / "Info").string(), "CFBundleIdentifier"});
  EXPECT_EQ(folder.exitCode, 1);
  // A folder named Info.plist is reported like a missing entry.
  EXPECT_NE(folder.err.find("does not exist"), std::string::npos) << folder.err;

  auto unsupported = run("defaults", {"write", "x", "k", "v"});
  EXPECT_EQ(unsupported.exitCode, 1);
}

TEST_F(StandInTools, SipsConvertsTheLargestIconElementToA96PixelPng) {
  // The program's exact arguments, on an icon file with three sizes; the largest one is wide.
  fs::path icns = applications() / "App.app" / "Contents" / "Resources" / "AppIcon.icns";
  // The largest element stands in the middle and each has its own colour, so taking the first or
  // the last one would show up as red or green.
  spit(icns, standin::build_icns({{"icp4", png_of(16, 16, 255, 0, 0)},
                                  {"ic08", png_of(256, 128, 0, 0, 255)},
                                  {"ic07", png_of(128, 128, 0, 255, 0)}}));
  fs::path out = home_.path() / "out.png";
  auto r = run("sips", {"-s", "format", "png", "-Z", "96", icns.string(), "--out", out.string()});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  auto image = standin::decode_png(slurp(out));
  ASSERT_TRUE(image.has_value()) << image.error();
  // 256x128 scaled to a longer side of 96 gives 96x48.
  EXPECT_EQ(image->width, 96u);
  EXPECT_EQ(image->height, 48u);
  // The first pixel must be opaque blue, the colour of the 256-pixel element.
  EXPECT_EQ(std::vector<std::uint8_t>(image->rgba.begin(), image->rgba.begin() + 4),
            (std::vector<std::uint8_t>{0, 0, 255, 255}));

  // A small PNG is scaled up; a tall one keeps its aspect.
  spit(home_.path() / "tall.png", png_of(10, 40, 9, 9, 9));
  // Writes to the same output path, so the earlier picture must be replaced. 10x40 grows by 2.4 to
  // 24x96.
  r = run("sips", {"-s", "format", "png", "-Z", "96", (home_.path() / "tall.png").string(), "--out", out.string()});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  auto tall = standin::decode_png(slurp(out));
  ASSERT_TRUE(tall.has_value());
  EXPECT_EQ(tall->width, 24u);
  EXPECT_EQ(tall->height, 96u);
}

// All runs share one output path and none may succeed, so a single check at the end covers every
// case.
TEST_F(StandInTools, SipsFailuresLeaveNoOutput) {
  fs::path out = home_.path() / "out.png";
  // The first input keeps 20 bytes: the 8-byte file header, the 8-byte element header and only 4
  // bytes of the PNG. The second is a well-formed icon file whose one element is not a PNG.
  const std::pair<const char*, std::string> inputs[] = {
      {"truncated icon file", standin::build_icns({{"ic07", png_of(8, 8, 1, 2, 3)}}).substr(0, 20)},
      {"icon file without PNG elements", standin::build_icns({{"is32", "rle data"}})},
      {"not an image", "hello"},
  };
  for (const auto& [name, bytes] : inputs) {
    SCOPED_TRACE(name);
    spit(home_.path() / "in.icns", bytes);
    auto r = run("sips", {"-s", "format", "png", "-Z", "96", (home_.path() / "in.icns").string(), "--out", out.string()});
    EXPECT_NE(r.exitCode, 0);
    EXPECT_FALSE(r.err.empty());
  }
  fs::remove(home_.path() / "in.icns");
  fs::create_directory(home_.path() / "in.icns");
  auto folder = run("sips", {"-s", "format", "png", "-Z", "96", (home_.path() / "in.icns").string(), "--out", out.string()});
  EXPECT_EQ(folder.exitCode, 1) << "a folder: " << folder.err;
  EXPECT_FALSE(folder.err.empty());
  // Works on the folder because it is empty.
  fs::remove(home_.path() / "in.icns");
  auto bad_option = run("sips", {"-s", "format", "jpeg", (home_.path() / "in.icns").string(), "--out", out.string()});
  EXPECT_NE(bad_option.exitCode, 0);
  EXPECT_FALSE(fs::exists(out));
  // Also finds partial files whose names merely begin with the output's name.
  for (const auto& e : fs::directory_iterator(home_.path()))
    EXPECT_FALSE(e.path().filename().string().starts_with("out.png")) << "left behind: " << e.path();
}

// The pictures drawn in text that demo bundles carry as icons.
TEST(TextPicture, PixelsAndScale) {
  // The comment line and the blank line are skipped. One row of two cells at scale 3 gives 6x3
  // pixels.
  auto img = standin::picture_from_text("# two by one\ncolor R ff0000\n\npicture\nR.\n", 3);
  ASSERT_TRUE(img.has_value()) << img.error();
  EXPECT_EQ(img->width, 6u);
  EXPECT_EQ(img->height, 3u);
  // Rows are stored one after another with four bytes a pixel, so pixel (3, 0) starts at byte 12.
  const auto px = [&](std::uint32_t x, std::uint32_t y) {
    const std::size_t at = (std::size_t(y) * img->width + x) * 4;
    return std::vector<std::uint8_t>(img->rgba.begin() + at, img->rgba.begin() + at + 4);
  };
  // Columns 0 to 2 belong to the R cell and column 3 begins the dot cell, so these two pixels
  // check both sides of the edge. A dot is fully transparent.
  EXPECT_EQ(px(2, 2), (std::vector<std::uint8_t>{255, 0, 0, 255}));
  EXPECT_EQ(px(3, 0), (std::vector<std::uint8_t>{0, 0, 0, 0}));
}

TEST(TextPicture, MalformedPicturesNameTheLine) {
  // One more than the 128 pixels allowed on a side.
  const std::string wide(129, '.');
  const std::pair<std::string, std::string> cases[] = {
      {"color R ff0000\npicture\nRR\nR\n", "line 4: a row of 1 pixels where the first has 2"},
      {"picture\nRX\n", "line 2: no colour for 'R'"},
      {"colour R ff0000\n", "line 1: expected \"color X rrggbb\" or \"picture\""},
      {"color R ff00zz\n", "line 1: not a colour: ff00zz"},
      {"color . ffffff\n", "line 1: expected \"color X rrggbb\" or \"picture\""},
      {"color R ff0000\n", "no picture"},
      {"picture\n" + wide + "\n", "line 2: more than 128 pixels a side"},
  };
  for (const auto& [text, error] : cases) {
    auto img = standin::picture_from_text(text);
    // Must stop here on success, because a result that holds a picture has no error to read.
    ASSERT_FALSE(img.has_value()) << text;
    EXPECT_EQ(img.error(), error) << text;
  }
}

}  // namespace
