// The installed-application listing, against a temporary simulated Mac with the real stand-in tools
// (and a scripted runner where a tool's odd answers matter).
#include "blocking/apps.h"

#include <gtest/gtest.h>

#include <set>

#include "apps_fixture.h"
#include "platform/fake/fake_system_tool.h"

namespace {

using appsfixture::Icon;
using appsfixture::slurp;
using appsfixture::spit;
namespace fs = std::filesystem;

// Builds scans over the three application folders and turns their results into forms that compare
// easily: rows without icons for selection and order, and decoded pictures for the icons.
class InstalledApps : public appsfixture::SimulatedMac {
 protected:
  // The folder order matters, since the first folder to offer an identifier or a name keeps it.
  // Without an executable there is no running bundle to leave out. The tools pointer is borrowed,
  // so a test that replaces it must keep its own object alive during the scan.
  apps::detail::ScanInputs inputs(std::optional<fs::path> executable = std::nullopt) {
    apps::detail::ScanInputs in;
    in.folders = {applications(), systemApplications(), homeApplications()};
    in.executable = std::move(executable);
    in.tools = &platform::systemTool();
    // A fixed number of workers, so the tests do not depend on what icon_workers() picks for the
    // machine.
    in.workers = 3;
    return in;
  }

  // One listed application without its icon. The defaulted comparison lets a whole list be checked
  // at once, order included.
  struct Row {
    std::string bundleId, name, path;
    bool operator==(const Row&) const = default;
  };
  // Keeps the list's order, because the order is part of what the tests compare.
  static std::vector<Row> rows(const std::vector<apps::InstalledApp>& list) {
    std::vector<Row> out;
    for (const auto& a : list) out.push_back({a.bundleId, a.name, a.path});
    return out;
  }

