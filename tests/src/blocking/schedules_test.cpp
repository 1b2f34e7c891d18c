/*
 * Exercises the schedule code from cleaning a list of windows to the JSON file it ends up in. The
 * cleaning tests call clean_windows directly with a fixed time and check what is dropped, how the
 * rest is sorted and where the list is cut. The file tests point HOME at a temporary directory and
 * use a manual clock, then compare what set_schedule_windows left on disk, including when it
 * leaves an equal file untouched. The command test adds the decoding of JSON arguments in front of
 * that, and the golden test fixes the exact bytes written.
 */
#include "blocking/schedules.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>

#include "contracts/golden.h"
#include "log_capture.h"
#include "platform/fake/manual_clock.h"
#include "store/log.h"
#include "test_support.h"

namespace fs = std::filesystem;

namespace {

using schedules::ScheduleWindow;

// Times are milliseconds held in a double, which represents whole numbers of this size exactly.
// The JSON literals below contain times derived from this value, such as 1800000001000 for kNow +
// 1000, and the golden files hold it as their write time, so they have to change together with it.
constexpr double kNow = 1'800'000'000'000;

// The default has one app and no domains, which is enough to get past the check for something to
// block.
ScheduleWindow window(std::string occ, double start, double end, std::vector<std::string> apps = {"com.example.Chat"},
                      std::vector<std::string> domains = {}) {
  return ScheduleWindow{.occId = std::move(occ),
                        .label = "Deep work",
                        .startsAtMs = start,
                        .endsAtMs = end,
                        .apps = std::move(apps),
                        .domains = std::move(domains),
                        .hard = false};
}

// Binary mode keeps the bytes as they are, which the comparisons with whole file texts rely on. A
// file that cannot be opened gives an empty string.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(ScheduleCleaning, FilterBoundaries) {
  struct Case {
    const char* name;
    ScheduleWindow w;
    bool kept;
  };
  // Both upper limits are inclusive: a length of 25 hours is 90,000,000 ms and a start 8 days
  // ahead is 691,200,000 ms, and one more millisecond drops the window. The end must lie strictly
  // after now. The program's own apps are removed regardless of letter case before the check for
  // something to block, so a window holding just those is dropped unless it also has a domain.
  const Case cases[] = {
      {"exactly 25 hours", window("a", kNow, kNow + 90'000'000), true},
      {"25 hours and 1 ms", window("a", kNow, kNow + 90'000'001), false},
      {"zero length", window("a", kNow + 10, kNow + 10), false},
      {"negative length", window("a", kNow + 10, kNow + 5), false},
      {"ends now", window("a", kNow - 1000, kNow), false},
      {"ends 1 ms from now", window("a", kNow - 1000, kNow + 1), true},
      {"starts at the 8-day horizon", window("a", kNow + 691'200'000, kNow + 691'200'001), true},
      {"starts 1 ms past the horizon", window("a", kNow + 691'200'001, kNow + 691'200'002), false},
      {"empty occId", window("", kNow, kNow + 1000), false},
      {"nothing to block", window("a", kNow, kNow + 1000, {}, {}), false},
      {"only own apps", window("a", kNow, kNow + 1000, {"in.kelvane.desktop", "IN.Kelvane.Desktop.Helper"}), false},
      {"own apps and a domain", window("a", kNow, kNow + 1000, {"In.Kelvane.Desktop"}, {"example.com"}), true},
      {"only a domain", window("a", kNow, kNow + 1000, {}, {"example.com"}), true},
      {"NaN start", window("a", std::numeric_limits<double>::quiet_NaN(), kNow + 1000), false},
  };
  for (const auto& c : cases) {
    // One window goes in per call, so the size of the result says directly whether it was kept.
    auto kept = schedules::clean_windows({c.w}, kNow);
    EXPECT_EQ(kept.size(), c.kept ? 1u : 0u) << c.name;
  }
}

