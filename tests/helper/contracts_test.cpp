// The helper decodes the contract files exactly as the desktop program writes them.
#include <gtest/gtest.h>

#include "contracts/golden.h"
#include "helper/records.h"

namespace {

using namespace helper;

// The decode error of a document, or an empty text when it decodes.
template <typename Record>
std::string decodeError(const std::string& text) {
  // The prefix makes a refusal differ from success even if the error text is empty, because
  // success is reported as the empty string.
  auto r = decodeDocument<Record>(text);
  return r ? std::string() : "refused: " + r.error();
}

// Every example of a file the helper reads decodes; a new example added to the folder is picked up.
TEST(Contracts, EveryExampleOfAFileTheHelperReadsDecodes) {
  int seen = 0;
  for (const auto& entry : std::filesystem::directory_iterator(contracts::golden_path(""))) {
    const std::string name = entry.path().filename().string();
    if (entry.path().extension() != ".json") continue;
    const std::string text = contracts::read_golden(name);
    std::string error;
    // The prefix ends at the dot, so HardLocks.json and HardLocks.released-all.json both go to the
    // same record type. A file matching none of the prefixes is skipped before it is counted.
    if (name.starts_with("BlockConfig."))
      error = decodeError<BlockConfig>(text);
    else if (name.starts_with("HardLocks."))
      error = decodeError<SealFile>(text);
    else if (name.starts_with("Schedules."))
      error = decodeError<ScheduleFile>(text);
    else if (name.starts_with("StudyRoom."))
      error = decodeError<StudyRoomFile>(text);
    else
      continue;
    ++seen;
    EXPECT_EQ(error, "") << name;
  }
  // An empty folder would run no check at all, so the count is what makes the test fail in that
  // case.
  EXPECT_GT(seen, 0) << "no contract files found";
}

TEST(Contracts, OwnerProjectionDecodesWithEveryField) {
  auto config = decodeDocument<BlockConfig>(contracts::read_golden("BlockConfig.owners.json"));
  // The fatal form is needed because the next lines dereference the result; it also prints the
  // decoder's own message.
  ASSERT_TRUE(config) << config.error();
  EXPECT_EQ(config->protocolVersion, 2);
  EXPECT_EQ(config->epoch, "4242-1800000000000");
  EXPECT_EQ(config->generation, 1u);
  ASSERT_TRUE(config->owners);
  ASSERT_EQ(config->owners->size(), 2u);
  const auto& hard = (*config->owners)[0];
  const auto& onBreak = (*config->owners)[1];
  EXPECT_EQ(hard.instanceId, "manual-1");
  EXPECT_TRUE(hard.hard);
  EXPECT_FALSE(hard.resumeAtMs.has_value());
  EXPECT_EQ(hard.apps, (StringList{"com.example.Chat", "com.example.Game"}));
  // A quote, a backslash, a non-ASCII letter and a tab in one value, so each must come back from
  // its JSON form unchanged.
  EXPECT_EQ(onBreak.kind, "run \"deep work\" \\ caf\u00e9\t");
  EXPECT_EQ(onBreak.mode, "allowlist");
  // The half millisecond would be lost if the time passed through an integer. A double holds this
  // value exactly, so plain equality is enough.
  EXPECT_EQ(onBreak.endsAtMs, 1800002700000.5);
  EXPECT_EQ(onBreak.resumeAtMs, 1800000300000.0);

  auto single = decodeDocument<BlockConfig>(contracts::read_golden("BlockConfig.single-owner.json"));
  ASSERT_TRUE(single) << single.error();
  // One expression covers all four fields: a single one being present makes it true and fails the
  // check.
  EXPECT_FALSE(single->protocolVersion || single->owners || single->epoch || single->generation);
  EXPECT_EQ(single->endsAtMs, 1500.0);
}

TEST(Contracts, HardLocksAndSchedulesDecodeWithTheirReleaseState) {
  auto seals = decodeDocument<SealFile>(contracts::read_golden("HardLocks.json"));
  ASSERT_TRUE(seals) << seals.error();
  ASSERT_EQ(seals->locks.size(), 2u);
  EXPECT_EQ(seals->locks[0].suspendUntilMs, 1800001500000.0);
  EXPECT_EQ(seals->locks[1].label, "Writing \"sprint\"");
  ASSERT_TRUE(seals->released);
  // Released ids are checked by membership, while releasedAllBeforeMs is a separate time that
  // stays 0 here and is set in the released-all example below.
  EXPECT_EQ(seals->released->count("schedule-3"), 1u);
  EXPECT_EQ(seals->releasedAllBeforeMs, 0.0);

  auto all = decodeDocument<SealFile>(contracts::read_golden("HardLocks.released-all.json"));
  ASSERT_TRUE(all) << all.error();
  EXPECT_EQ(all->releasedAllBeforeMs, 1800007200000.0);

  auto schedules = decodeDocument<ScheduleFile>(contracts::read_golden("Schedules.windows.json"));
  ASSERT_TRUE(schedules) << schedules.error();
  ASSERT_EQ(schedules->windows.size(), 2u);
  EXPECT_FALSE(schedules->windows[0].hard);
  EXPECT_TRUE(schedules->windows[1].hard);
  // The capital E survives, so decoding does not fold the case of application identifiers.
  EXPECT_EQ(schedules->windows[1].apps, (StringList{"com.Example.Game"}));
}

}  // namespace
