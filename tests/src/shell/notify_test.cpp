/*
 * Drives the notifier against a fake notification center, a fake bundle and a hand-set clock, so
 * each test decides whether the system answers, what it says and when. Rig joins these parts with
 * waits of zero, and the test keeps its own pointer to the center to script answers and read back
 * what arrived. Permission reads and requests block for a result, while posts return before the
 * verdict, which only a submitted reply receives. Further tests cover clicks through the delegate,
 * cleaning of participant names, a process without an identity, and the command functions that run
 * permission calls on another thread.
 */
#include "shell/notify.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <stdexcept>
#include <thread>

#include "platform/fake/fake_bundles.h"
#include "platform/fake/fake_notification_center.h"
#include "platform/fake/manual_clock.h"
#include "shell/participant.h"
#include "store/log.h"
#include "test_support.h"

namespace fs = std::filesystem;
using platform::fake::FakeNotificationCenter;

namespace {

// The identity is the CFBundleIdentifier key; without it the notifier treats the process as having
// no app bundle.
std::shared_ptr<platform::fake::FakeMainBundle> bundle_with_identity(bool identity) {
  auto bundle = std::make_shared<platform::fake::FakeMainBundle>();
  if (identity) bundle->info = json::Value{{"CFBundleIdentifier", "in.kelvane.desktop"}};
  return bundle;
}

// Waits of zero: an answer the fake gives at once is there; a held one has timed out.
constexpr notify::Notifier::Waits kNoWait{std::chrono::milliseconds(0), std::chrono::milliseconds(0)};

// Members are built in the order they are declared, whatever the initializer list says, so the
// clock and the center must stay above the notifier that is constructed from them.
struct Rig {
  explicit Rig(bool identity = true)
      : center(std::make_shared<FakeNotificationCenter>()),
        notifier(bundle_with_identity(identity), center, clock, kNoWait) {}
  platform::fake::ManualClock clock;
  std::shared_ptr<FakeNotificationCenter> center;
  notify::Notifier notifier;
};

// The other tests here pass zero waits, so the defaults are checked on their own.
TEST(Notify, WaitsAreFiveSecondsForTheStatusAndAMinuteForTheRequest) {
  EXPECT_EQ(notify::Notifier::Waits{}.status, std::chrono::seconds(5));
  EXPECT_EQ(notify::Notifier::Waits{}.request, std::chrono::seconds(60));
}

TEST(Notify, PermissionStatusMapping) {
  // Values outside the known range, such as 5 and -1, must read as undetermined, not as a grant or
  // an error.
  const std::pair<long, const char*> cases[] = {
      {0, "undetermined"}, {1, "denied"}, {2, "granted"}, {3, "granted"},
      {4, "granted"},      {5, "undetermined"}, {-1, "undetermined"},
  };
  for (auto [status, word] : cases) {
    Rig rig;
    rig.center->status = status;
    EXPECT_EQ(rig.notifier.permission_status_blocking(), word) << status;
  }
}

TEST(Notify, UnansweredStatusIsUndeterminedAndALateAnswerIsHarmless) {
  Rig rig;
  // With no status set the fake holds the handler, and the zero wait runs out at once.
  rig.center->status.reset();
  EXPECT_EQ(rig.notifier.permission_status_blocking(), "undetermined");
  // The handler now runs after the call that passed it has returned, so it must not depend on that
  // call's locals. The read that follows shows the late answer does not disturb a new one.
  rig.center->answerHeldStatus(platform::kAuthorizationAuthorized);
  rig.center->status = platform::kAuthorizationAuthorized;
  EXPECT_EQ(rig.notifier.permission_status_blocking(), "granted");
}

TEST(Notify, PermissionRequestOutcomes) {
  using Answer = FakeNotificationCenter::AuthorizationAnswer;
  struct Case {
    // Empty means the fake leaves the request unanswered, which ends as "undetermined" and not as
    // an error.
    std::optional<Answer> answer;
    std::expected<std::string, std::string> want;
  };
  const Case cases[] = {
      {Answer{true, std::nullopt}, "granted"},
      {Answer{false, std::nullopt}, "denied"},
      {Answer{false, "the daemon said no"}, std::unexpected("the daemon said no")},
      {Answer{true, "an error wins over the flag"}, std::unexpected("an error wins over the flag")},
      {std::nullopt, "undetermined"},
  };
  for (const auto& c : cases) {
    Rig rig;
    rig.center->authorization = c.answer;
    EXPECT_EQ(rig.notifier.request_permission_blocking(), c.want);
    EXPECT_EQ(rig.center->requestOptions(), std::vector<unsigned>{6}) << "alert and sound, no badge";
  }
}

TEST(Notify, PostUsesAFreshTimeIdentifierAndDoesNotWait) {
  Rig rig;
  // None of the adds is answered until the last line, so a post that waited for its verdict could
  // not return normally here.
  rig.center->holdAdds = true;
  rig.clock.setWallNs(0x17f3a2b4c5d6e7f8);
  ASSERT_TRUE(rig.notifier.post("Update ready", "Restart to finish.").has_value());
  rig.clock.setWallNs(0x17f3a2b4c5d6e7f9);
  ASSERT_TRUE(rig.notifier.post("t", "b").has_value());
  // A clock before the epoch counts as zero: -5 gives "kelvane-0", while other times appear in
  // lowercase hex, so one nanosecond more turns the final 8 into a 9.
  rig.clock.setWallNs(-5);
  ASSERT_TRUE(rig.notifier.post("t", "b").has_value());

  auto added = rig.center->added();
  ASSERT_EQ(added.size(), 3u);
  EXPECT_EQ(added[0].identifier, "kelvane-17f3a2b4c5d6e7f8");
  EXPECT_EQ(added[1].identifier, "kelvane-17f3a2b4c5d6e7f9");
  EXPECT_EQ(added[2].identifier, "kelvane-0");
  EXPECT_EQ(added[0].title, "Update ready");
  EXPECT_EQ(added[0].body, "Restart to finish.");
  EXPECT_TRUE(added[0].defaultSound);
  rig.center->answerHeldAdds(std::nullopt);
}

TEST(Notify, RefusalReachesOnlyASubmitterWithAReply) {
  Rig rig;
  rig.center->holdAdds = true;
  ASSERT_TRUE(rig.notifier.post("t", "b").has_value()) << "post answers before the system decides";

  notify::Reply reply;
  // The future has to be taken before the reply is moved into submit.
  auto verdict = reply.get_future();
  ASSERT_TRUE(rig.notifier.submit("t", "b", "invite-1", std::move(reply)).has_value());
  EXPECT_EQ(verdict.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  // This answers both held adds, the post's and the submission's; only the latter has a reply to
  // carry the refusal.
  rig.center->answerHeldAdds("Notifications are not allowed for this application");
  ASSERT_EQ(verdict.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_EQ(verdict.get(), notify::Outcome(std::unexpected("Notifications are not allowed for this application")));

  notify::Reply accepted;
  auto ok = accepted.get_future();
  rig.center->holdAdds = false;
  ASSERT_TRUE(rig.notifier.submit("t", "b", "invite-2", std::move(accepted)).has_value());
  EXPECT_TRUE(ok.get().has_value());
}

// Logs to a temporary directory so that warnings can be counted. The log is shut down in TearDown,
// before the directory member is destroyed.
class NoIdentity : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(klog::init({.dir = dir.path(), .console = false}).has_value()); }
  void TearDown() override { klog::shutdown(); }
  // Flushes first, so that lines still buffered are counted, and compares only the end of each
  // line, leaving whatever prefix the logger writes out of the match.
  int warnings() {
    klog::flush();
    std::ifstream in(dir.path() / std::string(klog::kAppFileName));
    int n = 0;
    for (std::string line; std::getline(in, line);) {
      n += line.ends_with(
          "[kelvane_lib::notify][WARN] no app bundle identity — notifications are off for this run (dev binary?)");
    }
    return n;
  }
  testsupport::TempDir dir;
};

TEST_F(NoIdentity, EveryOperationDegradesAndWarns) {
  Rig rig(/*identity=*/false);
  // A read that reached the center would give "denied", so "undetermined" below shows it was not
  // asked.
  rig.center->status = platform::kAuthorizationDenied;

  EXPECT_EQ(rig.notifier.permission_status_blocking(), "undetermined");
  EXPECT_EQ(rig.notifier.request_permission_blocking(), "undetermined");
  EXPECT_EQ(rig.notifier.post("t", "b"),
            notify::Outcome(std::unexpected("notifications unavailable: this process has no app bundle identity")));
  notify::Reply reply;
  auto verdict = reply.get_future();
  EXPECT_FALSE(rig.notifier.submit("t", "b", "id", std::move(reply)).has_value());
  // The promise was destroyed without a value, so get() throws instead of blocking; a caller
  // waiting on the reply is released.
  EXPECT_THROW(verdict.get(), std::future_error) << "the reply channel is dropped unsent";
  rig.notifier.install_delegate();

  EXPECT_EQ(rig.center->statusCalls(), 0);
  EXPECT_TRUE(rig.center->added().empty());
  EXPECT_EQ(rig.center->currentDelegate(), nullptr);
  // One each for the status read, the request, the post, the submission and the delegate
  // installation.
  EXPECT_EQ(warnings(), 5);
}

TEST(Notify, DelegatePresentsBannerAndSoundAndClicksReachTheFirstCallback) {
  Rig rig;
  EXPECT_FALSE(rig.center->presentInFront("x").has_value()) << "no delegate before install";
  std::atomic<int> first{0};
  std::atomic<int> second{0};
  rig.notifier.set_on_click([&] { ++first; });
  // A later callback does not replace the one already stored, so only the first counter moves.
  rig.notifier.set_on_click([&] { ++second; });
  rig.notifier.install_delegate();
  auto delegate = rig.center->currentDelegate();
  rig.notifier.install_delegate();
  EXPECT_EQ(rig.center->currentDelegate(), delegate) << "installed once";

  EXPECT_EQ(rig.center->presentInFront("x"), 18u);
  // The callback runs within click() on this thread, so after the join the counters can be read
  // without a further wait.
  std::thread system_thread([&] { rig.center->click("x"); });
  system_thread.join();
  EXPECT_EQ(first.load(), 1);
  EXPECT_EQ(second.load(), 0);
}

TEST(Notify, ClickBeforeACallbackIsStoredDoesNothing) {
  Rig rig;
  rig.notifier.install_delegate();
  // The click is delivered, since a delegate is there, but it is not kept for later: the count
  // ends at 1, not 2.
  EXPECT_TRUE(rig.center->click("x"));
  int clicks = 0;
  rig.notifier.set_on_click([&] { ++clicks; });
  rig.center->click("x");
  EXPECT_EQ(clicks, 1);
}

// A name with nothing left after cleaning, whether empty or made of control characters, becomes
// "Someone in your room". Otherwise the cleaned name is used: blanks around "Bo" and the direction
// override after it are dropped.
TEST(Notify, StudyRoomNotice) {
  const std::tuple<const char*, bool, const char*> cases[] = {
      {"Ana", false, "Ana was blocked from opening an app."},
      {"Ana", true, "Ana was blocked from opening a website."},
      {"", true, "Someone in your room was blocked from opening a website."},
      {"\x01\x1b\x7f", false, "Someone in your room was blocked from opening an app."},
      {"  Bo\xe2\x80\xae  ", true, "Bo was blocked from opening a website."},
  };
  for (auto [name, website, body] : cases) {
    Rig rig;
    rig.notifier.study_room(name, website);
    auto added = rig.center->added();
    ASSERT_EQ(added.size(), 1u);
    EXPECT_EQ(added[0].title, "Study room");
    EXPECT_EQ(added[0].body, body) << name;
  }
}

// The cut to 40 characters comes before trimming: 38 blanks and "Maria" are cut to 38 blanks and
// "Ma", and then the blanks go. When adding cases, note that a \x escape swallows any hex digits
// that follow it, so a letter from a to f cannot directly follow one.
TEST(Notify, SafeParticipantNames) {
  const std::string fifty(50, 'n');
  const std::pair<std::string, std::string> cases[] = {
      {"Ana\xe2\x80\xae", "Ana"},                       // a right-to-left override at the end
      {fifty, std::string(40, 'n')},                    // 40 characters kept
      {std::string(38, ' ') + "Maria", "Ma"},           // the limit counts leading blanks
      {"\x01\x02\xc2\x85\xc2\x9f", ""},                 // only controls
      {"\xe2\x80\x8eL\xe2\x81\xa6i\xe2\x81\xa9", "Li"}, // bidirectional marks
      {"\xc3\xa9l\xc3\xa8ve\xe3\x80\x80", "\xc3\xa9l\xc3\xa8ve"},  // ideographic space trimmed
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(notify::safe_study_participant(in), want) << in;
  // size() counts bytes, which equals characters here because all that is kept is ASCII.
  EXPECT_EQ(notify::safe_study_participant(std::string(45, 'x') + "\xe2\x80\xae").size(), 40u);
}

// Passes everything to a fake and notes the thread each permission call came from.
class ThreadNotingCenter final : public platform::NotificationCenter {
 public:
  explicit ThreadNotingCenter(std::shared_ptr<FakeNotificationCenter> inner) : inner_(std::move(inner)) {}
  void getAuthorizationStatus(StatusHandler done) override {
    threads.push_back(std::this_thread::get_id());
    inner_->getAuthorizationStatus(std::move(done));
  }
  void requestAuthorization(unsigned options, AuthorizationHandler done) override {
    threads.push_back(std::this_thread::get_id());
    inner_->requestAuthorization(options, std::move(done));
  }
  void add(platform::NotificationRequest r, AddHandler done) override { inner_->add(std::move(r), std::move(done)); }
  void setDelegate(std::shared_ptr<platform::NotificationDelegate> d) override { inner_->setDelegate(std::move(d)); }
  // Has no lock: the test makes its calls one after the other and reads this only once both have
  // returned.
  std::vector<std::thread::id> threads;

 private:
  std::shared_ptr<FakeNotificationCenter> inner_;
};

TEST(NotifyCommands, PermissionCallsRunOnTheBlockingPool) {
  platform::fake::ManualClock clock;
  auto fake = std::make_shared<FakeNotificationCenter>();
  auto noting = std::make_shared<ThreadNotingCenter>(fake);
  notify::Notifier n(bundle_with_identity(true), noting, clock, kNoWait);
  fake->status = platform::kAuthorizationAuthorized;
  fake->authorization = FakeNotificationCenter::AuthorizationAnswer{false, std::nullopt};

  EXPECT_EQ(notify::notification_permission_status(n), "granted");
  EXPECT_EQ(notify::request_notification_permission(n), "denied");
  ASSERT_EQ(noting->threads.size(), 2u);
  // The command blocks its caller for the result, yet the center must be called from some thread
  // other than the caller's.
  for (auto id : noting->threads) EXPECT_NE(id, std::this_thread::get_id());
}

// A center whose calls fail outright stands for a permission task that dies.
class BrokenCenter final : public platform::NotificationCenter {
 public:
  // Throws without calling the handler, so the failure can reach the command only as an exception,
  // not as an answer.
  void getAuthorizationStatus(StatusHandler) override { throw std::runtime_error("status channel broke"); }
  void requestAuthorization(unsigned, AuthorizationHandler) override { throw std::runtime_error("prompt crashed"); }
  void add(platform::NotificationRequest, AddHandler) override {}
  void setDelegate(std::shared_ptr<platform::NotificationDelegate>) override {}
};

// The exception must not escape to the caller: its text becomes the error, after a prefix that
// tells a read from a request.
TEST(NotifyCommands, AFailedPermissionTaskIsReportedWithItsCause) {
  platform::fake::ManualClock clock;
  notify::Notifier n(bundle_with_identity(true), std::make_shared<BrokenCenter>(), clock, kNoWait);
  EXPECT_EQ(notify::notification_permission_status(n), std::unexpected("permission read failed: status channel broke"));
  EXPECT_EQ(notify::request_notification_permission(n), std::unexpected("permission request failed: prompt crashed"));
}

}  // namespace