TEST(ScheduleCleaning, AppsKeepTheirCaseOrderAndRepeats) {
  auto kept = schedules::clean_windows(
      {window("a", kNow, kNow + 1000, {"com.Example.Chat", "in.kelvane.desktop.app", "com.Example.Chat", "in.kelvane.desktopx"},
              {"News.Example.com"})},
      kNow);
  ASSERT_EQ(kept.size(), 1u);
  // The own-app rule matches the identifier itself or the identifier followed by a dot.
  // "in.kelvane.desktop.app" is therefore removed, while "in.kelvane.desktopx" merely shares the
  // leading letters and stays.
  EXPECT_EQ(kept[0].apps, (std::vector<std::string>{"com.Example.Chat", "com.Example.Chat", "in.kelvane.desktopx"}));
  EXPECT_EQ(kept[0].domains, std::vector<std::string>{"News.Example.com"});
  auto none_left = schedules::clean_windows({window("a", kNow, kNow + 1000, {"in.kelvane.desktop"}, {"x.org"})}, kNow);
  ASSERT_EQ(none_left.size(), 1u);
  // The domain alone keeps the window alive after its app list has been emptied.
  EXPECT_TRUE(none_left[0].apps.empty());
}

TEST(ScheduleCleaning, StableOrderByStart) {
  // now = 0 so that windows can start at negative zero and zero and still be current.
  auto kept = schedules::clean_windows({window("late", 500, 900), window("plus-zero-1", 0.0, 100),
                                        window("dup", 200, 300), window("minus-zero", -0.0, 100),
                                        window("plus-zero-2", 0.0, 50), window("dup", 200, 400), window("early", -50, 100)},
                                       0);
  // The end time is added to the id because two windows share the id "dup" and start together;
  // both stay, in the order sent. Negative zero sorts ahead of zero although it was sent after
  // "plus-zero-1", which a plain less-than comparison would not do, since it treats the two as
  // equal.
  std::vector<std::string> order;
  for (const auto& w : kept) order.push_back(w.occId + "@" + std::to_string(static_cast<int>(w.endsAtMs)));
  EXPECT_EQ(order, (std::vector<std::string>{"early@100", "minus-zero@100", "plus-zero-1@100", "plus-zero-2@50",
                                             "dup@300", "dup@400", "late@900"}));
}

TEST(ScheduleCleaning, EqualStartsKeepInputOrderInALongList) {
  std::vector<ScheduleWindow> sent;
  // The list is long because an unstable sort can happen to preserve the order of a short one. The
  // "other" windows alternate between starts at +1000 and +9000, on either side of the shared
  // +5000, so the equal ones have to be moved past them: 30 come before and 30 after.
  for (int i = 0; i < 60; ++i) {
    sent.push_back(window("same-" + std::to_string(i), kNow + 5000, kNow + 6000));
    sent.push_back(window("other-" + std::to_string(i), kNow + (i % 2 == 0 ? 1000 : 9000), kNow + 10000));
  }
  auto kept = schedules::clean_windows(sent, kNow);
  std::vector<std::string> same;
  for (const auto& w : kept)
    if (w.occId.starts_with("same-")) same.push_back(w.occId);
  ASSERT_EQ(same.size(), 60u);
  for (int i = 0; i < 60; ++i) EXPECT_EQ(same[static_cast<std::size_t>(i)], "same-" + std::to_string(i));
  EXPECT_EQ(kept[29].occId, "other-58") << "the 30 earliest come first, in input order";
  EXPECT_EQ(kept[30].occId, "same-0");
}

TEST(ScheduleCleaning, KeepsTheEarliest500) {
  std::vector<ScheduleWindow> many;
  // Sent latest first, so sorting has to happen before the cut. Cutting the list as sent would
  // keep occ-599 down to occ-100 in place of occ-0 to occ-499.
  for (int i = 599; i >= 0; --i) many.push_back(window("occ-" + std::to_string(i), kNow + i * 1000.0, kNow + i * 1000.0 + 500));
  auto kept = schedules::clean_windows(many, kNow);
  ASSERT_EQ(kept.size(), 500u);
  for (std::size_t i = 0; i < kept.size(); ++i) ASSERT_EQ(kept[i].occId, "occ-" + std::to_string(i));
}

