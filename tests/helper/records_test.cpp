// The helper's typed files, decoded as the desktop program and the study-room service write them,
// and refused whole when damaged.
#include "helper/records.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

using namespace helper;

// BlockConfig.json as the desktop program writes it: pretty, all eleven keys, absent values null.
constexpr const char* kOwnersConfig = R"({
  "protocolVersion": 2,
  "owners": [
    {
      "instanceId": "manual-1",
      "kind": "manual",
      "apps": [
        "com.example.games"
      ],
      "domains": [
        "news.example"
      ],
      "mode": "blocklist",
      "hard": true,
      "endsAtMs": 1800000600000.0
    },
    {
      "instanceId": "run-7",
      "kind": "run",
      "apps": [],
      "domains": [
        "video.example"
      ],
      "mode": "blocklist",
      "hard": false,
      "endsAtMs": 1800000900000.5,
      "resumeAtMs": 1800000300000.0
    }
  ],
  "epoch": "4242-1800000000000",
  "generation": 18446744073709551615,
  "sessionId": "manual-1",
  "apps": [
    "com.example.games"
  ],
  "domains": [
    "news.example",
    "video.example"
  ],
  "mode": "blocklist",
  "hardLock": true,
  "adult": false,
  "endsAtMs": 1800000600000.0
})";

// The optional keys protocolVersion, owners, epoch, generation and endsAtMs are present but null
// here, so this text shows that an explicit null reads the same as a key left out. The remaining
// keys are required and carry real values.
constexpr const char* kSingleOwnerConfig = R"({
  "protocolVersion": null,
  "owners": null,
  "epoch": null,
  "generation": null,
  "sessionId": "adult-baseline",
  "apps": [],
  "domains": [],
  "mode": "blocklist",
  "hardLock": false,
  "adult": true,
  "endsAtMs": null
})";

// HardLocks.json: a pause in progress on the first lock (a key the helper ignores).
constexpr const char* kHardLocks = R"({
  "version": 1,
  "locks": [
    {
      "instanceId": "manual-1",
      "label": "Deep work",
      "kind": "manual",
      "apps": ["com.example.games"],
      "domains": ["news.example"],
      "sealedAtMs": 1800000000000.0,
      "endsAtMs": 1800003600000.0,
      "suspendUntilMs": 1800000900000.0,
      "pauseAdjustment": {"base": 1800003000000.0, "started": 1800000300000.0, "until": 1800000900000.0}
    },
    {
      "instanceId": "run-7",
      "label": "Reading",
      "kind": "run",
      "apps": [],
      "domains": [],
      "sealedAtMs": 1800000000000,
      "endsAtMs": 1800001000000
    }
  ],
  "released": {"old-1": 1799999000000.0, "old-2": 1799999500000},
  "releasedAllBeforeMs": 0
})";

// Compact text with its times written as integers, though they decode into doubles. The mixed-case
// domain is deliberate: it shows whether decoding changes case.
constexpr const char* kSchedules =
    R"({"version":1,"updatedAtMs":1800000000000,"windows":[{"occId":"w1@2027-01-15","label":"Mornings",)"
    R"("startsAtMs":1800000000000,"endsAtMs":1800003600000,"apps":["com.example.games"],"domains":["News.Example"],)"
    R"("hard":true}]})";

// armedAtMs is one second later than startsAtMs, so a decoder that mixed up the two fields would
// give a visibly different number.
constexpr const char* kStudyRoom =
    R"({"version":1,"policy":{"policyId":"p1","sessionId":"s1","roomId":"r1","startsAtMs":1800000000000,)"
    R"("endsAtMs":1800003600000,"armedAtMs":1800000001000,"apps":["com.example.games"],"domains":["video.example"],)"
    R"("hardLock":false}})";

