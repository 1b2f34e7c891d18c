/*
 * Checks what the helper works out at start-up from its arguments and its bundle: the config path
 * and dev flag, the support folder, its own executable and the bundle ids it counts as its own.
 * The config path decides the support folder, which is simply its parent. The executable comes
 * from the bundle when there is one, and otherwise from the program path.
 */
#include "helper/command_line.h"
#include "helper/environment.h"

#include <gtest/gtest.h>

#include <fstream>

#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using helper::parseCommandLine;

// Two leading dashes mark an option, so "-dev" is taken as a path. A path in second place is
// ignored: "--dev" followed by a path still gives the default under home.
TEST(CommandLine, OnlyTheFirstArgumentCanBeThePathAndDevCountsAnywhere) {
  const fs::path home = "/home/u";
  const fs::path def = "/home/u/Library/Application Support/in.kelvane.desktop/BlockConfig.json";
  struct Case {
    std::vector<std::string> args;
    fs::path config;
    bool dev;
  };
  const Case cases[] = {
      {{}, def, false},
      {{"--dev"}, def, true},
      {{"/tmp/x/BlockConfig.json"}, "/tmp/x/BlockConfig.json", false},
      {{"/tmp/x/BlockConfig.json", "--dev"}, "/tmp/x/BlockConfig.json", true},
      {{"--dev", "/tmp/x/BlockConfig.json"}, def, true},
      {{"--verbose"}, def, false},
      {{"/tmp/x/c.json", "/tmp/y/d.json"}, "/tmp/x/c.json", false},
      {{"-dev"}, "-dev", false},
  };
  for (const auto& c : cases) {
    auto cl = parseCommandLine(c.args, home);
    EXPECT_EQ(cl.configPath, c.config) << testing::PrintToString(c.args);
    EXPECT_EQ(cl.devMode, c.dev) << testing::PrintToString(c.args);
  }
}

// A bare file name has an empty parent path, which must become "." so that names joined to it stay
// in the working directory.
TEST(CommandLine, SupportDirIsTheConfigFolderAndNeverTheRootForABareName) {
  EXPECT_EQ(helper::supportDirOf("/a/b/BlockConfig.json"), fs::path("/a/b"));
  EXPECT_EQ(helper::supportDirOf("rel/BlockConfig.json"), fs::path("rel"));
  EXPECT_EQ(helper::supportDirOf("BlockConfig.json"), fs::path("."));
}

TEST(CommandLine, OwnExecutableIsAbsoluteOrUnknownNeverRelative) {
  testsupport::TempDir dir;
  fs::path exe = dir.path() / "bin" / "kelvane-helper";
  fs::create_directories(exe.parent_path());
  std::ofstream(exe) << "x";
  fs::create_symlink(exe, dir.path() / "link");

  // The bundle's answer wins.
  EXPECT_EQ(helper::resolveOwnExecutable(fs::path("/Apps/K.app/Contents/MacOS/k"), "whatever"),
            fs::path("/Apps/K.app/Contents/MacOS/k"));
  // A program path with a folder is resolved (links too) once.
  EXPECT_EQ(helper::resolveOwnExecutable(std::nullopt, (dir.path() / "link").string()), fs::canonical(exe));
  // The working directory belongs to the whole process, so it is put back before later checks and
  // tests run.
  auto cwd = fs::current_path();
  fs::current_path(dir.path());
  EXPECT_EQ(helper::resolveOwnExecutable(std::nullopt, "./bin/kelvane-helper"), fs::canonical(exe));
  fs::current_path(cwd);
  // Found through PATH, or missing: unknown, so the helper never takes itself for removed.
  EXPECT_EQ(helper::resolveOwnExecutable(std::nullopt, "kelvane-helper"), std::nullopt);
  // A path with a folder is still unknown when nothing exists there.
  EXPECT_EQ(helper::resolveOwnExecutable(std::nullopt, (dir.path() / "nope").string()), std::nullopt);
  EXPECT_EQ(helper::resolveOwnExecutable(std::nullopt, ""), std::nullopt);
}

// The prefix match includes the dot, so "in.kelvane.desktopx" is refused while
// "in.kelvane.desktop." passes. Case matters in both rules, and the differently signed id counts
// only when it equals the main bundle's.
TEST(OwnBundle, ExactPrefixRulesAndTheMainBundle) {
  const std::optional<std::string> none;
  const std::optional<std::string> main = "com.other.signed.Helper";
  struct Case {
    const char* id;
    bool expected;
  };
  const Case cases[] = {
      {"in.kelvane.desktop", true},
      {"in.kelvane.desktop.helper", true},
      {"in.kelvane.desktop.x.y", true},
      {"in.kelvane.desktopx", false},
      {"in.kelvane.desktop.", true},
      {"IN.KELVANE.DESKTOP", false},
      {"In.Kelvane.Desktop.Helper", false},
      {"in.kelvane", false},
      {"", false},
      {"com.other.signed.Helper", false},
  };
  for (const auto& c : cases) EXPECT_EQ(helper::isKelvaneBundle(c.id, none), c.expected) << c.id;
  EXPECT_TRUE(helper::isKelvaneBundle("com.other.signed.Helper", main));
  EXPECT_FALSE(helper::isKelvaneBundle("com.other.signed.helper", main));
}

}  // namespace