using testsupport::LogCapture;

// Members are initialised in the order declared, and both env_ and file_ are built from home_, so
// home_ must stay first.
class ScheduleFileTest : public ::testing::Test {
 protected:
  testsupport::TempDir home_;
  testsupport::ScopedEnv env_{"HOME", home_.path().string()};
  platform::fake::ManualClock clock_{static_cast<std::int64_t>(kNow)};
  fs::path file_ = home_.path() / "Library/Application Support/in.kelvane.desktop/Schedules.json";

  // Places arbitrary text where the schedule file belongs, bypassing the code under test. The
  // directories are created first because an output stream does not create them.
  bool put_file(const std::string& text) {
    fs::create_directories(file_.parent_path());
    std::ofstream out(file_, std::ios::binary | std::ios::trunc);
    out << text;
    return out.good();
  }
  schedules::WindowFile on_disk() { return schedules::parse_file(slurp(file_)).value(); }
};

TEST_F(ScheduleFileTest, WritesTheCleanedListAndSkipsAnUnchangedOne) {
  LogCapture log;
  // Out of order on purpose, with one window already over and one whose only app is the program's
  // own, so the first write shows the cleaned list and not the one sent.
  const std::vector<ScheduleWindow> sent = {window("b", kNow + 5000, kNow + 9000), window("gone", kNow - 9000, kNow - 1),
                                            window("a", kNow + 1000, kNow + 2000, {"in.kelvane.desktop"}, {"x.org"})};
  ASSERT_TRUE(schedules::set_schedule_windows(sent, clock_).has_value());
  auto first = on_disk();
  EXPECT_EQ(first.version, 1u);
  EXPECT_EQ(first.updatedAtMs, kNow);
  ASSERT_EQ(first.windows.size(), 2u);
  EXPECT_EQ(first.windows[0].occId, "a");
  EXPECT_TRUE(first.windows[0].apps.empty());
  EXPECT_EQ(first.windows[1].occId, "b");

  // Setting the modification time three hours back makes a rewrite visible even if the file system
  // records times coarsely.
  const auto old_time = fs::file_time_type::clock::now() - std::chrono::hours(3);
  fs::last_write_time(file_, old_time);
  // The inode number also reveals a file that was replaced by a new one under the same name.
  struct stat before{};
  ASSERT_EQ(::stat(file_.c_str(), &before), 0);
  // Moves the clock but ends neither remaining window, so the cleaned list is the same. A rewrite
  // would store kNow + 700 as its time.
  clock_.advanceMs(700);
  ASSERT_TRUE(schedules::set_schedule_windows(sent, clock_).has_value());
  struct stat after{};
  ASSERT_EQ(::stat(file_.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(fs::last_write_time(file_), old_time);
  EXPECT_EQ(on_disk().updatedAtMs, kNow) << "the write time is that of the write";
  EXPECT_EQ(log.count("[kelvane_lib::schedules][INFO] set_schedule_windows: 2 window(s)"), 1u)
      << "the skipped write is not logged";

  // Once window "a" has ended the same list cleans differently and is written again.
  clock_.setWallMs(static_cast<std::int64_t>(kNow) + 2000);
  ASSERT_TRUE(schedules::set_schedule_windows(sent, clock_).has_value());
  auto later = on_disk();
  EXPECT_EQ(later.updatedAtMs, kNow + 2000);
  // Window "a" ends at exactly kNow + 2000, the current time, and that already counts as ended.
  ASSERT_EQ(later.windows.size(), 1u);
  EXPECT_EQ(later.windows[0].occId, "b");

  // An empty list is written, never removed.
  ASSERT_TRUE(schedules::set_schedule_windows({}, clock_).has_value());
  EXPECT_TRUE(on_disk().windows.empty());
  EXPECT_NE(slurp(file_).find("\"windows\": []"), std::string::npos);
  EXPECT_EQ(log.count("set_schedule_windows: 0 window(s)"), 1u);
}

TEST_F(ScheduleFileTest, FileThatDoesNotHoldTheSameWindowsIsRewritten) {
  const std::vector<ScheduleWindow> sent = {window("a", kNow + 1000, kNow + 2000)};
  // Spells out the window in sent field by field, so that it decodes to an equal value.
  const std::string window_a =
      R"({"occId":"a","label":"Deep work","startsAtMs":1800000001000,"endsAtMs":1800000002000,"apps":["com.example.Chat"],"domains":[],"hard":false})";
  const std::string window_a_no_hard =
      R"({"occId":"a","label":"Deep work","startsAtMs":1800000001000,"endsAtMs":1800000002000,"apps":["com.example.Chat"],"domains":[]})";
  // All the well-formed texts carry an updatedAtMs of 5, so finding 5 afterwards means the file
  // was left alone. The first differs from the program's own output just in spacing and is kept,
  // which shows that decoded windows are compared and not bytes. Another version, a missing field,
  // a repeated key or broken JSON each force a rewrite, even with the same window inside.
  const std::pair<const char*, std::string> old_files[] = {
      {"equal windows, written compactly", R"({"version":1,"updatedAtMs":5,"windows":[)" + window_a + "]}"},
      {"version 2", R"({"version":2,"updatedAtMs":5,"windows":[)" + window_a + "]}"},
      {"a window without hard", R"({"version":1,"updatedAtMs":5,"windows":[)" + window_a_no_hard + "]}"},
      {"a key twice", R"({"version":1,"version":1,"updatedAtMs":5,"windows":[)" + window_a + "]}"},
      {"not JSON", "{"},
  };
  for (const auto& [name, old] : old_files) {
    ASSERT_TRUE(put_file(old)) << name;
    ASSERT_TRUE(schedules::set_schedule_windows(sent, clock_).has_value()) << name;
    // The name is a character pointer, and comparing it directly with the literal would compare
    // addresses instead of text.
    const bool kept = std::string_view(name) == "equal windows, written compactly";
    EXPECT_EQ(slurp(file_) == old, kept) << name;
    auto now_on_disk = on_disk();
    EXPECT_EQ(now_on_disk.windows, schedules::clean_windows(sent, kNow)) << name;
    EXPECT_EQ(now_on_disk.updatedAtMs, kept ? 5 : kNow) << name;
  }
}

TEST_F(ScheduleFileTest, FailedWriteRemovesAndRetriesOnce) {
  const std::vector<ScheduleWindow> sent = {window("a", kNow + 1000, kNow + 2000)};
  // A directory now stands at the path of the file, so the first write fails. Being empty, it can
  // be removed, and the second attempt succeeds.
  fs::create_directories(file_);
  ASSERT_TRUE(schedules::set_schedule_windows(sent, clock_).has_value());
  EXPECT_EQ(on_disk().windows.size(), 1u);

  fs::remove(file_);
  // With something inside, the directory withstands the removal, so the retry fails as well and
  // the error reaches the caller.
  fs::create_directories(file_ / "inner");
  auto failed = schedules::set_schedule_windows(sent, clock_);
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().starts_with("cannot write windows: ")) << failed.error();
}

TEST_F(ScheduleFileTest, NoSupportDirectory) {
  // Unsets HOME on top of the value set by the fixture. Even an empty list needs the path, so the
  // call has to fail.
  testsupport::ScopedEnv no_home("HOME", std::nullopt);
  auto r = schedules::set_schedule_windows({}, clock_);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "HOME is not set");
}

