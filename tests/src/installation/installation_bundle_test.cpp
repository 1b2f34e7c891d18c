// The installer's path rules, copies of this program read from their Info.plist, the requirement
// read from codesign's output and the images read from hdiutil's property list.
#include "installation/bundle.h"

#include <plist/plist.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.h"

namespace {

namespace fs = std::filesystem;

// Containment is decided component by component, not by string prefix, and a folder counts as
// lying in itself. The paths are examples that the test never creates, so the answers rest on
// their spelling.
TEST(InstallationPaths, FoldersMatchByWholeComponentsAndTranslocationByExactName) {
  struct Case {
    fs::path path, folder;
    bool inside;
  };
  // "/Volumes/Kelvane 2/Kelvane.app" begins with the characters "/Volumes/Kelvane", yet its second
  // component is "Kelvane 2", so it is outside. The trailing slash in the third row must not count
  // as one more component, and "/Vol" is only part of the name "Volumes".
  const std::vector<Case> cases = {
      {"/Volumes/Kelvane/Kelvane.app", "/Volumes/Kelvane", true},
      {"/Volumes/Kelvane 2/Kelvane.app", "/Volumes/Kelvane", false},
      {"/Volumes/Kelvane", "/Volumes/Kelvane/", true},
      {"/Applications/Kelvane.app", "/Volumes", false},
      {"/Vol", "/Volumes", false},
  };
  for (const auto& c : cases) EXPECT_EQ(installation::lies_in(c.path, c.folder), c.inside) << c.path << " in " << c.folder;

  // A path is translocated when one of its components is exactly "AppTranslocation". A longer name
  // such as "AppTranslocationX" or another letter case leaves it an ordinary path.
  EXPECT_TRUE(installation::is_translocated("/private/var/folders/x/AppTranslocation/ABC/d/Kelvane.app"));
  EXPECT_FALSE(installation::is_translocated("/private/var/AppTranslocationX/Kelvane.app"));
  EXPECT_FALSE(installation::is_translocated("/private/var/apptranslocation/Kelvane.app"));
}

// The answer is the folder three levels above the executable, and only if the levels between are
// spelled exactly "Contents" and "MacOS" and the folder ends in ".app". Letter case counts even
// though a Mac's file system often ignores it.
TEST(InstallationPaths, TheEnclosingBundleNeedsContentsMacOSAndAnAppFolder) {
  EXPECT_EQ(installation::app_bundle("/Applications/Kelvane.app/Contents/MacOS/kelvane"),
            fs::path("/Applications/Kelvane.app"));
  EXPECT_EQ(installation::app_bundle("/Applications/Kelvane.App/Contents/MacOS/kelvane"), std::nullopt);
  EXPECT_EQ(installation::app_bundle("/Applications/Kelvane.app/Contents/macos/kelvane"), std::nullopt);
  EXPECT_EQ(installation::app_bundle("/Applications/Kelvane.app/MacOS/kelvane"), std::nullopt);
  EXPECT_EQ(installation::app_bundle("/usr/bin/kelvane"), std::nullopt);
}

// Builds small bundles on disk for read_bundle. A test composes the dictionary body from valid()
// and entry(), and bundle() writes it out. To replace a key, leave it out with valid(key) and
// append a new entry for it, so that the dictionary never holds the key twice.
class InstallationBundleTest : public ::testing::Test {
 protected:
  // Each test has its own folder. Being a member of the base class, it exists before the members
  // of a derived fixture that need its path.
  testsupport::TempDir dir;