  // The icon behind a data URI, decoded.
  static standin::Image icon_image(const std::optional<std::string>& uri) {
    const std::string prefix = "data:image/png;base64,";
    // A missing icon or another prefix gives an empty picture of width 0, so a wrong URI fails the
    // size checks instead of stopping the test here.
    if (!uri || !uri->starts_with(prefix)) return {};
    return standin::decode_png(appsfixture::unbase64(uri->substr(prefix.size()))).value_or(standin::Image{});
  }
};

// Fifteen bundles, one of them a link, and a text file go in, and six rows come out. Each left-out
// entry breaks one rule, so an extra row in a failure points at the rule that no longer holds.
TEST_F(InstalledApps, SelectionDeduplicationAndOrder) {
  const fs::path A = applications(), S = systemApplications(), H = homeApplications();
  bundle(A, "Zeta.app", "com.example.zeta");
  bundle(A, "alpha.app", "com.example.alpha", /*binary_plist=*/true);
  bundle(A, "Beta.app", "com.example.dup");
  bundle(A, "NoInfo.app", std::nullopt);
  bundle(A, "KeLvAnE.app", std::nullopt);                         // the program, Info unreadable
  bundle(A, "Helper.app", "IN.KELVANE.DESKTOP.HELPER");           // the program's own identifier
  bundle(A, "Capital.APP", "com.example.capital");                // extension is case-sensitive
  bundle(A / "Utilities", "Nested.app", "com.example.nested");    // sub-folders are not searched
  bundle(A, ".app", "com.example.hidden");                        // no name
  bundle(A, "Self.app", "com.example.self");                      // the running program's bundle
  spit(A / "notes.txt", "x");
  bundle(S, "Calc.app", "com.example.calc");
  bundle(H, "Beta Copy.app", "com.example.dup");                  // same identifier: first wins
  bundle(H, "noinfo.app", std::nullopt);                          // same lower-cased name: first wins
  bundle(H, "ALPHA.app", "com.example.alpha2");                   // sorts beside "alpha", found later
  // Self.app is left out itself, so no listed row holds its identifier and the duplicate rule
  // cannot be relied on to drop the link. Comparing path text would not find it either, because
  // the link's path differs from the running bundle's.
  fs::create_directory_symlink(A / "Self.app", H / "Link.app");   // the running bundle by another path

  // No file named "self" is ever created, only its MacOS folder, so the running bundle has to be
  // found from the path and not from an existing program file.
  auto list = apps::detail::list_installed_apps(inputs(A / "Self.app" / "Contents" / "MacOS" / "self"));
  // Sorted by lower-cased name across all folders, so Calc from the system folder lands between
  // Beta and NoInfo. The names alpha and ALPHA are equal when lower-cased, and the one found first
  // stays first. Capital letters alone would otherwise put ALPHA at the top.
  const std::vector<Row> want = {
      {"com.example.alpha", "alpha", (A / "alpha.app").string()},
      {"com.example.alpha2", "ALPHA", (H / "ALPHA.app").string()},
      {"com.example.dup", "Beta", (A / "Beta.app").string()},
      {"com.example.calc", "Calc", (S / "Calc.app").string()},
      {"", "NoInfo", (A / "NoInfo.app").string()},
      {"com.example.zeta", "Zeta", (A / "Zeta.app").string()},
  };
  EXPECT_EQ(rows(list), want);
  for (const auto& app : list) EXPECT_FALSE(app.icon.has_value()) << app.name << ": no .icns anywhere";

  // Row 4 is NoInfo, which has neither identifier nor icon. The two are written differently: the
  // identifier as an empty string, the icon as null.
  EXPECT_EQ(json::dump_compact(apps::to_json(list[4])),
            R"({"bundleId":"","name":"NoInfo","path":")" + (A / "NoInfo.app").string() + R"(","icon":null})");
}

// Follows an icon from the bundle through sips into the cache and out as a data URI, then lists
// again to show that the cache is read before the source.
TEST_F(InstalledApps, IconsFromTheLargestIcnsCachedOnce) {
  // The fixture's bundle() writes the first icon, Small.icns, into CFBundleIconFile, yet the blue
  // Large.icns is expected. The choice therefore rests on size and not on the name in Info.plist.
  bundle(applications(), "Two.app", "com.example.two", false,
         {{"Small.icns", 16, 16, 255, 0, 0}, {"Large.icns", 256, 128, 0, 0, 255}});
  bundle(applications(), "None.app", "com.example.none");  // no Resources folder
  fs::path empty = bundle(applications(), "Empty.app", "com.example.empty");
  fs::create_directories(empty / "Contents" / "Resources");
  spit(empty / "Contents" / "Resources" / "icon.png", appsfixture::png_of(8, 8, 1, 1, 1));  // only .icns counts
  bundle(applications(), "Nameless.app", std::nullopt);
  spit(applications() / "Nameless.app" / "Contents" / "Resources" / "I.icns",
       standin::build_icns({{"ic07", appsfixture::png_of(32, 32, 0, 255, 0)}}));

  auto first = apps::detail::list_installed_apps(inputs());
  ASSERT_EQ(first.size(), 4u);
  // Lookup by name keeps these checks free of the listing order. A name that is not listed would
  // give an empty entry without an icon.
  std::map<std::string, apps::InstalledApp> by_name;
  for (const auto& a : first) by_name[a.name] = a;

  // The longer side is brought to 96 and the other follows: 256x128 times 0.375 gives 96x48.
  standin::Image two = icon_image(by_name["Two"].icon);
  EXPECT_EQ(two.width, 96u);
  EXPECT_EQ(two.height, 48u);
  // Must stop the test here, since the next check indexes into the pixels and a later one
  // dereferences the icon.
  ASSERT_FALSE(two.rgba.empty());
  // Pixels are four bytes in the order red, green, blue, alpha, so index 2 is the blue of the
  // first pixel.
  EXPECT_EQ(two.rgba[2], 255) << "blue: the larger icon file was used";
  EXPECT_FALSE(by_name["None"].icon.has_value());
  EXPECT_FALSE(by_name["Empty"].icon.has_value());
  // The 32x32 source is scaled up, so small icons also end at 96 pixels.
  EXPECT_EQ(icon_image(by_name["Nameless"].icon).width, 96u) << "cached under its name";

  // The cache holds the PNG the data URI carries, under the key's file name.
  EXPECT_EQ(appsfixture::unbase64(by_name["Two"].icon->substr(22)), slurp(iconCache() / "com.example.two.png"));
  EXPECT_TRUE(fs::exists(iconCache() / "Nameless.png"));

  // Damage the source: a second listing still shows the cached icon, so sips did not run again.
  spit(applications() / "Two.app" / "Contents" / "Resources" / "Large.icns", "broken");
  auto second = apps::detail::list_installed_apps(inputs());
  EXPECT_EQ(second, first);
}

// Bundles whose cache names could collide are listed in one scan, each with its own colour. If two
// shared a cache file, one of them would show the other's colour.
TEST_F(InstalledApps, DifferentAppsNeverShareACachedIcon) {
  // Both identifiers turn into "com.a_b" under the plain replacement rule.
  bundle(applications(), "Slash.app", "com.a/b", false, {{"I.icns", 64, 64, 255, 0, 0}});
  bundle(applications(), "Under.app", "com.a_b", false, {{"I.icns", 64, 64, 0, 255, 0}});
  // Two nameless bundles whose names differ only in a non-ASCII letter.
  for (auto [file, red] : {std::pair{"Café.app", 10}, std::pair{"Cafè.app", 20}}) {
    bundle(applications(), file, std::nullopt);
    // The two differ only in the red value, 10 or 20, which the lossless PNG and the scaling of a
    // solid colour keep exactly.
    spit(applications() / file / "Contents" / "Resources" / "I.icns",
         standin::build_icns({{"ic07", appsfixture::png_of(64, 64, std::uint8_t(red), 0, 0)}}));
  }
  auto list = apps::detail::list_installed_apps(inputs());
  ASSERT_EQ(list.size(), 4u);
  std::map<std::string, standin::Image> icons;
  for (const auto& a : list) icons[a.name] = icon_image(a.icon);
  // Reading with at() makes a missing icon fail with an exception instead of reading past an empty
  // buffer.
  EXPECT_EQ(icons["Slash"].rgba.at(0), 255);
  EXPECT_EQ(icons["Under"].rgba.at(1), 255);
  EXPECT_EQ(icons["Café"].rgba.at(0), 10);
  EXPECT_EQ(icons["Cafè"].rgba.at(0), 20);
  std::set<std::string> files;
  for (const auto& e : fs::directory_iterator(iconCache())) files.insert(e.path().filename().string());
  // One file for each application. A fifth entry would mean that something besides the finished
  // pictures stays in the cache folder.
  EXPECT_EQ(files.size(), 4u);
}

// Letters, digits, dots and hyphens stay, and each other code point becomes one underscore. If
// anything was replaced, an underscore and the replaced code points in hexadecimal follow, joined
// by hyphens: "a b/c" gives "a_b_c", then "_20-2f". A literal underscore counts as replaced too,
// which is what keeps "com.a_b" apart from "com.a/b".
TEST_F(InstalledApps, CacheNameTable) {
  const std::pair<const char*, const char*> cases[] = {
      {"com.example.App-2", "com.example.App-2.png"},
      {"com.a/b", "com.a_b_2f.png"},
      {"com.a_b", "com.a_b_5f.png"},
      {"Café", "Caf__e9.png"},
      {"a b/c", "a_b_c_20-2f.png"},
      {"日本", "___65e5-672c.png"},
      {"🙂", "__1f642.png"},
  };
  for (auto [key, want] : cases) EXPECT_EQ(apps::detail::icon_cache_name(key), want) << key;
}

// The cache folder lies under HOME. Without it the application is still listed, but its icon is
// null although the bundle has an icon file.
TEST_F(InstalledApps, WithoutHomeEveryIconIsNull) {
  bundle(applications(), "One.app", "com.example.one", false, {{"I.icns", 32, 32, 1, 2, 3}});
  testsupport::ScopedEnv no_home("HOME", std::nullopt);
  apps::detail::ScanInputs in = inputs();
  // The same folder is scanned twice here, and the expected single row shows that the second find
  // of One.app is dropped.
  in.folders = {applications(), systemApplications(), applications()};  // HOME's folder falls back to /Applications
  auto list = apps::detail::list_installed_apps(in);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_FALSE(list[0].icon.has_value());
}

// The identifier is taken only from a tool that ran to the end, returned zero and wrote valid
// UTF-8. In the other cases the bundle stays in the list with an empty identifier.
TEST_F(InstalledApps, BundleIdentifierFromTheToolsAnswer) {
  struct Case {
    const char* name;
    std::optional<platform::ToolOutput> answer;  // none: the tool cannot be started
    std::string want;
  };
  auto exited = platform::fake::FakeSystemTool::exited;
  platform::ToolOutput killed;
  // The text below looks like a complete identifier, so the signal alone has to rule it out.
  killed.signal = 9;
  killed.out = "com.example.partial\n";
  const Case cases[] = {
      {"trimmed", exited(0, " \t com.example.x \n", ""), "com.example.x"},
      {"unicode white space trimmed", exited(0, "\u00a0com.example.y\u2003\n", ""), "com.example.y"},
      {"non-zero exit", exited(1, "com.example.x\n", "oops"), ""},
      {"ended by a signal", killed, ""},
      {"not UTF-8", exited(0, "com.\xff\n", ""), ""},
      {"not started", std::nullopt, ""},
  };
  // There is no Info.plist on disk, so an identifier can only come from the scripted answer.
  bundle(applications(), "Tool.app", std::nullopt);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fake for each case, so the count of sips calls starts at zero.
    platform::fake::FakeSystemTool tools;
    // The path must end in "Info" without ".plist", the form of domain that defaults takes.
    tools.on("defaults", [&](const std::vector<std::string>& args) -> std::expected<platform::ToolOutput, std::string> {
      EXPECT_EQ(args, (std::vector<std::string>{"read", (applications() / "Tool.app" / "Contents" / "Info").string(),
                                                "CFBundleIdentifier"}));
      if (!c.answer) return std::unexpected(std::string("cannot start defaults: denied"));
      return *c.answer;
    });
    apps::detail::ScanInputs in = inputs();
    in.tools = &tools;
    auto list = apps::detail::list_installed_apps(in);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].bundleId, c.want);
    EXPECT_EQ(tools.callsTo("sips"), 0u) << "no icon file, no conversion";
  }
}

