// The BlockConfig.json examples in tests/contracts are the bytes this program writes; the helper's
// decoder tests read the same files.
#include "blocking/blocking.h"

#include <gtest/gtest.h>

#include <fstream>

#include "contracts/golden.h"
#include "platform/fake/manual_clock.h"
#include "test_support.h"

namespace fs = std::filesystem;

namespace {

using blocking::BlockConfig;
using blocking::OwnerProjection;

constexpr std::int64_t kNow = 1'800'000'000'000;

// A manual hard-locked session with the program's own identifiers among its apps, and a preset run
// in allowlist mode on a break, whose kind carries characters that need escaping.
BlockConfig two_owners() {
  BlockConfig c;
  c.protocolVersion = 2;
  c.owners = std::vector<OwnerProjection>{
      {.instanceId = "manual-1",
       .kind = "manual",
       .apps = {"com.example.Chat", "IN.KELVANE.DESKTOP.HELPER", "com.example.Game"},
       .domains = {"news.example.com", "video.example"},
       .mode = "blocklist",
       .hard = true,
       .endsAtMs = kNow + 1'500'000,
       .resumeAtMs = std::nullopt},
      {.instanceId = "run-7",
       .kind = "run \"deep work\" \\ caf\xC3\xA9\t",
       .apps = {},
       .domains = {"docs.example.org"},
       .mode = "allowlist",
       .hard = false,
       .endsAtMs = kNow + 2'700'000.5,
       .resumeAtMs = kNow + 300'000}};
  c.epoch = "page-sent-epoch";  // replaced
  c.generation = 99;            // replaced
  c.sessionId = "manual-1";
  c.apps = {"com.example.Chat", "in.kelvane.desktop", "com.example.Game"};
  c.domains = {"news.example.com", "video.example", "docs.example.org"};
  c.mode = "allowlist";
  c.hardLock = true;
  c.adult = false;
  c.endsAtMs = kNow + 1'500'000;
  return c;
}

// The adult-content baseline the page sends when no owner is active.
BlockConfig baseline() {
  BlockConfig c;
  c.protocolVersion = 2;
  c.owners = std::vector<OwnerProjection>{};
  c.sessionId = "adult-baseline";
  c.mode = "blocklist";
  c.adult = true;
  return c;
}

// The single-owner form: no protocol version, no owners, no pair.
BlockConfig single_owner() {
  BlockConfig c;
  c.sessionId = "legacy-session";
  c.apps = {"com.example.Game"};
  c.domains = {"example.org"};
  c.mode = "blocklist";
  c.endsAtMs = 1500;
  return c;
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(BlockConfigContract, GoldenFilesAreWhatTheWritePathWrites) {
  const std::pair<const char*, BlockConfig (*)()> cases[] = {
      {"BlockConfig.owners.json", two_owners},
      {"BlockConfig.baseline.json", baseline},
      {"BlockConfig.single-owner.json", single_owner},
  };
  for (const auto& [name, make] : cases) {
    SCOPED_TRACE(name);
    testsupport::TempDir home;
    testsupport::ScopedEnv env("HOME", home.path().string());
    platform::fake::ManualClock clock(kNow);
    blocking::Projection process(4242, clock);
    BlockConfig config = make();
    {
      auto guard = process.lock();
      ASSERT_TRUE(guard.has_value());
      auto written = blocking::write_projection(*guard, config);
      ASSERT_TRUE(written.has_value()) << written.error();
    }
    const std::string bytes = slurp(home.path() / "Library/Application Support/in.kelvane.desktop/BlockConfig.json");
    contracts::expect_golden(name, bytes);

    // The golden file reads back, through the desktop's own reader, as the configuration written.
    auto decoded = blocking::parse_config(contracts::read_golden(name));
    ASSERT_TRUE(decoded.has_value()) << decoded.error();
    EXPECT_EQ(*decoded, config);
  }
}

TEST(BlockConfigContract, GoldenFilesShowTheStampAndTheCleaning) {
  auto owners = blocking::parse_config(contracts::read_golden("BlockConfig.owners.json"));
  ASSERT_TRUE(owners.has_value()) << owners.error();
  EXPECT_EQ(owners->epoch, "4242-1800000000000");
  EXPECT_EQ(owners->generation, 1u);
  EXPECT_EQ(owners->apps, (std::vector<std::string>{"com.example.Chat", "com.example.Game"}));
  EXPECT_EQ((*owners->owners)[0].apps, owners->apps);
  EXPECT_EQ((*owners->owners)[1].resumeAtMs, kNow + 300'000.0);

  auto single = blocking::parse_config(contracts::read_golden("BlockConfig.single-owner.json"));
  ASSERT_TRUE(single.has_value()) << single.error();
  EXPECT_EQ(single->protocolVersion, std::nullopt);
  EXPECT_EQ(single->epoch, std::nullopt);
  EXPECT_EQ(single->generation, std::nullopt);
}

}  // namespace
