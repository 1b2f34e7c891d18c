// The schedule store: which windows of Schedules.json hold at a given moment, the release
// cut-offs, the boot guard and the fail-open reading of a damaged file.
#include "seal_test_support.h"

namespace {

using namespace sealtest;
using helper::ScheduleStore;
using helper::ScheduleWindow;

// Each test writes Schedules.json, calls tick() with a time, the released ids and an enabled flag,
// then reads live(), apps() and domains(), which reflect the latest tick.
class ScheduleStoreTest : public SealStoreFixture {
 protected:
  std::unique_ptr<ScheduleStore> schedules_;
  // The base SetUp has to run first, because the store is built from config_ and the dereferenced
  // env_.
  void SetUp() override {
    SealStoreFixture::SetUp();
    schedules_ = std::make_unique<ScheduleStore>(config_, *env_);
  }
  // Keeps the store's order and any repeated ids, so tests can check both.
  std::vector<std::string> liveIds() const {
    std::vector<std::string> out;
    for (const auto& w : schedules_->live()) out.push_back(w.occId);
    return out;
  }
};

TEST_F(ScheduleStoreTest, WhichWindowsAreLive) {
  const double W = kT0;
  struct Case {
    const char* what;
    ScheduleWindow w;
    std::set<std::string> released;
    bool live;
  };
  // The start is inclusive and the end exclusive. The longest accepted window is 90,001,000 ms,
  // which is 25 h (90,000,000 ms) plus one second; one millisecond more and the window is ignored.
  const Case cases[] = {
      {"starting now", window("w", W, W + kHour), {}, true},
      {"ending now", window("w", W - kHour, W), {}, false},
      {"not started", window("w", W + 1, W + kHour), {}, false},
      {"25 h and a second long", window("w", W - 1, W - 1 + 90'001'000), {}, true},
      {"a millisecond longer", window("w", W - 1, W - 1 + 90'001'001), {}, false},
      {"no length", window("w", W, W), {}, false},
      {"released by id", window("w", W - 10, W + kHour), {"w"}, false},
      {"another id released", window("w", W - 10, W + kHour), {"v"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    put("Schedules.json", scheduleFileText({c.w}));
    schedules_->tick(W, c.released, true);
    EXPECT_EQ(liveIds(), c.live ? std::vector<std::string>{"w"} : std::vector<std::string>{});
    // A window that is not live must add nothing to the blocked apps or domains either.
    EXPECT_EQ(schedules_->apps(), c.live ? std::set<std::string>{"com.example.Game"} : std::set<std::string>{});
    EXPECT_EQ(schedules_->domains(), c.live ? StringList{"game.example"} : StringList{});
  }
}

TEST_F(ScheduleStoreTest, WindowsCountInFileOrderWithCaseKeptForAppsOnly) {
  const double W = kT0;
  put("Schedules.json",
      scheduleFileText({window("b", W - 1, W + kHour, false, {"com.Example.Game"}, {"B.Example"}),
                        window("ended", W - kHour, W - 1), window("a", W - 1, W + kHour, true, {"com.example.game"}, {"a.example"}),
                        window("b", W - 1, W + kHour, false, {"com.Example.Game"}, {"B.Example"})}));
  schedules_->tick(W, {}, true);
  // The ended window is dropped and the repeated "b" is kept, so order and duplicates follow the
  // file.
  EXPECT_EQ(liveIds(), (std::vector<std::string>{"b", "a", "b"}));
  // The set merges the repeated app, but two ids that differ only in case stay separate. Domains
  // are lower-cased and, being a list, keep the repeat.
  EXPECT_EQ(schedules_->apps(), (std::set<std::string>{"com.Example.Game", "com.example.game"}));
  EXPECT_EQ(schedules_->domains(), (StringList{"b.example", "a.example", "b.example"}));
  EXPECT_TRUE(schedules_->live()[1].hard);

  // Each tick starts from nothing.
  fs::remove(at("Schedules.json"));
  schedules_->tick(W, {}, true);
  EXPECT_TRUE(schedules_->live().empty());
  EXPECT_TRUE(schedules_->apps().empty());
  EXPECT_TRUE(schedules_->domains().empty());
  EXPECT_TRUE(fakes_.log.lines().empty()) << "a missing file is not worth a log line";
}

TEST_F(ScheduleStoreTest, WhileDisabledNothingIsLiveAndTheFileIsNotRead) {
  const double W = kT0;
  put("Schedules.json", scheduleFileText({window("w", W - 1, W + kHour)}));
  schedules_->tick(W, {}, true);
  // Confirms that the window was live first, so the empty results after the disabled tick show
  // that state was cleared.
  ASSERT_EQ(liveIds(), std::vector<std::string>{"w"});
  schedules_->tick(W, {}, false);
  EXPECT_TRUE(schedules_->live().empty());
  EXPECT_TRUE(schedules_->apps().empty());
  EXPECT_TRUE(schedules_->domains().empty());
  // An enabled tick would delete this text and log it. The file surviving with an empty log shows
  // that it was never opened.
  put("Schedules.json", "damaged");
  schedules_->tick(W, {}, false);
  EXPECT_TRUE(has("Schedules.json"));
  EXPECT_TRUE(fakes_.log.lines().empty());
}

TEST_F(ScheduleStoreTest, ADamagedFileIsDeletedAndNothingIsEnforced) {
  const double W = kT0;
  // Text that is not JSON and JSON with an incomplete window must end the same way: file deleted,
  // nothing live.
  const std::string damaged[] = {
      "damaged",
      scheduleFileText({window("w", W - 1, W + kHour)}, 2),
      R"({"version":1,"updatedAtMs":1,"windows":[{"occId":"w"}]})",
  };
  for (const auto& text : damaged) {
    SCOPED_TRACE(text);
    // Clearing the log for each text makes the count of exactly one line below apply to that text
    // alone.
    fakes_.log.clear();
    put("Schedules.json", text);
    schedules_->tick(W, {}, true);
    EXPECT_TRUE(schedules_->live().empty());
    EXPECT_FALSE(has("Schedules.json"));
    EXPECT_EQ(logged("schedule file unreadable — deleting it and failing OPEN"), 1u);
  }
}

}  // namespace
