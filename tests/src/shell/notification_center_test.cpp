// The Linux notification center against a session without a notification daemon: every call
// completes with an answer, promptly, and the stored permission is answered as stored.
#include "platform/notification_center.h"

#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include "test_support.h"

namespace fs = std::filesystem;

namespace {

// This bounds each wait for a callback, so an answer that never comes fails its test instead of
// hanging the run.
constexpr auto kDeadline = std::chrono::seconds(20);

class NoDaemon : public ::testing::Test {
 protected:
  // The last path component is the identifier the tests pass to makeSystemNotificationCenter; the
  // two must stay equal, or the tests look at a file the center does not use.
  fs::path status_file() const {
    return root_.path() / "Library" / "Preferences" / "Notifications" / "in.kelvane.desktop";
  }
  // The stream is a temporary that closes at the end of its statement, so the word is on disk
  // before a center is made. Opening truncates, so a second word replaces the first.
  void store(const char* word) {
    fs::create_directories(status_file().parent_path());
    std::ofstream(status_file()) << word << "\n";
  }

  // Declared first because the initializers of both environment overrides below read its path.
  testsupport::TempDir root_;
  testsupport::ScopedEnv mac_root_{"KELVANE_MAC_ROOT", root_.path().string()};
  // A bus address that leads nowhere: no daemon can answer, and GLib starts no bus of its own.
  testsupport::ScopedEnv bus_{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (root_.path() / "no-bus").string()};
};

TEST_F(NoDaemon, PostingFailsWithTheSystemsErrorInsteadOfHanging) {
  auto center = platform::makeSystemNotificationCenter("in.kelvane.desktop");
  std::promise<std::optional<std::string>> verdict;
  auto got = verdict.get_future();
  center->add({"kelvane-1", "Title", "Body", true}, [&](std::optional<std::string> error) { verdict.set_value(error); });
  // The wait comes before get(), which would block without limit if the callback never ran.
  ASSERT_EQ(got.wait_for(kDeadline), std::future_status::ready);
  auto error = got.get();
  ASSERT_TRUE(error.has_value());
  EXPECT_FALSE(error->empty());
}

TEST_F(NoDaemon, RequestFailsAndLeavesThePermissionUndetermined) {
  auto center = platform::makeSystemNotificationCenter("in.kelvane.desktop");
  std::promise<std::pair<bool, std::optional<std::string>>> answer;
  auto got = answer.get_future();
  center->requestAuthorization(6, [&](bool granted, std::optional<std::string> error) {
    answer.set_value({granted, error});
  });
  ASSERT_EQ(got.wait_for(kDeadline), std::future_status::ready);
  auto [granted, error] = got.get();
  EXPECT_FALSE(granted);
  EXPECT_TRUE(error.has_value());
  // Failing to reach a daemon is not a decision by the user: a word written here would be answered
  // as a stored refusal or grant from then on.
  EXPECT_FALSE(fs::exists(status_file()));

  std::promise<long> status;
  auto s = status.get_future();
  center->getAuthorizationStatus([&](long v) { status.set_value(v); });
  ASSERT_EQ(s.wait_for(kDeadline), std::future_status::ready);
  EXPECT_EQ(s.get(), platform::kAuthorizationNotDetermined);
}

TEST_F(NoDaemon, ADecidedPermissionIsAnsweredAsStored) {
  const std::tuple<const char*, long, bool> cases[] = {
      {"denied", platform::kAuthorizationDenied, false},
      {"granted", platform::kAuthorizationAuthorized, true},
  };
  for (auto [word, status, granted] : cases) {
    store(word);
    // A new center for each word, so nothing an earlier one may have kept in memory can answer for
    // the file.
    auto center = platform::makeSystemNotificationCenter("in.kelvane.desktop");
    std::promise<long> read;
    auto r = read.get_future();
    center->getAuthorizationStatus([&](long v) { read.set_value(v); });
    ASSERT_EQ(r.wait_for(kDeadline), std::future_status::ready);
    EXPECT_EQ(r.get(), status) << word;

    std::promise<std::pair<bool, std::optional<std::string>>> asked;
    auto a = asked.get_future();
    // For "denied" the expected answer is false with no error, which tells a stored refusal apart
    // from the unreachable daemon in the test above, where false comes with an error.
    center->requestAuthorization(6, [&](bool g, std::optional<std::string> e) { asked.set_value({g, e}); });
    ASSERT_EQ(a.wait_for(kDeadline), std::future_status::ready);
    auto answer = a.get();
    EXPECT_EQ(answer.first, granted) << word;
    EXPECT_FALSE(answer.second.has_value()) << "a decided state needs no daemon";
  }
}

}  // namespace
