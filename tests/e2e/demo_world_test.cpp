// The demo world `make run` writes into its simulated Mac (tools/demo-world/write.sh): the desktop
// program's listing of installed applications shows its applications with their icons, a second
// run writes nothing, and the commands `make run` prints have the real helper force-quit a blocked
// demo application and send the browser's blocked front tab to the block page.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <map>
#include <set>
#include <tuple>

#include "blocking/apps.h"
#include "helper_e2e_support.h"
#include "lib/base64.h"
#include "standin/image.h"

namespace {

namespace fs = std::filesystem;
using e2e::eventually;
using e2e::HelperE2E;

class DemoWorld : public HelperE2E {
 protected:
  // Runs the writer on this test's simulated Mac; its exit status and what it printed.
  std::pair<int, std::string> writeDemoWorld() {
    auto run = runProgram(KELVANE_SOURCE_DIR "/tools/demo-world/write.sh",
                          {macsimtest::binary("macsimctl").string(), root().string()});
    return {run.status, run.out + run.err};
  }

  // Every entry under the root with what a write would change: kind, size, inode, modification time.
  std::map<std::string, std::tuple<unsigned, off_t, ino_t, long long>> tree() const {
    std::map<std::string, std::tuple<unsigned, off_t, ino_t, long long>> out;
    for (const auto& e : fs::recursive_directory_iterator(root())) {
      struct stat st {};
      if (::lstat(e.path().c_str(), &st) != 0) continue;
      out[e.path().string()] = {st.st_mode, st.st_size, st.st_ino,
                                static_cast<long long>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
    }
    return out;
  }

  static standin::Image iconOf(const apps::InstalledApp& app) {
    const std::string prefix = "data:image/png;base64,";
    if (!app.icon || !app.icon->starts_with(prefix)) return {};
    auto png = base64::decode(app.icon->substr(prefix.size()));
    if (!png) return {};
    return standin::decode_png(*png).value_or(standin::Image{});
  }
};

TEST_F(DemoWorld, TheListingShowsItsApplicationsAndASecondRunWritesNothing) {
  auto [status, out] = writeDemoWorld();
  ASSERT_EQ(status, 0) << out;
  EXPECT_NE(out.find("demo Mac: made Natter, Starfall, Reelbox, Quillpad, Google Chrome"), std::string::npos) << out;

  const auto list = apps::list_installed_apps();
  std::map<std::string, std::string> seen;  // bundle identifier -> name
  std::set<std::vector<std::uint8_t>> icons;
  for (const auto& app : list) {
    seen[app.bundleId] = app.name;
    const auto icon = iconOf(app);
    EXPECT_EQ(icon.width, 96u) << app.name << " has an icon the listing can show";
    icons.insert(icon.rgba);
  }
  const std::map<std::string, std::string> want = {
      {"com.example.natter", "Natter"},     {"com.example.starfall", "Starfall"},
      {"com.example.reelbox", "Reelbox"},   {"com.example.quillpad", "Quillpad"},
      {"com.google.Chrome", "Google Chrome"},
  };
  EXPECT_EQ(seen, want) << "the program's own bundle is left out, every demo bundle is in";
  EXPECT_EQ(icons.size(), list.size()) << "each application has an icon of its own";

  const auto before = tree();
  auto [again, againOut] = writeDemoWorld();
  EXPECT_EQ(again, 0);
  EXPECT_EQ(againOut, "");
  EXPECT_EQ(tree(), before) << "a second run writes nothing";

  // A removed application comes back; the others are left alone.
  fs::remove_all(applications() / "Starfall.app");
  auto [third, thirdOut] = writeDemoWorld();
  EXPECT_EQ(third, 0);
  EXPECT_EQ(thirdOut, "demo Mac: made Starfall in " + root().string() + "\n");
  EXPECT_TRUE(fs::exists(applications() / "Starfall.app" / "Contents" / "Resources" / "AppIcon.icns"));
  const auto after = tree();
  for (const auto& [path, facts] : before) {
    if (path.find("Starfall.app") != std::string::npos || path == applications().string()) continue;
    EXPECT_EQ(after.at(path), facts) << path;
  }
}

// The commands `make run` prints, against the real helper blocking a demo application and a site.
TEST_F(DemoWorld, TheHelperForceQuitsADemoAppAndRedirectsTheBrowser) {
  ASSERT_EQ(writeDemoWorld().first, 0);
  startHelper();
  blocking::Projection desktop(4242, platform::systemClock());
  auto requested = apply(desktop, {"com.example.natter"}, {"example.com"});
  ASSERT_TRUE(requested.requestedEpoch.has_value());

  const pid_t natter = startApp("com.example.natter");
  const pid_t reelbox = startApp("com.example.reelbox");
  const pid_t browser = static_cast<pid_t>(std::stol(ctl({"start", "com.google.Chrome", "--front"})));
  adopt(browser);
  EXPECT_EQ(ctl({"front"}), std::to_string(browser));
  ctl({"tab", "set", "com.google.Chrome", "https://www.example.com/"});

  EXPECT_TRUE(eventually([&] { return !alive(natter); }));
  // The demo's simulated user allows the helper to script the browser when asked.
  EXPECT_TRUE(eventually([&] { return ctl({"tab", "get", "com.google.Chrome"}) == "https://kelvane.app/blocked"; }));
  EXPECT_TRUE(alive(reelbox));
  EXPECT_TRUE(alive(browser));
  // The attempts are counted once each, in the statistics written after them.
  EXPECT_TRUE(eventually([&] { return appCount("com.example.natter") == 1 && domainCount("example.com") == 1; }))
      << "apps " << appCount("com.example.natter") << ", domains " << domainCount("example.com");
}

}  // namespace
