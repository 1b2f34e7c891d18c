// The start-up decision in a simulated Mac with its own hdiutil, codesign and open: a normal start
// runs nothing, a start from the read-only installer image or a translocated copy hands over to the
// installed copy or guides the user; the launcher forwards only the program's links, and the guide
// shows the right texts and folder.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "installation/launch.h"
#include "installer_fixture.h"

namespace {

namespace fs = std::filesystem;
using installerfixture::InstallerMac;

// Takes the place of the native launcher and writes down what the start-up decision asked for, so
// tests can check the choice without opening anything.
struct RecordingLauncher final : installation::Launcher {
  // While this is empty, open() succeeds; a text makes it fail with that text.
  std::optional<std::string> open_failure;
  std::vector<std::pair<fs::path, std::vector<std::string>>> opened;
  std::vector<std::pair<fs::path, std::optional<fs::path>>> guided;

  std::expected<void, std::string> open(const fs::path& app, const std::vector<std::string>& args) override {
    // Recorded before the failure is returned, so `opened` counts attempts and not successes.
    opened.emplace_back(app, args);
    if (open_failure) return std::unexpected(*open_failure);
    return {};
  }
  void guide(const fs::path& folder, const std::optional<fs::path>& installed) override {
    guided.emplace_back(folder, installed);
  }
};

// Feeds start-up decisions with executables inside simulated bundles. The tests read the outcome
// from three places: the returned flag, the launcher's records and the calls logged by the
// simulated tools.
class InstallerLaunchTest : public InstallerMac {
 protected:
  RecordingLauncher launcher;