// The nearest enclosing .app wins, so the program in Inner.app belongs to Inner.app and not to
// Outer.app. A path that is itself a bundle counts as one, and the extension is case-sensitive.
TEST_F(InstalledApps, RunningBundleAndLowerCasing) {
  const std::pair<const char*, std::optional<fs::path>> bundles[] = {
      {"/Applications/Kelvane.app/Contents/MacOS/kelvane", "/Applications/Kelvane.app"},
      {"/A/Outer.app/Contents/Resources/Inner.app/Contents/MacOS/x", "/A/Outer.app/Contents/Resources/Inner.app"},
      {"/x/kelvane.app", "/x/kelvane.app"},
      {"/usr/bin/kelvane", std::nullopt},
      {"/x/Upper.APP/Contents/MacOS/x", std::nullopt},
  };
  for (const auto& [exe, want] : bundles) EXPECT_EQ(apps::detail::running_bundle(exe), want) << exe;

  // Needs full Unicode lower-casing, not a letter-by-letter table: İ becomes i plus a combining
  // dot, which makes the text longer, and Σ becomes ς at the end of a word but σ elsewhere.
  EXPECT_EQ(apps::detail::lower("ÉCOLE İstanbul ΣΑΣ"), "école i̇stanbul σας");
  EXPECT_GE(apps::detail::icon_workers(), 1u);
  EXPECT_LE(apps::detail::icon_workers(), 8u);
}

// The public entry point scans the simulated Mac's folders with the real tools.
TEST_F(InstalledApps, PublicListingUsesTheSimulatedMac) {
  bundle(applications(), "Mail.app", "com.example.mail", true, {{"Mail.icns", 128, 128, 9, 9, 9}});
  bundle(homeApplications(), "Notes.app", "com.example.notes");
  auto list = apps::list_installed_apps();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].name, "Mail");
  EXPECT_EQ(icon_image(list[0].icon).width, 96u);
  // The home folder comes from HOME directly and does not lie under the simulated root.
  EXPECT_EQ(list[1].path, (homeApplications() / "Notes.app").string());
  // Asking for one icon by bundle path and key must give the same URI as the listing.
  EXPECT_EQ(apps::icon_data_uri(list[0].path, "com.example.mail"), list[0].icon);
}

}  // namespace
