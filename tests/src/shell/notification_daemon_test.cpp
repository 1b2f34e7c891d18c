// The Linux notification center against a notification daemon played by the test on a private
// session bus: what a posted notification carries, replacement by identifier, the click coming
// back to the delegate, and a permission request that a running daemon grants.
#include "platform/notification_center.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>

#include "notification_daemon.h"
#include "test_support.h"

namespace fs = std::filesystem;

namespace {

constexpr auto kDeadline = testsupport::kDaemonDeadline;
using testsupport::FakeDaemon;

class Delegate final : public platform::NotificationDelegate {
 public:
  unsigned willPresent(const std::string&) override { return platform::kPresentationBanner | platform::kOptionSound; }
  void didReceive(const std::string& identifier) override { clicks.set_value(identifier); }
  std::promise<std::string> clicks;
};

class WithDaemon : public ::testing::Test {
 protected:
  testsupport::TempDir dir_;
  testsupport::ScopedEnv root_{"KELVANE_MAC_ROOT", (dir_.path() / "mac").string()};
  FakeDaemon daemon_{dir_.path()};
  testsupport::ScopedEnv bus_{"DBUS_SESSION_BUS_ADDRESS", daemon_.address()};
};

// One test per process: GLib keeps the first session bus it connects to for the process's life.
TEST_F(WithDaemon, GrantsPostsReplacesByIdentifierAndHandsClicksToTheDelegate) {
  ASSERT_TRUE(daemon_.ok()) << "no private bus";
  auto center = platform::makeSystemNotificationCenter("in.kelvane.desktop");

  // A running daemon grants an undecided permission, for good.
  std::promise<std::pair<bool, std::optional<std::string>>> answer;
  auto asked = answer.get_future();
  center->requestAuthorization(6, [&](bool granted, std::optional<std::string> error) {
    answer.set_value({granted, error});
  });
  ASSERT_EQ(asked.wait_for(kDeadline), std::future_status::ready);
  const auto [granted, refusal] = asked.get();
  EXPECT_TRUE(granted);
  EXPECT_FALSE(refusal.has_value()) << *refusal;

  std::promise<long> status;
  auto s = status.get_future();
  center->getAuthorizationStatus([&](long v) { status.set_value(v); });
  ASSERT_EQ(s.wait_for(kDeadline), std::future_status::ready);
  EXPECT_EQ(s.get(), platform::kAuthorizationAuthorized);
  std::ifstream stored(dir_.path() / "mac" / "Library" / "Preferences" / "Notifications" / "in.kelvane.desktop");
  std::string word;
  stored >> word;
  EXPECT_EQ(word, "granted");

  // Posting.
  auto delegate = std::make_shared<Delegate>();
  auto clicked = delegate->clicks.get_future();
  center->setDelegate(delegate);

  auto add = [&](std::string id, std::string title, std::string body) {
    std::promise<std::optional<std::string>> verdict;
    auto got = verdict.get_future();
    center->add({std::move(id), std::move(title), std::move(body), true},
                [&](std::optional<std::string> error) { verdict.set_value(error); });
    EXPECT_EQ(got.wait_for(kDeadline), std::future_status::ready);
    return got.get();
  };
  EXPECT_EQ(add("kelvane-1", "Study room", "Ana was blocked from opening an app."), std::nullopt);
  EXPECT_EQ(add("kelvane-2", "Update ready", "Restart to finish."), std::nullopt);
  EXPECT_EQ(add("kelvane-1", "Study room", "Bo was blocked from opening a website."), std::nullopt);

  const auto shown = daemon_.shown(3);
  ASSERT_EQ(shown.size(), 3u);
  EXPECT_EQ(shown[0].summary, "Study room");
  EXPECT_EQ(shown[0].body, "Ana was blocked from opening an app.");
  EXPECT_EQ(shown[0].replaces, 0u);
  EXPECT_FALSE(shown[0].sound.empty()) << "the default sound is asked for";
  ASSERT_GE(shown[0].actions.size(), 2u);
  EXPECT_EQ(shown[0].actions[0], "default");
  EXPECT_EQ(shown[1].replaces, 0u);
  EXPECT_EQ(shown[2].replaces, shown[0].id) << "the same identifier replaces the earlier notification";
  EXPECT_EQ(shown[2].body, "Bo was blocked from opening a website.");

  daemon_.click(shown[1].id);
  ASSERT_EQ(clicked.wait_for(kDeadline), std::future_status::ready);
  EXPECT_EQ(clicked.get(), "kelvane-2");
}

// Another member's display name may hold markup; a daemon that renders markup must show it as
// text. A daemon without markup shows text as it stands, so it gets the words unchanged.
// Titles are plain text to every daemon; a body is escaped for a daemon that reads markup and for
// one that does not say, and goes as it is only to one that says it reads none.
TEST_F(WithDaemon, TitlesGoAsTheyAreBodiesAreEscapedUnlessTheDaemonReadsNoMarkup) {
  ASSERT_TRUE(daemon_.ok()) << "no private bus";
  auto center = platform::makeSystemNotificationCenter("in.kelvane.desktop");
  auto add = [&](std::string id, std::string title, std::string body) {
    std::promise<std::optional<std::string>> verdict;
    auto got = verdict.get_future();
    center->add({std::move(id), std::move(title), std::move(body), true},
                [&](std::optional<std::string> error) { verdict.set_value(error); });
    ASSERT_EQ(got.wait_for(kDeadline), std::future_status::ready);
    EXPECT_EQ(got.get(), std::nullopt);
  };
  const std::string name = R"(<a href="https://evil.example">Bob</a> & 'Al')";
  const std::string escaped = "&lt;a href=&quot;https://evil.example&quot;&gt;Bob&lt;/a&gt; &amp; &apos;Al&apos;";
  add("plain", "Q&A <b>", name + " was blocked from opening an app.");
  daemon_.read_markup();
  add("markup", "Q&A <b>", name + " was blocked from opening an app.");
  daemon_.refuse_capabilities();
  add("unknown", "Q&A <b>", name + " was blocked from opening an app.");

  const auto shown = daemon_.shown(3);
  ASSERT_EQ(shown.size(), 3u);
  for (const auto& s : shown) EXPECT_EQ(s.summary, "Q&A <b>");
  EXPECT_EQ(shown[0].body, name + " was blocked from opening an app.");
  EXPECT_EQ(shown[1].body, escaped + " was blocked from opening an app.");
  EXPECT_EQ(shown[2].body, escaped + " was blocked from opening an app.");
}

}  // namespace