  // True means that the start was handed over or the user guided; false means that the program
  // goes on as a normal start.
  bool start(const fs::path& bundle, const std::vector<std::string>& args = {}) {
    return installation::handle_installer_launch(exe(bundle), args, launcher);
  }
  // The appended part has no leading slash, because joining an absolute path would replace the
  // root and leave the simulated Mac.
  fs::path translocated() const { return root() / "private/var/folders/zz/T/AppTranslocation/5A1F/d/Kelvane.app"; }
};

TEST_F(InstallerLaunchTest, ANormalStartRunsNoCommand) {
  // Every tool only notes that it ran.
  for (const char* tool : {"hdiutil", "codesign", "open"}) {
    // Replaces the simulated tools with scripts that append their own path to one file, so that a
    // single check covers all three.
    std::ofstream(root() / "usr" / "bin" / tool, std::ios::trunc) << "#!/bin/sh\necho \"$0\" >> \"$HOME/ran\"\n";
    fs::permissions(root() / "usr" / "bin" / tool, fs::perms::owner_all);
  }
  copy(apps() / "Kelvane.app");
  copy(home() / "Applications" / "Kelvane.app");
  // A copy on the desktop is not in an Applications folder, but it is neither translocated nor
  // under Volumes, so it starts normally too.
  copy(root() / "Users" / "u" / "Desktop" / "Kelvane.app");
  EXPECT_FALSE(start(apps() / "Kelvane.app"));
  EXPECT_FALSE(start(home() / "Applications" / "Kelvane.app"));
  EXPECT_FALSE(start(root() / "Users" / "u" / "Desktop" / "Kelvane.app"));
  // The place under Volumes alone is not enough; without an enclosing bundle there is nothing to
  // hand over.
  EXPECT_FALSE(installation::handle_installer_launch(root() / "Volumes" / "Kelvane" / "kelvane", {}, launcher))
      << "an executable outside a bundle";
  // An unknown executable path also leads to a normal start.
  EXPECT_FALSE(installation::handle_installer_launch(std::nullopt, {}, launcher));
  // The file is created by the first tool that runs, so its absence shows that none did.
  EXPECT_FALSE(fs::exists(home() / "ran"));
  EXPECT_TRUE(launcher.opened.empty());
  EXPECT_TRUE(launcher.guided.empty());
}

TEST_F(InstallerLaunchTest, AWriteableImageOrAnOrdinaryVolumeIsANormalStartAfterOneListing) {
  copy(apps() / "Kelvane.app");
  const fs::path writeable = attach("Kelvane", /*writeable=*/true);
  EXPECT_FALSE(start(writeable / "Kelvane.app"));
  // The listing is what tells a writeable image from an installer, so one call is needed, and the
  // decision ends there.
  EXPECT_EQ(hdiutilCalls(), std::vector<std::string>{R"(["info","-plist"])"});

  // This volume belongs to no listed image, as with an external drive, so it is an ordinary place
  // to run from.
  const fs::path external = copy(volumes() / "External" / "Kelvane.app");
  EXPECT_FALSE(start(external));
  // The count covers both starts, one listing for each.
  EXPECT_EQ(hdiutilCalls().size(), 2u);
  EXPECT_TRUE(launcher.opened.empty());
  EXPECT_TRUE(launcher.guided.empty());
}

TEST_F(InstallerLaunchTest, AStartFromTheInstallerImageOpensTheInstalledCopyWithTheTextArguments) {
  const fs::path installed = copy(apps() / "Kelvane.app");
  const fs::path mount = attach("Kelvane");
  // The byte 0xFF never occurs in UTF-8, so the third argument cannot be passed on as text. The
  // flag and the web link stay, because sorting out the program's own links is left to the
  // launcher's open().
  EXPECT_TRUE(start(mount / "Kelvane.app", {"--flag", "kelvane://focus?x=1", "bad \xff byte", "https://example.com/"}));
  ASSERT_EQ(launcher.opened.size(), 1u);
  EXPECT_EQ(launcher.opened[0].first, fs::canonical(installed));
  EXPECT_EQ(launcher.opened[0].second,
            (std::vector<std::string>{"--flag", "kelvane://focus?x=1", "https://example.com/"}))
      << "only arguments that are not UTF-8 are dropped here";
  EXPECT_TRUE(launcher.guided.empty());
  EXPECT_TRUE(fs::exists(mount)) << "the image the program runs from is never ejected";
}

TEST_F(InstallerLaunchTest, WithoutAListingAStartUnderVolumesStillHandsOver) {
  const fs::path mount = attach("Kelvane");
  // Without a listing the program cannot tell an installer image from another volume. It then
  // treats a start under Volumes as one from the installer.
  script([](standin::DiskImages& s) { s.infoFailure = "hdiutil: info failed"; });
  EXPECT_TRUE(start(mount / "Kelvane.app"));
  ASSERT_EQ(launcher.guided.size(), 1u);
  EXPECT_EQ(launcher.guided[0], std::make_pair(mount, std::optional<fs::path>()))
      << "no copy: the guide shows the folder that holds the running copy";

  // The listing still fails here, so the installed copy is found without any knowledge of the
  // image.
  const fs::path installed = copy(apps() / "Kelvane.app");
  EXPECT_TRUE(start(mount / "Kelvane.app"));
  ASSERT_EQ(launcher.opened.size(), 1u);
  // The guide was not shown again; an installed copy is opened in preference to it.
  EXPECT_EQ(launcher.opened[0].first, fs::canonical(installed));
}

TEST_F(InstallerLaunchTest, ATranslocatedStartGuidesToDownloadsOrTheInstallerImageOrOpensTheCopy) {
  copy(translocated());
  EXPECT_TRUE(start(translocated()));
  ASSERT_EQ(launcher.guided.size(), 1u);
  // With neither an installed copy nor a matching image, the Downloads folder is the last resort.
  EXPECT_EQ(launcher.guided.back(), std::make_pair(home() / "Downloads", std::optional<fs::path>()));

  // An installer image of another version does not count; one of this version does.
  attach("Kelvane Old", false, "0.2.15");
  // Both images are now attached, and the guide must pick this one, whose version equals that of
  // the running copy.
  const fs::path mount = attach("Kelvane");
  EXPECT_TRUE(start(translocated()));
  ASSERT_EQ(launcher.guided.size(), 2u);
  EXPECT_EQ(launcher.guided.back(), std::make_pair(mount, std::optional<fs::path>()));

  // The image stays attached, yet the copy in the home folder's Applications wins, so the
  // installed copy is sought before any guide folder is chosen.
  const fs::path installed = copy(home() / "Applications" / "Kelvane.app");
  EXPECT_TRUE(start(translocated()));
  ASSERT_EQ(launcher.opened.size(), 1u);
  EXPECT_EQ(launcher.opened[0].first, fs::canonical(installed));
  EXPECT_EQ(launcher.guided.size(), 2u);
}

TEST_F(InstallerLaunchTest, ACopyThatFailsToOpenLeadsToTheGuideForIt) {
  installerfixture::LogCapture log;
  const fs::path installed = copy(apps() / "Kelvane.app");
  const fs::path mount = attach("Kelvane");
  // The copy is found and tried, but opening it fails, which is a different case from finding
  // none.
  launcher.open_failure = "exit status: 1: Unable to find application named 'Kelvane'";
  EXPECT_TRUE(start(mount / "Kelvane.app"));
  ASSERT_EQ(launcher.guided.size(), 1u);
  // The second value names the copy that failed to open; the native guide uses its presence to
  // choose between its two texts.
  EXPECT_EQ(launcher.guided[0], std::make_pair(mount, std::optional<fs::path>(fs::canonical(installed))));
  EXPECT_EQ(log.count("installation: could not open installed copy: exit status: 1: Unable to find application"), 1u);
}

// Candidates are held against the running copy's own requirement. An unsigned running copy has
// none, so even a good copy in Applications is left alone and the user is guided instead.
TEST_F(InstallerLaunchTest, WithoutTheRunningCopysRequirementNoCopyIsSought) {
  copy(apps() / "Kelvane.app");
  const fs::path unsigned_image = volumes() / "Kelvane";
  // The image is attached directly so that the bundle in it can be written unsigned in the next
  // step.
  ASSERT_TRUE(standin::attachImage(root(), {"/Users/u/Downloads/Kelvane.dmg", "Kelvane", false, std::nullopt}));
  copy(unsigned_image / "Kelvane.app", "0.2.16", /*sign=*/false);
  EXPECT_TRUE(start(unsigned_image / "Kelvane.app"));
  EXPECT_TRUE(launcher.opened.empty());
  ASSERT_EQ(launcher.guided.size(), 1u);
  EXPECT_EQ(launcher.guided[0].first, unsigned_image);
}

// The scheme is matched in any letter case and surrounding spaces are tolerated, but the host part
// must be well formed. Accepted links keep their order and exact spelling.
TEST(InstallationLinks, OnlyTheProgramsOwnLinksAreForwardedUnchanged) {
  // The refused links fail in different places: a space in the host, port 99999 above the limit of
  // 65535, a letter in the port "8o", a user with no host, and brackets around something that is
  // not an IPv6 address. "kelvanex" only begins like the scheme.
  const std::vector<std::string> args = {
      "kelvane://focus/start?preset=1",
      "KELVANE:invite/abc",
      " kelvane://spaced ",
      "kelvane://user@host:8080/x",
      "kelvane://[::1]/x",
      "kelvane://bad host/x",
      "kelvane://host:99999/x",
      "kelvane://host:8o/x",
      "kelvane://user@/x",
      "kelvane://[zz]/x",
      "kelvanex://focus",
      "https://kelvane.in/",
      "--test-control=/tmp/s",
      "kelvane",
      "",
  };
  EXPECT_EQ(installation::forwarded_links(args),
            (std::vector<std::string>{"kelvane://focus/start?preset=1", "KELVANE:invite/abc", " kelvane://spaced ",
                                      "kelvane://user@host:8080/x", "kelvane://[::1]/x"}));
  EXPECT_TRUE(installation::valid_utf8("caf\xc3\xa9"));
  // 0xC3 opens a sequence of two bytes, and here the second one is missing.
  EXPECT_FALSE(installation::valid_utf8("caf\xc3"));
  // The three bytes would decode to U+D800, which UTF-8 does not allow.
  EXPECT_FALSE(installation::valid_utf8("\xed\xa0\x80"));  // a surrogate
}

TEST_F(InstallerLaunchTest, OpenStartsANewInstanceWithTheLinksOnly) {
  const fs::path installed = copy(apps() / "Kelvane.app");
  // The launcher needs a dialog to be built, but open() shows none, so this one just answers as if
  // closed.
  struct NoDialog final : installation::Dialog {
    std::optional<std::string> ask(const installation::GuideText&) override { return std::nullopt; }
  } dialog;
  installation::NativeLauncher native(dialog);
  ASSERT_TRUE(native.open(installed, {"--flag", "kelvane://focus?x=1", "https://example.com/", "Kelvane:Y"}));
  const auto calls = openCalls();
  ASSERT_EQ(calls.size(), 1u);
  // "-n" asks for a new instance even if one is running, and "-a" names the application. The flag
  // and the web link are gone, while "Kelvane:Y" stays with its capital.
  EXPECT_EQ(calls[0]["argv"], nlohmann::json({"-n", "-a", installed.string(), "kelvane://focus?x=1", "Kelvane:Y"}));
  EXPECT_TRUE(calls[0].contains("pid"));
  // The application may still be starting when open() returns, so its file is awaited, for at most
  // 30 seconds.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!fs::exists(home() / "started") && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(installerfixture::slurp(home() / "started"), "kelvane://focus?x=1\nKelvane:Y\n");

  // The message joins the exit status with the tool's error text, as the command runner reports
  // it.
  EXPECT_EQ(native.open(apps() / "Missing.app", {}).error(),
            "exit status: 1: Unable to find application named '" + (apps() / "Missing.app").string() + "'");
}

TEST_F(InstallerLaunchTest, TheGuideShowsItsTextsAndOnlyItsFirstButtonOpensAFolder) {
  // Answers with the prepared button, or with nothing for a closed dialog, and keeps each text for
  // checking.
  struct ScriptedDialog final : installation::Dialog {
    std::optional<std::string> answer;
    std::vector<installation::GuideText> asked;
    std::optional<std::string> ask(const installation::GuideText& text) override {
      asked.push_back(text);
      return answer;
    }
  } dialog;
  installation::NativeLauncher native(dialog);
  const fs::path installed = copy(apps() / "Kelvane.app");
  const fs::path downloads = home() / "Downloads";
  // The folder must exist, since the simulated open refuses a missing one, as the last step shows.
  fs::create_directories(downloads);

  struct Case {
    std::optional<fs::path> installed;
    std::optional<std::string> answer;
    std::optional<fs::path> shown;
  };
  // Only the first button of the dialog actually shown opens a folder. The last row answers with
  // the other dialog's first button, which must do nothing here.
  const std::vector<Case> cases = {
      {std::nullopt, "Show Installation", downloads},
      {installed, "Open Applications", apps()},
      {std::nullopt, "Quit", std::nullopt},
      {installed, "Quit", std::nullopt},
      {std::nullopt, std::nullopt, std::nullopt},
      {installed, "Show Installation", std::nullopt},  // not this dialog's button
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer.value_or("(closed)") + (c.installed ? " with a copy" : " without a copy"));
    dialog.answer = c.answer;
    // The log of calls grows over all rows, so each row compares against the count before it.
    const std::size_t before = openCalls().size();
    native.guide(downloads, c.installed);
    const auto& text = dialog.asked.back();
    if (c.installed) {
      EXPECT_EQ(text.title, "Open Kelvane from Applications");
      EXPECT_EQ(text.message,
                "Kelvane could not open the installed application. Open Applications and try launching Kelvane there "
                "again.");
      EXPECT_EQ(text.first, "Open Applications");
    } else {
      EXPECT_EQ(text.title, "Finish installing Kelvane");
      EXPECT_EQ(text.message,
                "Drag Kelvane into Applications, then open Kelvane from Applications. If you downloaded an "
                "installation disk, open it in Downloads to find the app.\n\nOnce Kelvane opens, you can eject the "
                "installation disk from your desktop.");
      EXPECT_EQ(text.first, "Show Installation");
    }
    EXPECT_EQ(text.second, "Quit");
    const auto calls = openCalls();
    if (c.shown) {
      ASSERT_EQ(calls.size(), before + 1);
      // The folder is passed alone, without "-n" or "-a", so it is opened as a folder and not as
      // an application.
      EXPECT_EQ(calls.back()["argv"], nlohmann::json({c.shown->string()}));
    } else {
      // "Quit", a closed dialog and an unknown button all leave the log as it was.
      EXPECT_EQ(calls.size(), before);
    }
  }

  installerfixture::LogCapture log;
  dialog.answer = "Show Installation";
  // guide() returns nothing, so a failed open can be seen only in the log.
  native.guide(home() / "Missing", std::nullopt);
  EXPECT_EQ(log.count("installation: could not show installation folder: exit status: 1: The file"), 1u);
}

}  // namespace
