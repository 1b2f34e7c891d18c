// The hand-off to the helper: the exact bytes of StudyRoom.json, the bounded reads of the helper's
// files, the heartbeat's freshness and confirmation, and which observations count as evidence.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "friend_focus/study_room_policy.h"
#include "friend_focus_fixture.h"
#include "tests/contracts/golden.h"

namespace {

using testsupport::kRoomNow;
using testsupport::RoomFixture;
namespace srp = study_room_policy;

// The tests play the helper: they put its files into the fixture's support folder, and the code
// under test reads them there and writes StudyRoom.json beside them. Time is pinned to kRoomNow
// and process checks go to the fixture's fake tools, so no real helper is involved.
class StudyRoomPolicy : public RoomFixture {
 protected:
  std::string file() { return testsupport_slurp(support / "StudyRoom.json"); }
  // Opens in binary and reads afresh on each call, so comparisons see the exact bytes on disk. A
  // missing file gives an empty string.
  static std::string testsupport_slurp(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
};

// The golden files come from the writer: a hard-locked room armed one second after its start, one
// hour long, and no room.
TEST_F(StudyRoomPolicy, WritesTheContractBytes) {
  // Filled by position, and neighbours share a type, so swapped values would still compile. The
  // times run start, end, armed: the end is 3,600,000 ms after the start and the arming 1,000 ms
  // after it.
  srp::Policy armed{"mac.0123456789abcdef01234567.1800000001000",
                    "mac.0123456789abcdef01234567.1800000001000",
                    "0123456789abcdef01234567",
                    1800000000000,
                    1800003600000,
                    1800000001000,
                    {"com.example.Chat", "com.example.Game"},
                    {"example.com", "news.example.org"},
                    true};
  ASSERT_TRUE(srp::write(armed).has_value());
  contracts::expect_golden("StudyRoom.armed.json", file());
  // No room is still written out, as a null policy, rather than by removing the file.
  ASSERT_TRUE(srp::write(std::nullopt).has_value());
  EXPECT_EQ(file(), R"({"policy":null,"version":1})");
  EXPECT_EQ(file().size(), 27u);
  contracts::expect_golden("StudyRoom.none.json", file());
}

TEST_F(StudyRoomPolicy, AnUnchangedPolicyNeverTouchesTheFile) {
  const auto policy = testsupport::sample_policy();
  ASSERT_TRUE(srp::write(policy).has_value());
  struct stat before {};
  ASSERT_EQ(::stat((support / "StudyRoom.json").c_str(), &before), 0);
  ASSERT_TRUE(srp::write(policy).has_value());
  struct stat after {};
  ASSERT_EQ(::stat((support / "StudyRoom.json").c_str(), &after), 0);
  // The inode and the time catch different mistakes: replacing the file by a rename gives a new
  // inode, while rewriting it in place keeps the inode but moves the modification time.
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);

  // A file that cannot be compared (a folder in the way of the rename) is an error with the prefix.
  std::filesystem::remove(support / "StudyRoom.json");
  // The old file has to go first, since a folder cannot be created over it. The inner "x" keeps
  // the folder from being empty, so a rename cannot replace it.
  std::filesystem::create_directories(support / "StudyRoom.json" / "x");
  auto failed = srp::write(std::nullopt);
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().starts_with("study_room_policy_write: ")) << failed.error();
}