TEST_F(ScheduleFileTest, CommandDecodesItsArguments) {
  // Holds two things the decoder must accept: an end in exponent notation, which equals
  // 1800000002000, and an unknown key, which is ignored.
  const std::string good =
      R"({"occId":"a","label":"L","startsAtMs":1800000001000,"endsAtMs":1.800000002e12,"apps":[],"domains":["x.org"],"hard":true,"extra":1})";
  // These texts are all valid JSON, so the failure comes from decoding the arguments. In the last
  // one a good window precedes the bad element, and still nothing may be written.
  const std::pair<const char*, std::string> bad[] = {
      {"arguments not an object", "[]"},
      {"windows missing", R"({"window":[]})"},
      {"windows null", R"({"windows":null})"},
      {"windows an object", R"({"windows":{}})"},
      {"window without hard", R"({"windows":[{"occId":"a","label":"L","startsAtMs":1,"endsAtMs":2,"apps":[],"domains":[]}]})"},
      {"start as text", R"({"windows":[{"occId":"a","label":"L","startsAtMs":"1","endsAtMs":2,"apps":[],"domains":[],"hard":true}]})"},
      {"one bad element among good ones", R"({"windows":[)" + good + R"(,{"occId":5}]})"},
  };
  for (const auto& [name, text] : bad) {
    auto r = schedules::set_schedule_windows_command(json::parse_strict(text).value(), clock_);
    ASSERT_FALSE(r.has_value()) << name;
    EXPECT_TRUE(r.error().starts_with("invalid args `windows` for command `set_schedule_windows`: ")) << r.error();
    // Holds just as long as no earlier call has written the file, so the successful command has to
    // come after this loop.
    EXPECT_FALSE(fs::exists(file_)) << name;
  }
  auto ok = schedules::set_schedule_windows_command(json::parse_strict(R"({"windows":[)" + good + "]}").value(), clock_);
  ASSERT_TRUE(ok.has_value()) << ok.error();
  EXPECT_TRUE(ok->is_null());
  auto written = on_disk();
  ASSERT_EQ(written.windows.size(), 1u);
  EXPECT_EQ(written.windows[0].endsAtMs, 1800000002000.0);
  EXPECT_TRUE(written.windows[0].hard);
}

