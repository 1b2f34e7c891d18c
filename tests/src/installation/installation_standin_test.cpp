// The installer's tools in the simulated Mac, through the installer's own readers: seals made by the
// stand-in `codesign` (a bundle changed after sealing no longer verifies), and the images `hdiutil`
// lists in either property-list encoding, fails to list, and detaches.
#include <gtest/gtest.h>

#include "installation/bundle.h"
#include "installation/cleanup.h"
#include "installer_fixture.h"

namespace {

namespace fs = std::filesystem;
using installerfixture::InstallerMac;

class InstallerToolsTest : public InstallerMac {};

TEST_F(InstallerToolsTest, ASealedCopyNamesItsRequirementAndVerifiesUntilItChanges) {
  const fs::path app = copy(apps() / "Kelvane.app");
  // Built from the bundle identifier in the fixture's Info.plist and from kIdentity, so a change
  // to either there must be made here too.
  const std::string designated = "identifier \"in.kelvane.desktop\" and certificate leaf[subject.CN] = \"Kelvane Development\"";
  EXPECT_EQ(installation::designated_requirement(app), designated);
  EXPECT_TRUE(installation::signature_matches(app, designated));
  // The identifier clause alone is true of the bundle, yet it is refused because the certificate
  // clause is missing.
  EXPECT_FALSE(installation::signature_matches(app, "identifier \"in.kelvane.desktop\""));

  struct Case {
    const char* name;
    std::function<void(const fs::path&)> change;
  };
  const std::vector<Case> cases = {
      {"an executable changed", [](const fs::path& a) { std::ofstream(exe(a), std::ios::app) << "# more\n"; }},
      {"a file added", [](const fs::path& a) { std::ofstream(a / "Contents" / "extra") << "x"; }},
      {"a file removed", [](const fs::path& a) { fs::remove(a / "Contents" / "Info.plist"); }},
      {"a link added", [](const fs::path& a) { fs::create_symlink("/tmp", a / "Contents" / "link"); }},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own copy, "Changed 1.app" to "Changed 4.app", so one change cannot hide
    // behind an earlier one.
    const fs::path changed = copy(apps() / ("Changed " + std::to_string(++n) + ".app"));
    // Without a match before the change, the mismatch after it would prove nothing.
    ASSERT_TRUE(installation::signature_matches(changed, designated));
    c.change(changed);
    EXPECT_FALSE(installation::signature_matches(changed, designated));
  }

  const fs::path unsigned_copy = copy(apps() / "Unsigned.app", "0.2.16", /*sign=*/false);
  EXPECT_EQ(installation::designated_requirement(unsigned_copy), std::nullopt);
  EXPECT_FALSE(installation::signature_matches(unsigned_copy, designated));
}

TEST_F(InstallerToolsTest, ImagesAreListedInEitherEncodingOrNotAtAll) {
  auto none = installation::read_images();
  ASSERT_TRUE(none) << none.error();
  EXPECT_TRUE(none->empty());

  const fs::path mount = attach("Kelvane");
  const fs::path writeable = attach("Scratch", /*writeable=*/true, "0.2.16", "/Users/u/Scratch.sparseimage");
  EXPECT_EQ(mount, volumes() / "Kelvane");
  EXPECT_TRUE(fs::is_symlink(mount / "Applications"));
  for (const bool binary : {false, true}) {
    SCOPED_TRACE(binary ? "binary" : "XML");
    script([&](standin::DiskImages& s) { s.binary = binary; });
    auto images = installation::read_images();
    ASSERT_TRUE(images) << images.error();
    // Images come back in the order they were attached, which the indexes below depend on.
    ASSERT_EQ(images->size(), 2u);
    EXPECT_EQ((*images)[0].imagePath, fs::path("/Users/u/Downloads/Kelvane.dmg"));
    EXPECT_FALSE((*images)[0].writeable);
    EXPECT_EQ((*images)[0].mountPoints, std::vector<fs::path>{mount}) << "the whole disk has no mount point";
    EXPECT_TRUE((*images)[1].writeable);
    EXPECT_EQ((*images)[1].mountPoints, std::vector<fs::path>{writeable});
  }

  script([](standin::DiskImages& s) { s.infoFailure = "hdiutil: info failed - Device not configured"; });
  EXPECT_EQ(installation::read_images().error(), "exit status: 1: hdiutil: info failed - Device not configured");
  // One listing with no images, one for each encoding and one that failed make four. `attach`
  // changes the state directly and adds no call.
  EXPECT_EQ(installerfixture::lines(standin::hdiutilLog(root())).size(), 4u) << "every call is logged";
}

TEST_F(InstallerToolsTest, DetachEjectsTheVolumeOrFailsAsScripted) {
  const fs::path mount = attach("Kelvane");
  // The volume's Applications link leads to this folder, so a detach that followed the link would
  // delete this copy.
  const fs::path installed = copy(apps() / "Kelvane.app");
  installation::NativeDisks disks;
  script([](standin::DiskImages& s) {
    // One scripted failure is used up by the first detach, so the second succeeds.
    s.detachFailures = 1;
    s.detachError = "hdiutil: couldn't unmount \"disk4\" - Resource busy";
  });
  EXPECT_EQ(disks.detach(mount).error(), "exit status: 16: hdiutil: couldn't unmount \"disk4\" - Resource busy");
  EXPECT_TRUE(fs::exists(mount / "Kelvane.app"));
  ASSERT_TRUE(disks.detach(mount));
  EXPECT_FALSE(fs::exists(mount));
  EXPECT_TRUE(attachedMounts().empty());
  EXPECT_TRUE(fs::exists(exe(installed))) << "the Applications link is removed, never followed";
  // The volume is already gone, which gives another exit status than a busy one.
  EXPECT_EQ(disks.detach(mount).error(), "exit status: 1: hdiutil: detach failed - No such file or directory");
}

}  // namespace