  // A bundle whose Info.plist holds `entries` (XML dictionary body) and an executable "kelvane".
  fs::path bundle(const std::string& name, const std::string& entries, fs::perms exe = fs::perms::owner_all) {
    const fs::path app = dir.path() / name;
    fs::create_directories(app / "Contents" / "MacOS");
    // The stream is a temporary, so the file is flushed and closed at the end of this statement
    // and can be read straight away.
    std::ofstream(app / "Contents" / "Info.plist")
        << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>" << entries << "</dict></plist>\n";
    std::ofstream(app / "Contents" / "MacOS" / "kelvane") << "#!/bin/sh\n";
    // The given permissions replace the old ones instead of being added to them, so a caller that
    // passes only read and write really gets a file without an execute bit.
    fs::permissions(app / "Contents" / "MacOS" / "kelvane", exe);
    return app;
  }
  // Both strings go into the XML unescaped, so callers must not pass characters such as "<" or
  // "&".
  static std::string entry(const std::string& key, const std::string& value) {
    return "<key>" + key + "</key><string>" + value + "</string>";
  }
  // Returns the entries of a bundle that read_bundle accepts, less the one named by `except`. The
  // default matches no key, so all four are kept.
  static std::string valid(const std::string& except = "") {
    std::string out;
    for (const auto& [k, v] : std::vector<std::pair<std::string, std::string>>{{"CFBundleIdentifier", "in.kelvane.desktop"},
                                                                             {"CFBundleExecutable", "kelvane"},
                                                                             {"CFBundleShortVersionString", "0.2.16"},
                                                                             {"CFBundleVersion", "216"}})
      if (k != except) out += entry(k, v);
    return out;
  }
};

TEST_F(InstallationBundleTest, OnlyACompleteCopyOfThisProgramIsRead) {
  auto good = installation::read_bundle(bundle("Kelvane.app", valid()));
  ASSERT_TRUE(good);
  // The returned path is canonical, so the expected one is resolved too; the two would differ if
  // the temporary folder were reached through a link.
  EXPECT_EQ(good->path, fs::canonical(dir.path() / "Kelvane.app"));
  EXPECT_EQ(good->shortVersion, "0.2.16");
  EXPECT_EQ(good->version, "216");

  // The target outside the bundle is itself executable. The linked case below can therefore fail
  // only because of where the link leads, not because of a missing file or execute bit.
  fs::create_directories(dir.path() / "elsewhere");
  std::ofstream(dir.path() / "elsewhere" / "tool") << "#!/bin/sh\n";
  fs::permissions(dir.path() / "elsewhere" / "tool", fs::perms::owner_all);
  // The defaults let a row state just what is wrong with it. `after` is for damage that can only
  // be done once the bundle is on disk.
  struct Case {
    const char* name;
    std::string entries;
    fs::perms exe = fs::perms::owner_all;
    std::function<void(const fs::path&)> after = [](const fs::path&) {};
  };
  // Each row departs from a valid bundle in one respect. The first identifier differs by a single
  // capital letter, so the comparison must be exact, and the integer 216 is refused although the
  // string "216" is accepted.
  const std::vector<Case> cases = {
      {"another identifier", valid("CFBundleIdentifier") + entry("CFBundleIdentifier", "in.kelvane.Desktop")},
      {"no identifier", valid("CFBundleIdentifier")},
      {"an executable with a folder", valid("CFBundleExecutable") + entry("CFBundleExecutable", "MacOS/kelvane")},
      {"an executable named ..", valid("CFBundleExecutable") + entry("CFBundleExecutable", "..")},
      {"an executable without an execute bit", valid(), fs::perms::owner_read | fs::perms::owner_write},
      {"an executable linked outside the bundle", valid(), fs::perms::owner_all,
       [&](const fs::path& app) {
         // The real executable has to go first, as a link cannot be created over an existing name.
         fs::remove(app / "Contents" / "MacOS" / "kelvane");
         fs::create_symlink(dir.path() / "elsewhere" / "tool", app / "Contents" / "MacOS" / "kelvane");
       }},
      {"no short version", valid("CFBundleShortVersionString")},
      {"a version that is a number", valid("CFBundleVersion") + "<key>CFBundleVersion</key><integer>216</integer>"},
      {"no Info.plist", valid(), fs::perms::owner_all,
       [](const fs::path& app) { fs::remove(app / "Contents" / "Info.plist"); }},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The counter gives each row a folder of its own, Case1.app, Case2.app and so on, so nothing
    // left by one row can affect the next.
    const auto app = bundle("Case" + std::to_string(++n) + ".app", c.entries, c.exe);
    c.after(app);
    EXPECT_EQ(installation::read_bundle(app).has_value(), false);
  }
  // A path that does not exist gives an empty result like the damaged bundles, not an exception.
  EXPECT_FALSE(installation::read_bundle(dir.path() / "Missing.app"));
}

// Standard output is searched before standard error, and the first line that starts with the
// marker settles the result even if nothing follows it.
TEST(InstallationRequirement, TheFirstDesignatedLineDecides) {
  struct Case {
    const char* name;
    std::string out, err;
    std::optional<std::string> requirement;
  };
  // In the second row the comment marks and the CRLF are removed but the space before the line end
  // stays, giving "anchor apple generic ". In the blank row the search stops at the empty
  // requirement and does not go on to "later", so there is no result.
  const std::vector<Case> cases = {
      {"on standard error", "", "Executable=/x\ndesignated => identifier \"in.kelvane.desktop\" and anchor apple\n",
       "identifier \"in.kelvane.desktop\" and anchor apple"},
      {"after repeated comment marks, CRLF", "# # designated => anchor apple generic \r\n", "",
       "anchor apple generic "},
      {"the first of two", "designated => first\n", "designated => second\n", "first"},
      {"blank", "designated =>    \n", "designated => later\n", std::nullopt},
      {"none", "Executable=/x\n", "host => x\n", std::nullopt},
      {"a marker not at the start", "x designated => y\n", "", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(installation::requirement_from_output(c.out, c.err), c.requirement) << c.name;
}

TEST(InstallationImages, HdiutilListingsInEitherEncoding) {
  // The array has four elements. The first and the last are kept; the second lacks `writeable` and
  // the third is a plain string. The first image also has an entity with a device but no mount
  // point, which must add nothing to its mount points.
  const std::string xml = R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict><key>images</key><array>
 <dict><key>image-path</key><string>/Users/u/Downloads/Kelvane.dmg</string><key>writeable</key><false/>
  <key>system-entities</key><array><dict><key>dev-entry</key><string>/dev/disk4</string></dict>
   <dict><key>mount-point</key><string>/Volumes/Kelvane</string></dict></array></dict>
 <dict><key>image-path</key><string>/x.dmg</string><key>system-entities</key><array/></dict>
 <string>not an image</string>
 <dict><key>image-path</key><string>/rw.sparseimage</string><key>writeable</key><true/>
  <key>system-entities</key><array/></dict>
</array></dict></plist>)";
  // The same listing as a binary property list.
  plist_t parsed = nullptr;
  plist_from_xml(xml.data(), static_cast<std::uint32_t>(xml.size()), &parsed);
  // A fatal check, because the conversion below needs a parsed tree.
  ASSERT_NE(parsed, nullptr);
  char* bin = nullptr;
  std::uint32_t length = 0;
  plist_to_bin(parsed, &bin, &length);
  // The text is copied with its explicit length, since binary data may hold zero bytes, and before
  // the library's buffer is released.
  const std::string binary(bin, length);
  plist_to_bin_free(bin);
  plist_free(parsed);
  // Shows that the second round of the loop really reads the binary form and not XML again.
  ASSERT_TRUE(binary.starts_with("bplist00"));

  for (const auto& bytes : {xml, binary}) {
    auto images = installation::images_from_plist(bytes);
    ASSERT_TRUE(images) << images.error();
    // Fatal, because the checks below index both elements.
    ASSERT_EQ(images->size(), 2u) << "elements of another shape are passed over";
    EXPECT_EQ((*images)[0].imagePath, fs::path("/Users/u/Downloads/Kelvane.dmg"));
    EXPECT_FALSE((*images)[0].writeable);
    EXPECT_EQ((*images)[0].mountPoints, std::vector<fs::path>{"/Volumes/Kelvane"});
    EXPECT_TRUE((*images)[1].writeable);
    EXPECT_TRUE((*images)[1].mountPoints.empty());
  }
  // Here the list is well formed and has an `images` key, but its value is a string. That gets its
  // own message, unlike input that cannot be parsed at all.
  const std::string noImages = R"(<?xml version="1.0"?><plist version="1.0"><dict><key>images</key><string/></dict></plist>)";
  EXPECT_EQ(installation::images_from_plist(noImages).error(), "hdiutil did not return an images array");
  EXPECT_FALSE(installation::images_from_plist("not a property list"));
}

// The candidate folders are resolved before the comparison, so a path under the real folder is
// found through the link "Apps" as well.
TEST(InstallationPaths, AnInstalledLocationLiesInACanonicalApplicationsFolderAndIsNotTranslocated) {
  testsupport::TempDir dir;
  fs::create_directories(dir.path() / "Applications");
  fs::create_symlink(dir.path() / "Applications", dir.path() / "Apps");
  const fs::path real = fs::canonical(dir.path() / "Applications");
  EXPECT_TRUE(installation::installed_location(real / "Kelvane.app", {dir.path() / "Apps"}));
  // This path does lie in an accepted folder; the translocation component alone rules it out.
  EXPECT_FALSE(installation::installed_location(real / "AppTranslocation" / "Kelvane.app", {dir.path() / "Apps"}));
  // Folders that do not exist are passed over. They match nothing by themselves, and in the next
  // check a missing first folder does not keep the second from matching.
  EXPECT_FALSE(installation::installed_location(real / "Kelvane.app", {dir.path() / "Missing", dir.path() / "Other"}));
  EXPECT_TRUE(installation::installed_location(real / "Kelvane.app", {dir.path() / "Missing", real}));
}

// A simulated Mac whose codesign accepts every bundle but those holding a file "unsigned".
class InstallationCopiesTest : public InstallationBundleTest {
 protected:
  // Points the program's system paths at the temporary folder. The base class constructs `dir`
  // first, so its path is ready here, and this member is destroyed before the folder is.
  testsupport::ScopedEnv macRoot{"KELVANE_MAC_ROOT", dir.path().string()};
  void SetUp() override {
    fs::create_directories(dir.path() / "usr" / "bin");
    // The loop runs through all arguments and leaves the last one in `last`, which the script
    // takes as the bundle. It therefore relies on codesign being called with the bundle path at
    // the end.
    std::ofstream(dir.path() / "usr" / "bin" / "codesign")
        << "#!/bin/sh\nfor last; do :; done\n[ -e \"$last/unsigned\" ] && exit 1\nexit 0\n";
    fs::permissions(dir.path() / "usr" / "bin" / "codesign", fs::perms::owner_all);
  }
  // Builds the bundle under a staging name and moves it into place, which frees that name for the
  // next call. `at` must not exist yet, since a rename does not replace a folder that has
  // contents.
  fs::path copy(const fs::path& at, const std::string& shortVersion = "0.2.16") {
    fs::create_directories(at.parent_path());
    const auto made = bundle("staging.app", valid("CFBundleShortVersionString") + entry("CFBundleShortVersionString", shortVersion));
    fs::rename(made, at);
    return at;
  }
  static void unsign(const fs::path& app) { std::ofstream(app / "unsigned") << ""; }
};

// The order is the running copy's own name, then "Kelvane.app", then the rest sorted by path, and
// the next root only after the first is exhausted. Each step unsigns the last winner to uncover
// the one behind it.
TEST_F(InstallationCopiesTest, TheInstalledCopyIsSoughtInCandidateOrderAndMustBeSigned) {
  const fs::path apps = dir.path() / "Applications";
  const fs::path home = dir.path() / "home" / "Applications";
  // The name "Kelvane 2.app" differs from the default one on purpose, so that the first two ranks
  // can be told apart.
  const auto running = installation::read_bundle(copy(dir.path() / "Volumes" / "Kelvane" / "Kelvane 2.app"));
  ASSERT_TRUE(running);
  // Zed is created before Alpha, so an answer in creation order would not pass for one in path
  // order.
  copy(apps / "Zed.app");
  copy(apps / "Alpha.app");
  copy(apps / "Kelvane.app");
  copy(apps / "Kelvane 2.app");
  copy(home / "Kelvane.app");
  fs::create_directories(dir.path() / "outside");
  copy(dir.path() / "outside" / "Linked.app");
  // "Aaa.app" sorts before "Alpha.app" and its target is signed, so it would win the third step if
  // links leading out of the folder were followed.
  fs::create_symlink(dir.path() / "outside" / "Linked.app", apps / "Aaa.app");
  const std::vector<fs::path> roots{apps, home};
  const fs::path canonicalApps = fs::canonical(apps);

  EXPECT_EQ(installation::find_installed(*running, "req", roots), canonicalApps / "Kelvane 2.app");
  unsign(apps / "Kelvane 2.app");
  EXPECT_EQ(installation::find_installed(*running, "req", roots), canonicalApps / "Kelvane.app");
  unsign(apps / "Kelvane.app");
  EXPECT_EQ(installation::find_installed(*running, "req", roots), canonicalApps / "Alpha.app")
      << "then the other copies in path order, never one linked from outside the folder";
  unsign(apps / "Alpha.app");
  unsign(apps / "Zed.app");
  EXPECT_EQ(installation::find_installed(*running, "req", roots), fs::canonical(home) / "Kelvane.app");
  unsign(home / "Kelvane.app");
  // The linked copy still passes codesign at this point and is refused all the same.
  EXPECT_EQ(installation::find_installed(*running, "req", roots), std::nullopt);

  // The running copy itself is never its installed copy.
  const auto installed = installation::read_bundle(copy(dir.path() / "Only" / "Kelvane.app"));
  ASSERT_TRUE(installed);
  // The folder holds a single signed bundle, so the empty result can only come from leaving out
  // the running copy.
  EXPECT_EQ(installation::find_installed(*installed, "req", {dir.path() / "Only"}), std::nullopt);
}

TEST_F(InstallationCopiesTest, OnlyTheReadOnlyInstallerImageOfThisVersionMatches) {
  const fs::path volumes = dir.path() / "Volumes";
  const fs::path mount = volumes / "Kelvane";
  const auto running = installation::read_bundle(copy(dir.path() / "Applications" / "Kelvane.app"));
  ASSERT_TRUE(running);
  // Rebuilds the volume as a complete installer and then applies one change, so that no case
  // inherits the damage of another.
  auto fresh = [&](const std::function<void()>& change = [] {}) {
    fs::remove_all(volumes);
    copy(mount / "Kelvane.app");
    // The link names "/Applications" itself, not the folder inside the temporary root. A link may
    // point at a target that does not exist, so this also works where there is no such folder.
    fs::create_symlink("/Applications", mount / "Applications");
    // A hidden entry must not spoil the match; only visible extras do.
    std::ofstream(mount / ".DS_Store") << "";
    change();
  };
  // The upper-case extension shows that ".dmg" is compared without regard to letter case.
  const installation::DiskImage image{"/Users/u/Downloads/Kelvane.DMG", false, {mount}};
  struct Case {
    const char* name;
    std::function<void()> change;
    installation::DiskImage image;
    bool matches;
  };
  // The first row is the full match, and each other row spoils one condition, either in the listed
  // image or in the volume's contents.
  const std::vector<Case> cases = {
      {"the installer", [] {}, image, true},
      {"writeable", [] {}, {image.imagePath, true, image.mountPoints}, false},
      {"two mount points", [] {}, {image.imagePath, false, {mount, mount}}, false},
      {"not a .dmg", [] {}, {"/Users/u/Downloads/Kelvane.sparseimage", false, {mount}}, false},
      {"not under /Volumes", [] {}, {image.imagePath, false, {dir.path() / "Applications"}}, false},
      {"another visible entry", [&] { std::ofstream(mount / "Read me.txt") << ""; }, image, false},
      {"no Applications link", [&] { fs::remove(mount / "Applications"); }, image, false},
      {"a link elsewhere", [&] {
         fs::remove(mount / "Applications");
         fs::create_symlink("/tmp", mount / "Applications");
       }, image, false},
      {"another version", [&] {
         // The old bundle is removed first because copy() cannot move a new one over it. The new
         // one still passes codesign, so its version 0.2.17 is what makes it fail against 0.2.16.
         fs::remove_all(mount / "Kelvane.app");
         copy(mount / "Kelvane.app", "0.2.17");
       }, image, false},
      {"unsigned", [&] { unsign(mount / "Kelvane.app"); }, image, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh(c.change);
    EXPECT_EQ(installation::matching_installer(c.image, *running, "req"), c.matches);
  }
  // The image the program runs from never matches.
  fresh();
  const auto fromImage = installation::read_bundle(mount / "Kelvane.app");
  ASSERT_TRUE(fromImage);
  // The same image and contents matched in the first row, so the place of the running copy is all
  // that turns the answer to false.
  EXPECT_FALSE(installation::matching_installer(image, *fromImage, "req"));
}

}  // namespace