TEST_F(ScheduleFileTest, GoldenFiles) {
  // Sent in reverse order of start. The last window ended 82,800,000 ms before now and is dropped,
  // and the first loses its own-app entry. The quotes and the two-byte character in its label
  // cover text escaping, and the end with .5 covers a fractional time.
  const std::vector<ScheduleWindow> week = {
      {.occId = "sched-9:2027-01-16",
       .label = "Weekend \"reading\" caf\xC3\xA9",
       .startsAtMs = kNow + 86'400'000,
       .endsAtMs = kNow + 86'400'000 + 5'400'000,
       .apps = {"com.Example.Game", "IN.KELVANE.DESKTOP"},
       .domains = {"video.example"},
       .hard = true},
      {.occId = "sched-3:2027-01-15",
       .label = "Morning",
       .startsAtMs = kNow - 600'000,
       .endsAtMs = kNow + 3'000'000.5,
       .apps = {"com.example.Chat"},
       .domains = {},
       .hard = false},
      {.occId = "sched-3:2027-01-14",
       .label = "Morning",
       .startsAtMs = kNow - 86'400'000,
       .endsAtMs = kNow - 86'400'000 + 3'600'000,
       .apps = {"com.example.Chat"},
       .domains = {},
       .hard = false},
  };
  const std::pair<const char*, std::vector<ScheduleWindow>> cases[] = {
      {"Schedules.windows.json", week},
      {"Schedules.empty.json", {}},
  };
  for (const auto& [name, windows] : cases) {
    SCOPED_TRACE(name);
    // Without this, a file left from an earlier case could lead to a skipped write instead of a
    // fresh one.
    fs::remove(file_);
    ASSERT_TRUE(schedules::set_schedule_windows(windows, clock_).has_value());
    contracts::expect_golden(name, slurp(file_));
    // Decodes the stored golden text and not the file just written, so the reader is checked
    // against the fixed format independently of the writer.
    auto decoded = schedules::parse_file(contracts::read_golden(name));
    ASSERT_TRUE(decoded.has_value()) << decoded.error();
    EXPECT_EQ(decoded->updatedAtMs, kNow);
    EXPECT_EQ(decoded->windows, schedules::clean_windows(windows, kNow));
  }
}

}  // namespace
