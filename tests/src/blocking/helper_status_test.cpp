/*
 * Checks how the desktop program reads a helper process's heartbeat, counters and browser states,
 * and how it writes a probe request back. The decoders are first run on plain text, then the
 * readers run on files placed through a FakeHelper, whose machine() hands them a controlled clock
 * and scripted tools. A file that does not parse counts as no file, so a reader falls back to its
 * empty or unknown answer instead of using the part it could read. Liveness joins the heartbeat's
 * age with a kill check on its pid and, failing that, a search by process name. One pid test
 * leaves the scripted tools aside and runs the real kill against this process and a reaped child.
 */
#include "blocking/helper_status.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "contracts/golden.h"
#include "fake_helper.h"

namespace fs = std::filesystem;

namespace {

using blocking::BlockStats;
using blocking::BrowserPermission;
using blocking::HelperHealth;
using blocking::HelperProbe;
using testsupport::kHelperPid;
using testsupport::kNowMs;

// Reads the file as raw bytes, so probe contents can be compared exactly. A file that cannot be
// opened gives an empty string.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The pid is passed as text, not as a number, so that a row can write forms such as null or
// 4242.0. Text in extra lands just before the closing brace and has to bring its own leading
// comma, as the duplicate key row does with ,"pid":4242.
std::string health_doc(double updated, std::string_view pid = "4242", std::string_view extra = "") {
  return "{\"ownerProjectionV2\":true,\"pid\":" + std::string(pid) + ",\"updatedAtMs\":" +
         json::format_double(updated).value() + ",\"version\":\"1.4.2\"" + std::string(extra) + "}";
}

// --- decoding -------------------------------------------------------------------------------

TEST(HelperHealthDecode, ReadsSixKeysAndIgnoresTheRest) {
  struct Case {
    std::string text;
    HelperHealth want;
  };
  // The first two rows show that a missing key and a null give the same empty optional. The third
  // uses the largest 32-bit pid and the largest 64-bit generation, and gives startedAtMs a string
  // to prove that a key outside the six is not even checked for its type.
  const Case cases[] = {
      {"{}", {}},
      {R"({"version":null,"pid":null,"appliedEpoch":null,"appliedGeneration":null})", {}},
      {R"({"version":"2.0","updatedAtMs":1800000000000.25,"pid":4294967295,"ownerProjectionV2":true,)"
       R"("appliedEpoch":"77-1","appliedGeneration":18446744073709551615,"startedAtMs":"not read",)"
       R"("studyRoomActive":true,"studyRoomPolicyId":"mac.r.1"})",
       {.version = "2.0",
        .updatedAtMs = 1800000000000.25,
        .pid = 4294967295u,
        .ownerProjectionV2 = true,
        .appliedEpoch = "77-1",
        .appliedGeneration = 18446744073709551615u}},
  };
  for (const auto& c : cases) {
    auto got = blocking::parse_helper_health(c.text);
    ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error();
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

// Each row spoils one thing. Null is refused for updatedAtMs and ownerProjectionV2, which are not
// optional, while the test above accepts it for pid and version. Integers must be written as
// integers, so 123.0 fails although its value is whole, and 4294967296 and 18446744073709551616
// are each one past the largest value their field holds.
TEST(HelperHealthDecode, ABadValueRefusesTheWholeFile) {
  for (std::string_view text : {
           R"({"updatedAtMs":null,"pid":1})",
           R"({"ownerProjectionV2":null})",
           R"({"pid":123.0})",
           R"({"pid":-1})",
           R"({"pid":4294967296})",
           R"({"pid":"123"})",
           R"({"appliedGeneration":1.5})",
           R"({"appliedGeneration":18446744073709551616})",
           R"({"updatedAtMs":"1800000000000"})",
           R"({"version":2})",
           R"({"appliedEpoch":false})",
           R"({"pid":1,"pid":1})",
           R"([{"pid":1}])",
           R"({"pid":1} x)",
           "",
       })
    EXPECT_FALSE(blocking::parse_helper_health(text).has_value()) << text;
}

// The helper's own heartbeat and counters, byte for byte as its writers produce them.
TEST(HelperContracts, TheHelpersFilesDecode) {
  auto plain = blocking::parse_helper_health(contracts::read_golden("HelperHealth.json"));
  ASSERT_TRUE(plain.has_value()) << plain.error();
  EXPECT_EQ(*plain, (HelperHealth{.version = "dev",
                                  .updatedAtMs = 1800000000000.0,
                                  .pid = 4242u,
                                  .ownerProjectionV2 = true,
                                  .appliedEpoch = std::nullopt,
                                  .appliedGeneration = std::nullopt}));
  auto acknowledged = blocking::parse_helper_health(contracts::read_golden("HelperHealth.acknowledged.json"));
  ASSERT_TRUE(acknowledged.has_value()) << acknowledged.error();
  // The epoch is kept as text and not split into its parts, while the generation becomes a number.
  EXPECT_EQ(acknowledged->appliedEpoch, "4242-1800000000000");
  EXPECT_EQ(acknowledged->appliedGeneration, 7u);
  EXPECT_EQ(acknowledged->pid, 4242u);

  auto stats = blocking::parse_block_stats(contracts::read_golden("BlockStats.json"));
  ASSERT_TRUE(stats.has_value()) << stats.error();
  // The .25 has to survive, so the time is kept as a floating-point count of milliseconds and not
  // cut to a whole one.
  EXPECT_EQ(*stats, (BlockStats{.updatedAtMs = 1800000000000.25,
                                .apps = {{"com.example.Chat", 1u}},
                                .domains = {{"news.example.com", 1u}}}));
}

TEST(HelperContracts, EveryBrowserStateReadsAsWritten) {
  testsupport::FakeHelper helper;
  // Every query finds something, so all six browsers are listed and the result depends on the
  // status file alone.
  helper.tools.on("/usr/bin/mdfind", [](const std::vector<std::string>&) {
    return platform::fake::FakeSystemTool::exited(0, "/Applications/Browser.app\n");
  });
  helper.write(blocking::kAutomationStatusFileName, contracts::read_golden("AutomationStatus.json"));
  std::vector<std::string> got;
  for (const auto& p : blocking::automation_status(helper.machine())) got.push_back(p.bundleId + "=" + p.status);
  EXPECT_EQ(got, (std::vector<std::string>{"com.apple.Safari=granted", "com.google.Chrome=denied",
                                           "company.thebrowser.Browser=not-running",
                                           "com.microsoft.edgemac=not-running", "com.brave.Browser=undetermined",
                                           "com.operasoftware.Opera=unknown"}));
}

// --- freshness and liveness -----------------------------------------------------------------

// One heartbeat file against both tests: the protocol-2 gate (fresh_health) and the liveness probe
// (helper_probe). Process 4242 runs; no process is named kelvane-helper unless a row says so.
TEST(HelperFreshness, HeartbeatTable) {
  // The two size rows add spaces after the closing brace, where JSON allows them, so the length
  // alone decides the outcome. The bound is inclusive: kHealthMaxBytes is still read, one byte
  // more is not.
  const std::string padded = health_doc(kNowMs);
  struct Case {
    std::string name;
    std::optional<std::string> file;  // none: no file
    bool fresh;
    HelperProbe probe;
  };
  const HelperProbe alive{.alive = true, .version = "1.4.2"};
  // A default probe is not alive and has no version, so a refused heartbeat must not leak its
  // version either.
  const HelperProbe dead{};
  // Both tests need an age below 8000 ms, and the age is not rounded up: 7999.9 passes and 8000
  // does not. They differ for times ahead of the clock. fresh_health accepts 0.5 ms ahead but
  // refuses a whole millisecond, while helper_probe still says alive at 3000 ms ahead. A heartbeat
  // without a pid decodes, yet satisfies neither, since there is no process to check.
  const Case cases[] = {
      {"age 0", health_doc(kNowMs), true, alive},
      {"age -0.5: written within the current millisecond", health_doc(kNowMs + 0.5), true, alive},
      {"age 7999", health_doc(kNowMs - 7999), true, alive},
      {"age 7999.9", health_doc(kNowMs - 7999.9), true, alive},
      {"age 8000", health_doc(kNowMs - 8000), false, dead},
      {"a whole millisecond ahead", health_doc(kNowMs + 1), false, alive},
      {"3 s in the future", health_doc(kNowMs + 3000), false, alive},
      {"dead pid", health_doc(kNowMs, "4243"), false, dead},
      {"pid 0", health_doc(kNowMs, "0"), false, dead},
      {"pid past the pid range", health_doc(kNowMs, "4294967295"), false, dead},
      {"pid null", health_doc(kNowMs, "null"), false, dead},
      {"pid missing", R"({"ownerProjectionV2":true,"updatedAtMs":1800000000000.0})", false, dead},
      {"updatedAtMs missing", R"({"ownerProjectionV2":true,"pid":4242,"version":"1.4.2"})", false, dead},
      {"updatedAtMs null", R"({"pid":4242,"updatedAtMs":null})", false, dead},
      {"pid written 4242.0", health_doc(kNowMs, "4242.0"), false, dead},
      {"duplicate key", health_doc(kNowMs, "4242", ",\"pid\":4242"), false, dead},
      {"cut short", health_doc(kNowMs).substr(0, 30), false, dead},
      {"missing file", std::nullopt, false, dead},
      {"exactly 16 KiB", padded + std::string(blocking::kHealthMaxBytes - padded.size(), ' '), true, alive},
      {"one byte over 16 KiB", padded + std::string(blocking::kHealthMaxBytes - padded.size() + 1, ' '), false, dead},
  };
  for (const auto& c : cases) {
    // A new helper for each row keeps files and recorded tool calls from carrying over, which the
    // check on the calls at the end of the loop relies on.
    testsupport::FakeHelper helper;
    if (c.file) helper.write(blocking::kHealthFileName, *c.file);
    auto fresh = blocking::fresh_health(helper.machine());
    EXPECT_EQ(fresh.has_value(), c.fresh) << c.name;
    if (fresh) {
      EXPECT_EQ(fresh->pid, kHelperPid) << c.name;
    }
    EXPECT_EQ(blocking::helper_probe(helper.machine()), c.probe) << c.name;
    EXPECT_EQ(blocking::helper_alive(helper.machine()), c.probe.alive) << c.name;
    // By now the record holds the calls of all three readers. The pid is the last argument to
    // kill, so a final "0" would mean that the pid 0 row got past the range check.
    for (const auto& call : helper.tools.calls()) {
      EXPECT_FALSE(call.tool == "/bin/kill" && call.args.back() == "0") << c.name << ": pid 0 reached kill";
    }
  }
}

TEST(HelperFreshness, UnreadableFileIsNotFresh) {
  testsupport::FakeHelper helper;
  fs::create_directories(helper.file(blocking::kHealthFileName));  // a folder in the file's place
  EXPECT_FALSE(blocking::fresh_health(helper.machine()).has_value());
  EXPECT_EQ(blocking::helper_probe(helper.machine()), HelperProbe{});
}

TEST(HelperFreshness, ProbeFallsBackToTheProcessName) {
  struct Case {
    std::string name;
    // A function returning the whole expected value lets a row describe a tool that never started
    // as well as one that ran and failed.
    std::function<std::expected<platform::ToolOutput, std::string>()> pgrep;
    bool alive;
  };
  using platform::fake::FakeSystemTool;
  // Alive takes both a zero exit status and some output. The failing rows that print 812 show that
  // output alone is not enough, and the row with status 0 and no output shows that the status
  // alone is not enough either.
  const Case cases[] = {
      {"one process found", [] { return FakeSystemTool::exited(0, "812\n"); }, true},
      {"status 0 but nothing printed", [] { return FakeSystemTool::exited(0, ""); }, false},
      {"none found", [] { return FakeSystemTool::exited(1, ""); }, false},
      {"pgrep failed", [] { return FakeSystemTool::exited(2, "812\n", "pgrep: bad option\n"); }, false},
      {"ended by a signal",
       [] {
         platform::ToolOutput o;
         o.signal = 9;
         o.out = "812\n";
         return std::expected<platform::ToolOutput, std::string>(o);
       },
       false},
      {"cannot start", [] { return std::expected<platform::ToolOutput, std::string>(std::unexpected("tool not found")); },
       false},
  };
  for (const auto& c : cases) {
    testsupport::FakeHelper helper;
    helper.heartbeat(/*age_ms=*/9000);  // stale: its version must not be used
    helper.tools.on("/usr/bin/pgrep", [&](const std::vector<std::string>& args) {
      // The -x option makes pgrep match the whole name, so a process whose name merely contains
      // kelvane-helper does not count.
      EXPECT_EQ(args, (std::vector<std::string>{"-x", "kelvane-helper"}));
      return c.pgrep();
    });
    // The name search can say that a process runs but not which version, so version stays empty
    // even in the row that is alive.
    EXPECT_EQ(blocking::helper_probe(helper.machine()), (HelperProbe{.alive = c.alive, .version = std::nullopt}))
        << c.name;
  }
}

// A heartbeat 100 ms old still needs its pid confirmed, which is the one kill call. pgrep is the
// fallback and must not be started when that succeeds.
TEST(HelperFreshness, RecentHeartbeatDoesNotAskForTheProcessName) {
  testsupport::FakeHelper helper;
  helper.heartbeat(100);
  EXPECT_TRUE(blocking::helper_alive(helper.machine()));
  EXPECT_EQ(helper.tools.callsTo("/usr/bin/pgrep"), 0u);
  EXPECT_EQ(helper.tools.callsTo("/bin/kill"), 1u);
}

// The real kill: this process runs, a child that has been reaped does not, and the ids that kill
// would read as process groups are refused before it runs.
TEST(PidAlive, WithTheRealKill) {
  auto& tools = platform::systemTool();
  EXPECT_TRUE(blocking::pid_alive(static_cast<std::uint32_t>(::getpid()), tools));

  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child leaves through _exit so that it does not run the test program's exit handlers or
  // flush output buffers copied from the parent.
  if (child == 0) ::_exit(0);
  int status = 0;
  // The child must be reaped before the check: until then it is a zombie that still holds its pid,
  // and kill -0 would succeed for it.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_FALSE(blocking::pid_alive(static_cast<std::uint32_t>(child), tools));

  // `kill -0 0` would succeed (the caller's own process group).
  auto group = tools.run("/bin/kill", {"-0", "0"});
  ASSERT_TRUE(group.has_value());
  ASSERT_TRUE(group->succeeded()) << "the real kill accepts 0; the refusal below is ours";
  EXPECT_FALSE(blocking::pid_alive(0, tools));
  // This is one past the largest signed 32-bit number, so as a pid_t it would turn negative.
  // 4294967295 below would turn into -1, which kill takes to mean every process the caller may
  // signal.
  EXPECT_FALSE(blocking::pid_alive(2147483648u, tools));
  EXPECT_FALSE(blocking::pid_alive(4294967295u, tools));
}

TEST(PidAlive, ToolOutcomes) {
  using platform::fake::FakeSystemTool;
  // No handler is set at first, so the fake answers as if the tool could not be started. Each
  // later on() call replaces the outcome for the next check.
  platform::fake::FakeSystemTool tools;
  EXPECT_FALSE(blocking::pid_alive(10, tools)) << "kill cannot be started";
  tools.on("/bin/kill", [](const std::vector<std::string>&) {
    platform::ToolOutput o;
    o.signal = 15;
    return std::expected<platform::ToolOutput, std::string>(o);
  });
  EXPECT_FALSE(blocking::pid_alive(10, tools)) << "kill ended by a signal";
  tools.on("/bin/kill", [](const std::vector<std::string>& args) {
    // 2147483647 is the largest pid let through, the neighbour of the 2147483648 refused above. It
    // must reach kill as plain decimal digits.
    EXPECT_EQ(args, (std::vector<std::string>{"-0", "2147483647"}));
    return FakeSystemTool::exited(0);
  });
  EXPECT_TRUE(blocking::pid_alive(2147483647u, tools));
}

// --- statistics -----------------------------------------------------------------------------

TEST(BlockStatsRead, ValidFileIsReturnedUnchanged) {
  testsupport::FakeHelper helper;
  // The counters are read without a Machine: neither the clock nor any tool has a say, so old
  // counters are still returned.
  EXPECT_EQ(blocking::block_stats(), BlockStats{}) << "no file";
  helper.write(blocking::kStatsFileName, R"({
  "domains" : {"news.example.com" : 3, "a.example" : 0},
  "updatedAtMs" : 1800000000123.75,
  "apps" : {"com.example.Chat" : 4294967295},
  "schema" : "ignored"
})");
  const BlockStats got = blocking::block_stats();
  EXPECT_EQ(got, (BlockStats{.updatedAtMs = 1800000000123.75,
                             .apps = {{"com.example.Chat", 4294967295u}},
                             .domains = {{"news.example.com", 3u}, {"a.example", 0u}}}));
  // The output order is fixed and does not follow the file: updatedAtMs, apps, domains, with
  // a.example now ahead of news.example.com. The unknown schema key is dropped.
  EXPECT_EQ(json::dump_compact(got.to_json()),
            R"({"updatedAtMs":1800000000123.75,"apps":{"com.example.Chat":4294967295},)"
            R"("domains":{"a.example":0,"news.example.com":3}})");
  // The time is written as a floating-point number, so zero comes out as 0.0 and not 0.
  EXPECT_EQ(json::dump_compact(BlockStats{}.to_json()), R"({"updatedAtMs":0.0,"apps":{},"domains":{}})");
}

// Most rows hold a valid "a":1 under apps next to a fault elsewhere, so a reader that kept what it
// had decoded so far would return that count. The first row has no fault but the missing domains
// key, which is therefore required.
TEST(BlockStatsRead, ABadFileGivesTheEmptyCountersNeverAPartOfThem) {
  for (std::string_view text : {
           R"({"updatedAtMs":1,"apps":{"a":1}})",
           R"({"updatedAtMs":1,"apps":{"a":1},"domains":{"b":-1}})",
           R"({"updatedAtMs":1,"apps":{"a":1},"domains":{"b":4294967296}})",
           R"({"updatedAtMs":1,"apps":{"a":1},"domains":{"b":3.0}})",
           R"({"updatedAtMs":1,"apps":{"a":"1"},"domains":{}})",
           R"({"updatedAtMs":1,"apps":{"a":1,"a":2},"domains":{}})",
           R"({"updatedAtMs":null,"apps":{},"domains":{}})",
           R"({"updatedAtMs":1,"apps":[],"domains":{}})",
           R"([1])",
           R"({"updatedAtMs":1,"apps":{"a":1},"domains":{)",
       }) {
    testsupport::FakeHelper helper;
    helper.write(blocking::kStatsFileName, text);
    // Both layers are checked: the parser reports the error, and block_stats turns it into zeroed
    // counters with no error for its caller.
    EXPECT_FALSE(blocking::parse_block_stats(text).has_value()) << text;
    EXPECT_EQ(blocking::block_stats(), BlockStats{}) << text;
  }
}

// --- browser automation ---------------------------------------------------------------------

class AutomationTest : public ::testing::Test {
 protected:
  // mdfind finds these browsers; its exit status is never looked at.
  void installed(std::set<std::string> ids) {
    // The exit statuses are the reverse of what one would expect: a found browser gets status 1
    // with a path, a missing one status 0 with no output. A reader that went by the status would
    // get each answer wrong. The set is captured by value because the handler is called after
    // installed() has returned.
    helper_.tools.on("/usr/bin/mdfind", [ids](const std::vector<std::string>& args) {
      for (const auto& id : ids)
        if (args == std::vector<std::string>{"kMDItemCFBundleIdentifier == '" + id + "'"})
          return platform::fake::FakeSystemTool::exited(1, "/Applications/X.app\n");
      return platform::fake::FakeSystemTool::exited(0, "");
    });
  }
  // Runs the reader afresh on each call and flattens every entry to "bundleId=status", so a whole
  // list compares as strings and order counts.
  std::vector<std::string> states() {
    std::vector<std::string> out;
    for (const auto& p : blocking::automation_status(helper_.machine())) out.push_back(p.bundleId + "=" + p.status);
    return out;
  }
  testsupport::FakeHelper helper_;
};

TEST_F(AutomationTest, InstalledBrowsersInTableOrderWithTheirStates) {
  // Brave comes before Chrome both in this sorted set and in the file below, yet Chrome is
  // expected first, so the order can only come from the reader's own table. Safari has a state in
  // the file but is not installed, so it is left out.
  installed({"com.brave.Browser", "com.google.Chrome"});
  helper_.write(blocking::kAutomationStatusFileName,
                R"({"com.apple.Safari":"granted","com.brave.Browser":"not-running",)"
                R"("com.google.Chrome":"denied","x":"granted"})");
  const auto got = blocking::automation_status(helper_.machine());
  EXPECT_EQ(got, (std::vector<BrowserPermission>{
                     {.bundleId = "com.google.Chrome", .name = "Google Chrome", .installed = true, .status = "denied"},
                     {.bundleId = "com.brave.Browser", .name = "Brave", .installed = true, .status = "not-running"}}));
  EXPECT_EQ(json::dump_compact(got[0].to_json()),
            R"({"bundleId":"com.google.Chrome","name":"Google Chrome","installed":true,"status":"denied"})");
  // One query per browser of the table, in order, whatever was found.
  std::vector<std::string> asked;
  for (const auto& call : helper_.tools.calls())
    if (call.tool == "/usr/bin/mdfind") asked.push_back(call.args.at(0));
  EXPECT_EQ(asked, (std::vector<std::string>{"kMDItemCFBundleIdentifier == 'com.apple.Safari'",
                                             "kMDItemCFBundleIdentifier == 'com.google.Chrome'",
                                             "kMDItemCFBundleIdentifier == 'company.thebrowser.Browser'",
                                             "kMDItemCFBundleIdentifier == 'com.microsoft.edgemac'",
                                             "kMDItemCFBundleIdentifier == 'com.brave.Browser'",
                                             "kMDItemCFBundleIdentifier == 'com.operasoftware.Opera'"}));
}

TEST_F(AutomationTest, AnythingUnreadableIsUnknown) {
  installed({"com.apple.Safari", "com.operasoftware.Opera"});
  struct Case {
    std::optional<std::string> file;
    std::vector<std::string> want;
  };
  // Faults act at two levels. A value that is not a string spoils only its own browser, so Opera
  // stays granted beside a Safari of 1. A file that is cut short, repeats a key or is not an
  // object makes every browser unknown, even one whose state was already readable. A state string
  // nobody listed is passed on unchanged.
  const Case cases[] = {
      {std::nullopt, {"com.apple.Safari=unknown", "com.operasoftware.Opera=unknown"}},
      {R"(["granted"])", {"com.apple.Safari=unknown", "com.operasoftware.Opera=unknown"}},
      {R"({"com.apple.Safari":1,"com.operasoftware.Opera":"granted"})",
       {"com.apple.Safari=unknown", "com.operasoftware.Opera=granted"}},
      {R"({"com.apple.Safari":"granted","com.operasoftware.Op)",  // caught half-written
       {"com.apple.Safari=unknown", "com.operasoftware.Opera=unknown"}},
      {R"({"com.apple.Safari":"granted","com.apple.Safari":"denied"})",
       {"com.apple.Safari=unknown", "com.operasoftware.Opera=unknown"}},
      {R"({"com.apple.Safari":"some-new-state"})", {"com.apple.Safari=some-new-state", "com.operasoftware.Opera=unknown"}},
  };
  for (const auto& c : cases) {
    // The file is removed so that a row without one really finds none. Removing a file that is not
    // there is no error.
    fs::remove(helper_.file(blocking::kAutomationStatusFileName));
    if (c.file) helper_.write(blocking::kAutomationStatusFileName, *c.file);
    EXPECT_EQ(states(), c.want) << c.file.value_or("<no file>");
  }
}

TEST_F(AutomationTest, NoBrowserFoundGivesAnEmptyList) {
  installed({});
  EXPECT_TRUE(blocking::automation_status(helper_.machine()).empty());
  // A tool that cannot start counts as finding nothing, so the caller gets an empty list and not
  // an error.
  platform::fake::FakeSystemTool no_mdfind;  // the tool cannot be started at all
  EXPECT_TRUE(blocking::automation_status(blocking::Machine{helper_.clock, no_mdfind}).empty());
}

TEST_F(AutomationTest, ProbeFileBytes) {
  struct Case {
    std::vector<std::string> ids;
    std::string want;
  };
  const Case cases[] = {
      {{}, "[]"},
      {{"com.google.Chrome"}, R"(["com.google.Chrome"])"},
      {{"b", "a", "b", "in.kelvane.desktop"}, R"(["b","a","b","in.kelvane.desktop"])"},
      {{"x\"y", "back\\slash", "line\nfeed\x01", "caf\xC3\xA9"},
       "[\"x\\\"y\",\"back\\\\slash\",\"line\\nfeed\\u0001\",\"caf\xC3\xA9\"]"},
  };
  const fs::path probe = helper_.file(blocking::kAutomationProbeFileName);
  // Without truncation the first row would write its two bytes "[]" and leave 98 of these letters
  // behind them.
  helper_.write(blocking::kAutomationProbeFileName, std::string(100, 'z'));  // a longer earlier file
  for (const auto& c : cases) {
    ASSERT_TRUE(blocking::request_automation(c.ids).has_value());
    EXPECT_EQ(slurp(probe), c.want);
  }
  // Written in place: no temporary file beside it.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(helper_.support())) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"AutomationProbe.json"});
}

TEST_F(AutomationTest, ProbeWriteErrors) {
  // A folder at the probe's path makes opening it for writing fail, and the system's own message
  // follows the fixed prefix.
  fs::create_directories(helper_.file(blocking::kAutomationProbeFileName));
  auto blocked = blocking::request_automation({"com.apple.Safari"});
  ASSERT_FALSE(blocked.has_value());
  EXPECT_EQ(blocked.error(), "cannot write probe: Is a directory");

  // The folder is still in place, so getting the HOME error shows that the missing variable is
  // noticed before any write is tried. An empty id list does not skip that check.
  testsupport::ScopedEnv no_home("HOME", std::nullopt);
  auto homeless = blocking::request_automation({});
  ASSERT_FALSE(homeless.has_value());
  EXPECT_EQ(homeless.error(), "HOME is not set");
}

TEST_F(AutomationTest, SettingsPaneIsOpenedWithoutWaiting) {
  // This fake starts with no handlers, so the first call fails to start. That is the only failure
  // reported; once open has started, its status 1 still counts as success.
  platform::fake::FakeSystemTool tools;
  auto missing = blocking::open_automation_settings(tools);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "could not open Automation settings: tool not found: /usr/bin/open");

  tools.on("/usr/bin/open", [](const std::vector<std::string>&) { return platform::fake::FakeSystemTool::exited(1); });
  EXPECT_TRUE(blocking::open_automation_settings(tools).has_value()) << "the exit status of open is not looked at";
  // The attempt that could not start is recorded too, so the second call is at index 1.
  ASSERT_EQ(tools.calls().size(), 2u);
  EXPECT_EQ(tools.calls()[1].args,
            std::vector<std::string>{"x-apple.systempreferences:com.apple.preference.security?Privacy_Automation"});
}

}  // namespace