// Covers three shapes of the same type: a filled owners list, owners given as null, and an owners
// list that is present but empty. Each result is asserted before it is dereferenced, so a failed
// decode prints its error and stops the test there.
TEST(Records, BlockConfigInBothFormsDecodes) {
  auto owners = decodeDocument<BlockConfig>(kOwnersConfig);
  ASSERT_TRUE(owners) << owners.error();
  EXPECT_EQ(owners->protocolVersion, 2);
  ASSERT_TRUE(owners->owners.has_value());
  ASSERT_EQ(owners->owners->size(), 2u);
  const auto& first = (*owners->owners)[0];
  EXPECT_EQ(first.instanceId, "manual-1");
  EXPECT_FALSE(first.resumeAtMs.has_value());
  EXPECT_TRUE(first.hard);
  // Comparing an optional with a plain number is false when the optional is empty, so this line
  // checks both presence and value.
  EXPECT_EQ((*owners->owners)[1].resumeAtMs, 1800000300000.0);
  // A double holds the half millisecond exactly at this size, so exact equality is right; a
  // decoder that passed times through an integer would lose the .5.
  EXPECT_EQ((*owners->owners)[1].endsAtMs, 1800000900000.5);
  EXPECT_EQ(owners->epoch, "4242-1800000000000");
  // 18446744073709551615 is 2^64 - 1, which a double cannot hold: it would round up to 2^64. The
  // match proves that generation is read as an unsigned 64-bit integer from start to finish.
  EXPECT_EQ(owners->generation, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(owners->domains, (StringList{"news.example", "video.example"}));
  EXPECT_TRUE(owners->hardLock);

  auto single = decodeDocument<BlockConfig>(kSingleOwnerConfig);
  ASSERT_TRUE(single) << single.error();
  // Each operand tests whether the optional holds a value, not whether that value is zero, so a
  // single null decoded as 0 or as an empty string would fail this line.
  EXPECT_FALSE(single->protocolVersion || single->owners || single->epoch || single->generation || single->endsAtMs);
  EXPECT_EQ(single->sessionId, "adult-baseline");
  EXPECT_TRUE(single->adult);

  // An empty owners list must stay distinct from no list at all: has_value() is true and the list
  // has no entries. The text also leaves out the other optional keys, where the text above gives
  // them as null.
  auto emptyOwners = decodeDocument<BlockConfig>(
      R"({"owners":[],"sessionId":"s","apps":[],"domains":[],"mode":"blocklist","hardLock":false,"adult":false})");
  ASSERT_TRUE(emptyOwners) << emptyOwners.error();
  ASSERT_TRUE(emptyOwners->owners.has_value());
  EXPECT_TRUE(emptyOwners->owners->empty());
}

// Decodes one realistic text for each remaining file type read here, then the smallest accepted
// text for those with optional parts, so both the present and the absent state of those parts are
// pinned.
TEST(Records, SealScheduleAndRoomFilesDecode) {
  auto seals = decodeDocument<SealFile>(kHardLocks);
  ASSERT_TRUE(seals) << seals.error();
  EXPECT_EQ(seals->version, 1);
  ASSERT_EQ(seals->locks.size(), 2u);
  // The first lock also carries pauseAdjustment, so reaching this value shows that an unknown key
  // is skipped without upsetting the fields around it.
  EXPECT_EQ(seals->locks[0].suspendUntilMs, 1800000900000.0);
  EXPECT_FALSE(seals->locks[1].suspendUntilMs.has_value());
  // The second lock writes this time without a decimal point while the first writes
  // 1800000000000.0; both forms must give the same double.
  EXPECT_EQ(seals->locks[1].sealedAtMs, 1800000000000.0);
  ASSERT_TRUE(seals->released.has_value());
  EXPECT_EQ(seals->released->at("old-2"), 1799999500000.0);
  // Zero is a real value here: the optional holds 0.0, whereas a missing key leaves it empty, as
  // the bare file below shows.
  EXPECT_EQ(seals->releasedAllBeforeMs, 0.0);

  auto bare = decodeDocument<SealFile>(R"({"version":1,"locks":[]})");
  ASSERT_TRUE(bare);
  EXPECT_FALSE(bare->released.has_value());
  EXPECT_FALSE(bare->releasedAllBeforeMs.has_value());

  auto schedules = decodeDocument<ScheduleFile>(kSchedules);
  ASSERT_TRUE(schedules) << schedules.error();
  ASSERT_EQ(schedules->windows.size(), 1u);
  EXPECT_EQ(schedules->windows[0].startsAtMs, 1800000000000.0);
  EXPECT_EQ(schedules->windows[0].domains, (StringList{"News.Example"}));  // case is the store's business
  EXPECT_TRUE(schedules->windows[0].hard);

  auto room = decodeDocument<StudyRoomFile>(kStudyRoom);
  ASSERT_TRUE(room) << room.error();
  ASSERT_TRUE(room->policy.has_value());
  EXPECT_EQ(room->policy->armedAtMs, 1800000001000.0);
  // A missing policy and a null policy both mean that no policy is set, and neither counts as
  // damage. The text is streamed into the messages to tell which of the two failed.
  for (const char* text : {R"({"version":1})", R"({"version":1,"policy":null})"}) {
    auto noPolicy = decodeDocument<StudyRoomFile>(text);
    ASSERT_TRUE(noPolicy) << text;
    EXPECT_FALSE(noPolicy->policy.has_value()) << text;
  }

  // Mixes a present id with a null one, so the two optional ids are shown to be read independently
  // of each other.
  auto state = decodeDocument<StudyRoomReleaseState>(R"({"version":1,"releasedPolicyId":"p1","expiredPolicyId":null})");
  ASSERT_TRUE(state);
  EXPECT_EQ(state->releasedPolicyId, "p1");
  EXPECT_FALSE(state->expiredPolicyId.has_value());
}

// One damaged detail per row; every row must be refused as a whole document.
TEST(Records, DamagedDocumentsAreRefusedWhole) {
  // Holds the required config keys except sessionId, without braces or a leading comma. A row can
  // therefore put its own keys in front, or leave sessionId out, and stay well-formed JSON.
  const std::string configTail = R"("apps":[],"domains":[],"mode":"blocklist","hardLock":false,"adult":false)";
  // The body of a complete owner without its braces, so a row can append one more key, such as a
  // bad resumeAtMs or a second kind, before closing the object.
  const std::string owner =
      R"("instanceId":"o","kind":"manual","apps":[],"domains":[],"mode":"blocklist","hard":false,"endsAtMs":5)";
  const std::string lock =
      R"("instanceId":"l","label":"L","kind":"manual","apps":[],"domains":[],"sealedAtMs":1,"endsAtMs":2)";
  const std::string window = R"("occId":"w","label":"W","startsAtMs":1,"endsAtMs":2,"apps":[],"domains":[],"hard":false)";
  // Leaves out hardLock on purpose: the baseline row appends it, and the row for the missing key
  // closes the object without it.
  const std::string policy =
      R"("policyId":"p","sessionId":"s","roomId":"r","startsAtMs":1,"endsAtMs":2,"armedAtMs":1,"apps":[],"domains":[])";

  // The decoder is held as a std::function from text to bool, which lets rows for different
  // document types share one table even though each decode returns a different type.
  struct Case {
    const char* what;
    std::function<bool(const std::string&)> decodes;
    std::string text;
  };
  // These wrappers keep only whether the decode succeeded. The error text is dropped, so a row
  // proves a refusal but not the reason for it.
  auto config = [](const std::string& t) { return decodeDocument<BlockConfig>(t).has_value(); };
  auto seals = [](const std::string& t) { return decodeDocument<SealFile>(t).has_value(); };
  auto schedules = [](const std::string& t) { return decodeDocument<ScheduleFile>(t).has_value(); };
  auto room = [](const std::string& t) { return decodeDocument<StudyRoomFile>(t).has_value(); };
  auto state = [](const std::string& t) { return decodeDocument<StudyRoomReleaseState>(t).has_value(); };
  auto observations = [](const std::string& t) { return decodeDocument<StudyRoomObservationFile>(t).has_value(); };

  // Integer fields are judged by how the number is written as well as by its value: version 1.0 is
  // refused although it equals 1, while time fields elsewhere accept both forms. The generation
  // rows sit on the edges of the unsigned 64-bit range: -1 is just below it and
  // 18446744073709551616 is one above its largest value.
  const Case cases[] = {
      // The valid baselines first, so a typo in a fixture cannot make the table pass.
      {"config baseline", config, R"({"sessionId":"s",)" + configTail + "}"},
      {"seal baseline", seals, R"({"version":1,"locks":[{)" + lock + "}]}"},
      {"schedule baseline", schedules, R"({"version":1,"updatedAtMs":0,"windows":[{)" + window + "}]}"},
      {"room baseline", room, R"({"version":1,"policy":{)" + policy + R"(,"hardLock":true}})"},
      {"state baseline", state, R"({"version":1})"},
      {"observations baseline", observations,
       R"({"version":1,"events":[{"id":"i","policyId":"p","sessionId":"s","kind":"app","observedAtMs":1}]})"},

      {"config without sessionId", config, "{" + configTail + "}"},
      {"config without hardLock", config,
       R"({"sessionId":"s","apps":[],"domains":[],"mode":"blocklist","adult":false})"},
      {"config with adult null", config,
       R"({"sessionId":"s","apps":[],"domains":[],"mode":"blocklist","hardLock":false,"adult":null})"},
      {"config with a number among apps", config,
       R"({"sessionId":"s","apps":["a",1],"domains":[],"mode":"blocklist","hardLock":false,"adult":false})"},
      {"config with generation -1", config, R"({"generation":-1,"sessionId":"s",)" + configTail + "}"},
      {"config with generation 1.5", config, R"({"generation":1.5,"sessionId":"s",)" + configTail + "}"},
      {"config with generation 2^64", config,
       R"({"generation":18446744073709551616,"sessionId":"s",)" + configTail + "}"},
      {"config with protocolVersion 2.5", config, R"({"protocolVersion":2.5,"sessionId":"s",)" + configTail + "}"},
      {"config with epoch a number", config, R"({"epoch":42,"sessionId":"s",)" + configTail + "}"},
      {"config with endsAtMs a string", config, R"({"endsAtMs":"5","sessionId":"s",)" + configTail + "}"},
      {"config with owners an object", config, R"({"owners":{},"sessionId":"s",)" + configTail + "}"},
      {"owner without kind", config,
       R"({"owners":[{"instanceId":"o","apps":[],"domains":[],"mode":"blocklist","hard":false,"endsAtMs":5}],"sessionId":"s",)" +
           configTail + "}"},
      {"owner with hard given as 1", config,
       R"({"owners":[{"instanceId":"o","kind":"manual","apps":[],"domains":[],"mode":"blocklist","hard":1,"endsAtMs":5}],"sessionId":"s",)" +
           configTail + "}"},
      {"one bad owner among good ones", config,
       R"({"owners":[{)" + owner + R"(},{)" + owner + R"(,"resumeAtMs":"x"}],"sessionId":"s",)" + configTail + "}"},
      {"owner that is not an object", config, R"({"owners":[{)" + owner + R"(},7],"sessionId":"s",)" + configTail + "}"},
      {"duplicate key", config, R"({"sessionId":"s","sessionId":"t",)" + configTail + "}"},
      {"duplicate key in an owner", config,
       R"({"owners":[{)" + owner + R"(,"kind":"run"}],"sessionId":"s",)" + configTail + "}"},
      {"trailing content", config, R"({"sessionId":"s",)" + configTail + "} x"},
      {"not an object", config, "[]"},
      {"truncated", config, R"({"sessionId":"s",)"},

      {"seal version as a string", seals, R"({"version":"1","locks":[]})"},
      {"seal version 1.0", seals, R"({"version":1.0,"locks":[]})"},
      {"seal without locks", seals, R"({"version":1})"},
      {"released with a string value", seals, R"({"version":1,"locks":[],"released":{"a":"x"}})"},
      {"released as an array", seals, R"({"version":1,"locks":[],"released":[]})"},
      {"lock without label", seals,
       R"({"version":1,"locks":[{"instanceId":"l","kind":"manual","apps":[],"domains":[],"sealedAtMs":1,"endsAtMs":2}]})"},
      {"lock with suspendUntilMs a bool", seals,
       R"({"version":1,"locks":[{)" + lock + R"(,"suspendUntilMs":true}]})"},

      {"schedule version a string", schedules, R"({"version":"1","updatedAtMs":0,"windows":[]})"},
      {"window with hard null", schedules,
       R"({"version":1,"updatedAtMs":0,"windows":[{"occId":"w","label":"W","startsAtMs":1,"endsAtMs":2,"apps":[],"domains":[],"hard":null}]})"},
      {"one bad window among good ones", schedules,
       R"({"version":1,"updatedAtMs":0,"windows":[{)" + window + R"(},{)" + window + R"(,"domains":[null]}]})"},

      {"policy without hardLock", room, R"({"version":1,"policy":{)" + policy + "}}"},
      {"policy that is a string", room, R"({"version":1,"policy":"p"})"},
      {"state with a numeric id", state, R"({"version":1,"releasedPolicyId":5})"},
      {"observedAtMs negative", observations,
       R"({"version":1,"events":[{"id":"i","policyId":"p","sessionId":"s","kind":"app","observedAtMs":-1}]})"},
      {"observedAtMs with a fraction", observations,
       R"({"version":1,"events":[{"id":"i","policyId":"p","sessionId":"s","kind":"app","observedAtMs":1.5}]})"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // The row's name decides the expected result: a name ending in "baseline" must decode and any
    // other must be refused. Renaming a row can therefore turn its check around, and a new valid
    // row needs that ending.
    const bool baseline = std::string_view(cases[i].what).ends_with("baseline");
    EXPECT_EQ(cases[i].decodes(cases[i].text), baseline) << cases[i].what;
  }
}

// Compares small documents as exact text, which fixes key order, compact layout and the omission
// of empty optionals. The larger seal file is checked by what its text must not contain and by a
// round trip.
TEST(Records, EncodingOmitsAbsentValuesAndWritesIntegersAsIntegers) {
  EXPECT_EQ(encodeDocument(StudyRoomReleaseState{1, std::nullopt, std::nullopt}).value(), R"({"version":1})");
  EXPECT_EQ(encodeDocument(StudyRoomReleaseState{1, "p", std::nullopt}).value(), R"({"version":1,"releasedPolicyId":"p"})");
  // A 13-digit time must come out digit for digit; an exponent or a trailing .0 would break the
  // match, and the decoder refuses a fraction in this field.
  EXPECT_EQ(encodeDocument(StudyRoomObservationFile{1, {{"id-1", "p", "s", "app", 1800000000123}}}).value(),
            R"({"version":1,"events":[{"id":"id-1","policyId":"p","sessionId":"s","kind":"app","observedAtMs":1800000000123}]})");

  // The values are matched to members by position, so inserting or reordering a member of Seal or
  // SealFile means revisiting this list. The start of 1000.5 makes the round trip cover a
  // fractional time.
  SealFile adopted{1, {Seal{"w1", "Mornings", "schedule", {"a"}, {"b.example"}, 1000.5, 2000, std::nullopt, {}, {}, {}}},
                   std::nullopt, std::nullopt, std::nullopt, std::nullopt};
  auto text = encodeDocument(adopted);
  ASSERT_TRUE(text);
  EXPECT_EQ(text->find("null"), std::string::npos);
  EXPECT_EQ(text->find("suspendUntilMs"), std::string::npos);
  // This one search covers both released and releasedAllBeforeMs, since the second key begins with
  // the first.
  EXPECT_EQ(text->find("released"), std::string::npos);
  // Works as a test for compact output only because no string in this seal contains a space; a
  // label such as "Deep work" would make it fail.
  EXPECT_EQ(text->find(' '), std::string::npos);
  // What the helper writes, it reads back unchanged.
  EXPECT_EQ(decodeDocument<SealFile>(*text).value(), adopted);

  // The released map and cut-off are carried when present.
  adopted.released = std::map<std::string, double>{{"x", 5}};
  // Whole numbers stored in double fields must compare equal after the round trip, however the
  // encoder chooses to write them.
  adopted.releasedAllBeforeMs = 7;
  EXPECT_EQ(decodeDocument<SealFile>(encodeDocument(adopted).value()).value(), adopted);
}

// JSON has no notation for NaN or infinity, so encoding has to report failure rather than write
// something the decoder would refuse or misread.
TEST(Records, ANumberThatIsNotFiniteCannotBeEncoded) {
  const double bad[] = {std::nan(""), std::numeric_limits<double>::infinity()};
  for (double d : bad) {
    // Each line places the bad number somewhere else: a required seal time, an optional seal time,
    // a value in the released map, the optional cut-off, and a time inside the nested policy. One
    // bad number at any of these depths must fail the whole document.
    EXPECT_FALSE(encodeDocument(SealFile{1, {Seal{"i", "l", "k", {}, {}, d, 1, std::nullopt, {}, {}, {}}}, {}, {}, {}, {}}));
    EXPECT_FALSE(encodeDocument(SealFile{1, {Seal{"i", "l", "k", {}, {}, 0, 1, d, {}, {}, {}}}, {}, {}, {}, {}}));
    EXPECT_FALSE(encodeDocument(SealFile{1, {}, std::map<std::string, double>{{"x", d}}, {}, {}, {}}));
    EXPECT_FALSE(encodeDocument(SealFile{1, {}, {}, d, {}, {}}));
    EXPECT_FALSE(encodeDocument(StudyRoomFile{1, StudyRoomPolicy{"p", "s", "r", 0, d, 0, {}, {}, false}}));
  }
}

TEST(Records, StudyRoomPolicyEqualityCoversEveryFieldInOrder) {
  const StudyRoomPolicy base{"p", "s", "r", 1, 2, 1, {"a", "b"}, {"x.example", "y.example"}, false};
  EXPECT_EQ(base, base);
  // Copies the base and applies one change, so each inequality below depends on a single field and
  // base itself stays untouched.
  auto changed = [&](auto mutate) {
    StudyRoomPolicy p = base;
    mutate(p);
    return p;
  };
  // The same two domains in another order count as a different policy, because the lists are
  // compared element by element.
  EXPECT_NE(base, changed([](auto& p) { p.domains = {"y.example", "x.example"}; }));
  EXPECT_NE(base, changed([](auto& p) { p.apps.push_back("c"); }));
  EXPECT_NE(base, changed([](auto& p) { p.hardLock = true; }));
  EXPECT_NE(base, changed([](auto& p) { p.armedAtMs = 1.5; }));
  EXPECT_NE(base, changed([](auto& p) { p.roomId = "R"; }));
  // NaN is unequal to itself, and the policy's equality follows that rule: a policy holding one
  // never matches, not even its own copy. A bytewise comparison would fail here.
  const auto nan = changed([](auto& p) { p.startsAtMs = std::nan(""); });
  EXPECT_NE(nan, nan);
}

}  // namespace