TEST_F(StudyRoomPolicy, ReadsAreBoundedAndNeverBlock) {
  // The bound is inclusive: 16,384 bytes read, 16,385 do not. A file that is too long is refused
  // whole and never cut to fit, as a cut file could pass for a complete one.
  put("A.json", std::string(16'384, 'x'));
  EXPECT_TRUE(srp::read_bounded("A.json", 16'384).has_value());
  put("A.json", std::string(16'385, 'x'));
  EXPECT_FALSE(srp::read_bounded("A.json", 16'384).has_value());
  // Only two bytes, so the size is fine; they are refused because they are not valid UTF-8.
  put("A.json", "\xff\xfe");
  EXPECT_FALSE(srp::read_bounded("A.json", 16'384).has_value());
  EXPECT_FALSE(srp::read_bounded("Missing.json", 16'384).has_value());

  // A link is followed to a regular file; a FIFO counts as absent at once.
  put("Target.json", "linked");
  std::filesystem::create_symlink(support / "Target.json", support / "Link.json");
  EXPECT_EQ(srp::read_bounded("Link.json", 100), "linked");
  // Nobody writes to this FIFO, so an ordinary blocking open would wait forever and hang the test
  // instead of failing it. It stands under the heartbeat's own name so that health() and capable()
  // are covered as well.
  ASSERT_EQ(::mkfifo((support / "HelperHealth.json").c_str(), 0600), 0);
  EXPECT_FALSE(srp::read_bounded("HelperHealth.json", srp::kHealthMaxBytes).has_value());
  EXPECT_FALSE(srp::health().has_value());
  EXPECT_FALSE(srp::capable());
}

TEST_F(StudyRoomPolicy, HeartbeatsThatDoNotRead) {
  const auto policy = testsupport::sample_policy();
  const json::Value good = confirming(policy);
  put_health(good);
  // The unchanged heartbeat has to read first; only then does a refusal below come from the one
  // change made.
  ASSERT_TRUE(srp::health().has_value());
  struct Case {
    const char* label;
    std::string text;
  };
  auto with = [&](const char* key, json::Value v) {
    json::Value h = good;
    h[key] = std::move(v);
    return json::dump_compact(h);
  };
  // Null is not the same as absent: these three keys are refused as null, although the "{}" below,
  // which lacks them, reads. A repeated key is refused outright instead of letting one value win.
  const std::vector<Case> cases = {
      {"studyRoomActive null", with("studyRoomActive", nullptr)},
      {"studyRoomProtocol null", with("studyRoomProtocol", nullptr)},
      {"updatedAtMs null", with("updatedAtMs", nullptr)},
      {"pid negative", with("pid", -1)},
      {"policy id a number", with("studyRoomPolicyId", 5)},
      {"a key twice", R"({"pid":1,"pid":2})"},
      {"trailing text", json::dump_compact(good) + "x"},
      {"an array", "[]"},
  };
  for (const auto& c : cases) {
    put("HelperHealth.json", c.text);
    EXPECT_FALSE(srp::health().has_value()) << c.label;
  }
  put("HelperHealth.json", json::dump_compact(good) + "\n  ");
  EXPECT_TRUE(srp::health().has_value()) << "trailing white space is fine";
  put("HelperHealth.json", "{}");
  auto empty = srp::health();
  ASSERT_TRUE(empty.has_value());
  // Reading and trusting are separate steps. An empty object parses with protocol 0, and fresh()
  // then turns it down.
  EXPECT_EQ(empty->study_room_protocol, 0u);
  EXPECT_FALSE(srp::fresh(*empty, kRoomNow));
}

TEST_F(StudyRoomPolicy, Freshness) {
  srp::Health h;
  h.study_room_protocol = 1;
  h.pid = 7;
  auto at = [&](double updated) {
    h.updated_at_ms = updated;
    return srp::fresh(h, kRoomNow);
  };
  const double now = static_cast<double>(kRoomNow);
  // The age must be at least 0 and less than 8,000 ms, compared with its fraction. Rounding would
  // turn 7999.5 into 8000 and refuse it, and cutting the fraction off now + 0.5 would let a time
  // in the future pass.
  EXPECT_TRUE(at(now - 7999));
  EXPECT_TRUE(at(now - 7999.5));
  EXPECT_FALSE(at(now - 8000));
  EXPECT_TRUE(at(now));
  EXPECT_FALSE(at(now + 0.5));
  EXPECT_FALSE(at(0));
  // Back to a good time, so that only the pid decides; a pid of 0 and no pid at all are both
  // refused. The pid is restored afterwards for the same reason, before the protocol changes.
  h.updated_at_ms = now - 10;
  h.pid = 0;
  EXPECT_FALSE(srp::fresh(h, kRoomNow));
  h.pid.reset();
  EXPECT_FALSE(srp::fresh(h, kRoomNow));
  h.pid = 7;
  h.study_room_protocol = 2;
  EXPECT_FALSE(srp::fresh(h, kRoomNow));
}

TEST_F(StudyRoomPolicy, ActiveNeedsEveryConditionAndTestsTheProcessLast) {
  const auto policy = testsupport::sample_policy();
  put_health(confirming(policy));
  EXPECT_TRUE(srp::active(policy));
  EXPECT_TRUE(srp::capable());
  // One process check each for active() and capable(). Signal 0 delivers nothing and only reports
  // whether the process can be signalled.
  EXPECT_EQ(tools.callsTo("/bin/kill"), 2u);
  EXPECT_EQ(tools.calls().back().args, (std::vector<std::string>{"-0", "4242"}));

  struct Case {
    const char* label;
    std::function<void(json::Value&, srp::Policy&)> change;
  };
  // Each case spoils one condition of a heartbeat that otherwise confirms the policy. "At the end"
  // moves the end in both places, so it fails because now has reached the end and not because the
  // two disagree. The last two still claim to be active, but a release or an expiry of this policy
  // outweighs that.
  const std::vector<Case> cases = {
      {"stale", [](json::Value& h, srp::Policy&) { h["updatedAtMs"] = static_cast<double>(kRoomNow) - 8000; }},
      {"pid 0", [](json::Value& h, srp::Policy&) { h["pid"] = 0; }},
      {"pid null", [](json::Value& h, srp::Policy&) { h["pid"] = nullptr; }},
      {"protocol absent", [](json::Value& h, srp::Policy&) { h.erase("studyRoomProtocol"); }},
      {"protocol 2", [](json::Value& h, srp::Policy&) { h["studyRoomProtocol"] = 2; }},
      {"not active", [](json::Value& h, srp::Policy&) { h["studyRoomActive"] = false; }},
      {"before the start", [](json::Value&, srp::Policy& p) { p.starts_at_ms = kRoomNow + 1; }},
      {"at the end", [](json::Value& h, srp::Policy& p) { p.ends_at_ms = kRoomNow; h["studyRoomEndsAtMs"] = kRoomNow; }},
      {"another policy", [](json::Value& h, srp::Policy&) { h["studyRoomPolicyId"] = "mac.x.1"; }},
      {"no policy", [](json::Value& h, srp::Policy&) { h["studyRoomPolicyId"] = nullptr; }},
      {"another session", [](json::Value& h, srp::Policy&) { h["studyRoomSessionId"] = "mac.x.1"; }},
      {"end 1 ms off", [](json::Value& h, srp::Policy& p) { h["studyRoomEndsAtMs"] = p.ends_at_ms + 1; }},
      {"released", [](json::Value& h, srp::Policy& p) { h["studyRoomReleasedPolicyId"] = p.policy_id; }},
      {"expired", [](json::Value& h, srp::Policy& p) { h["studyRoomExpiredPolicyId"] = p.policy_id; }},
  };
  for (const auto& c : cases) {
    // Fresh copies for each case, as a change may touch the heartbeat, the policy or both.
    json::Value h = confirming(policy);
    srp::Policy p = policy;
    c.change(h, p);
    put_health(h);
    EXPECT_FALSE(srp::active(p)) << c.label;
  }
  // Still the two checks from the start of the test. The file conditions come first, so a stale or
  // foreign heartbeat costs no process.
  EXPECT_EQ(tools.callsTo("/bin/kill"), 2u) << "no process for a heartbeat that fails before it";

  put_health(confirming(policy));
  // The heartbeat is perfect again, so only the dead process can make the answer false.
  helper_alive = false;
  EXPECT_FALSE(srp::active(policy));
  EXPECT_FALSE(srp::capable());
  std::filesystem::remove(support / "HelperHealth.json");
  EXPECT_FALSE(srp::active(policy));
}

TEST_F(StudyRoomPolicy, TerminalPrefersAReleaseAndNeedsProtocolOne) {
  srp::Health h;
  h.study_room_protocol = 1;
  h.study_room_released_policy_id = "p";
  h.study_room_expired_policy_id = "p";
  // Both ids match here, and the release wins.
  EXPECT_EQ(srp::terminal(h, "p"), srp::Terminal::released);
  h.study_room_released_policy_id = "q";
  // A release of another policy must not hide the expiry of this one.
  EXPECT_EQ(srp::terminal(h, "p"), srp::Terminal::expired);
  EXPECT_EQ(srp::terminal(h, "r"), srp::Terminal::neither);
  h.study_room_protocol = 2;
  // The expired id is still "p", so the protocol alone changes the answer: ids from a protocol
  // other than 1 are not believed.
  EXPECT_EQ(srp::terminal(h, "p"), srp::Terminal::neither);
}

TEST_F(StudyRoomPolicy, ObservationsAreTheWholeListOrNothing) {
  const auto policy = testsupport::sample_policy();
  auto event = [&](int i, const char* kind = "app") {
    return json::Value{{"id", "id-" + std::to_string(i)}, {"policyId", policy.policy_id},
                       {"sessionId", policy.session_id},  {"kind", kind},
                       {"observedAtMs", kRoomNow - 1000}};
  };
  // Only the last event gets `last_kind`, the others are websites. A bad kind therefore sits
  // behind good events, and a reader that kept what it had parsed so far would be caught.
  auto file_with = [&](std::uint32_t version, int count, const char* last_kind = "app") {
    json::Value events = json::Value::array();
    for (int i = 0; i < count; ++i) events.push_back(event(i, i + 1 == count ? last_kind : "website"));
    put("StudyRoomObservations.json", json::dump_compact(json::Value{{"version", version}, {"events", events}}));
  };
  file_with(1, 256);
  auto all = srp::observations();
  // Stops here on a wrong count, because front() and back() on an empty list are undefined.
  ASSERT_EQ(all.size(), 256u);
  EXPECT_EQ(all.front().id, "id-0");
  EXPECT_EQ(all.back().kind, friend_focus::AttemptKind::app);
  // One event over the limit drops all 257; the list is not cut to the first 256.
  file_with(1, 257);
  EXPECT_TRUE(srp::observations().empty());
  file_with(2, 1);
  EXPECT_TRUE(srp::observations().empty());
  // Kinds are case-sensitive, and the single "App" in third place also discards the two good
  // events before it.
  file_with(1, 3, "App");
  EXPECT_TRUE(srp::observations().empty());
  put("StudyRoomObservations.json", contracts::read_golden("StudyRoomObservations.attempts.json"));
  EXPECT_EQ(srp::observations().size(), 2u);
  put("StudyRoomObservations.json", std::string(srp::kObservationsMaxBytes + 1, ' '));
  EXPECT_TRUE(srp::observations().empty());
}

TEST(StudyRoomEvidence, Boundaries) {
  // The room runs from a minute before kRoomNow to a minute after, and the base observation is one
  // second old. The base case must match, otherwise the refusals below would prove nothing.
  const auto policy0 = testsupport::sample_policy(kRoomNow - 60'000, kRoomNow + 60'000);
  const srp::Observation base{"abc", policy0.policy_id, policy0.session_id, friend_focus::AttemptKind::website,
                              kRoomNow - 1000};
  struct Case {
    const char* label;
    std::function<void(srp::Observation&, srp::Policy&, std::uint64_t&)> change;
    bool want;
  };
  using O = srp::Observation;
  using P = srp::Policy;
  // Two limits differ in their edges: an observation counts from exactly 3,000 ms after arming,
  // but only while its age is below 30,000 ms. The arming cases move now along to 10 ms after the
  // observation, so that its age cannot be what decides.
  const std::vector<Case> cases = {
      {"base", [](O&, P&, std::uint64_t&) {}, true},
      {"id of 128 letters", [](O& o, P&, std::uint64_t&) { o.id = std::string(128, 'a'); }, true},
      {"id of 129", [](O& o, P&, std::uint64_t&) { o.id = std::string(129, 'a'); }, false},
      {"empty id", [](O& o, P&, std::uint64_t&) { o.id.clear(); }, false},
      {"id with a slash", [](O& o, P&, std::uint64_t&) { o.id = "a/b"; }, false},
      {"id with a space", [](O& o, P&, std::uint64_t&) { o.id = "a b"; }, false},
      {"id of every allowed kind", [](O& o, P&, std::uint64_t&) { o.id = "aZ09-.:_"; }, true},
      {"another policy", [](O& o, P&, std::uint64_t&) { o.policy_id = "mac.x.1"; }, false},
      {"another session", [](O& o, P&, std::uint64_t&) { o.session_id = "mac.x.1"; }, false},
      {"armed + 2999", [](O& o, P& p, std::uint64_t& now) { o.observed_at_ms = p.armed_at_ms + 2999; now = o.observed_at_ms + 10; }, false},
      {"armed + 3000", [](O& o, P& p, std::uint64_t& now) { o.observed_at_ms = p.armed_at_ms + 3000; now = o.observed_at_ms + 10; }, true},
      {"age 29,999", [](O& o, P&, std::uint64_t& now) { o.observed_at_ms = now - 29'999; }, true},
      {"age 30,000", [](O& o, P&, std::uint64_t& now) { o.observed_at_ms = now - 30'000; }, false},
      {"1 ms in the future", [](O& o, P&, std::uint64_t& now) { o.observed_at_ms = now + 1; }, false},
      {"at the end", [](O& o, P& p, std::uint64_t& now) { o.observed_at_ms = p.ends_at_ms; now = p.ends_at_ms - 1; }, false},
      {"now at the end", [](O& o, P& p, std::uint64_t& now) { now = p.ends_at_ms; o.observed_at_ms = now - 10; }, false},
      {"before the start", [](O&, P& p, std::uint64_t& now) { now = p.starts_at_ms - 1; }, false},
      {"armed near the top", [](O& o, P& p, std::uint64_t& now) {
         // Guards against wrap-around. Adding 3,000 to UINT64_MAX - 1000 in 64 bits gives 1999,
         // and the observation would look long past the wait, though it comes only 999 ms after
         // arming.
         p.armed_at_ms = UINT64_MAX - 1000; p.ends_at_ms = UINT64_MAX; now = UINT64_MAX - 1; o.observed_at_ms = now;
       }, false},
  };
  for (const auto& c : cases) {
    O o = base;
    P policy = policy0;
    std::uint64_t now = kRoomNow;
    // Gets now by reference as well, so a case can shift the clock together with the observation
    // or the policy.
    c.change(o, policy, now);
    EXPECT_EQ(srp::evidence_matches(o, policy, now), c.want) << c.label;
  }
}

}  // namespace
