/*
 * Checks the reading and writing of the blocking configuration as JSON. One valid document serves
 * as the base: tests decode it, break it in one place at a time or stretch it within the rules.
 * Documents enter either as text through parse_config or as an already parsed value through
 * config_from_json, and faults that can be expressed in both forms must be refused by both. The
 * writing tests send configurations through config_to_text and back, and pin the details of the
 * text that a comparison of values would not show.
 */
#include "blocking/blocking.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>

namespace {

using blocking::BlockConfig;
using blocking::OwnerProjection;

// A valid protocol-2 document; each case below breaks or stretches one thing in it.
constexpr const char* kValid = R"({
  "protocolVersion": 2,
  "owners": [
    {"instanceId": "m1", "kind": "manual", "apps": ["com.example.Chat"], "domains": ["example.com"],
     "mode": "blocklist", "hard": true, "endsAtMs": 1800000600000, "resumeAtMs": 1800000000000.5},
    {"instanceId": "r2", "kind": "run", "apps": [], "domains": [], "mode": "allowlist", "hard": false,
     "endsAtMs": 1800000900000.0}
  ],
  "epoch": "4242-1800000000000",
  "generation": 3,
  "sessionId": "m1",
  "apps": ["com.example.Chat"],
  "domains": ["example.com"],
  "mode": "allowlist",
  "hardLock": true,
  "adult": false,
  "endsAtMs": 1800000600000
})";

// Parses anew on each call, so an edit made for one case cannot reach the next.
json::Value valid_doc() { return json::parse_strict(kValid).value(); }

// The owners and the top level hold different values on purpose, for example mode "blocklist" in
// the first owner and "allowlist" at the top, so a field read from the wrong level is noticed.
TEST(BlockConfigRead, ValidDocumentDecodesEveryField) {
  auto c = blocking::parse_config(kValid);
  ASSERT_TRUE(c.has_value()) << c.error();
  EXPECT_EQ(c->protocolVersion, 2u);
  ASSERT_TRUE(c->owners.has_value());
  ASSERT_EQ(c->owners->size(), 2u);
  const OwnerProjection& m = (*c->owners)[0];
  EXPECT_EQ(m.instanceId, "m1");
  EXPECT_EQ(m.kind, "manual");
  EXPECT_EQ(m.apps, std::vector<std::string>{"com.example.Chat"});
  EXPECT_TRUE(m.hard);
  // Written as an integer in the document but held as a double, which represents whole numbers of
  // this size exactly.
  EXPECT_EQ(m.endsAtMs, 1800000600000.0);
  EXPECT_EQ(m.resumeAtMs, 1800000000000.5);
  // The second owner has no resumeAtMs key, and absence must stay distinct from zero.
  EXPECT_EQ((*c->owners)[1].resumeAtMs, std::nullopt);
  EXPECT_EQ((*c->owners)[1].mode, "allowlist");
  EXPECT_EQ(c->epoch, "4242-1800000000000");
  EXPECT_EQ(c->generation, 3u);
  EXPECT_EQ(c->sessionId, "m1");
  EXPECT_EQ(c->mode, "allowlist");
  EXPECT_TRUE(c->hardLock);
  EXPECT_FALSE(c->adult);
  EXPECT_EQ(c->endsAtMs, 1800000600000.0);
}

// There is no conversion between types and no default for a required key: a document with one
// wrong field is refused as a whole.
TEST(BlockConfigRead, RefusedDocuments) {
  // Whole numbers are judged by how they are written, so 2.0 is refused although it equals 2.
  // 4294967296 is 2 to the power 32, one more than 32 bits can hold. The owner cases repeat the
  // checks one level down, where a single bad owner is enough to refuse the document.
  const std::pair<const char*, std::function<void(json::Value&)>> edits[] = {
      {"protocolVersion written 2.0", [](json::Value& v) { v["protocolVersion"] = 2.0; }},
      {"protocolVersion negative", [](json::Value& v) { v["protocolVersion"] = -1; }},
      {"protocolVersion above 32 bits", [](json::Value& v) { v["protocolVersion"] = 4294967296ULL; }},
      {"protocolVersion as text", [](json::Value& v) { v["protocolVersion"] = "2"; }},
      {"generation negative", [](json::Value& v) { v["generation"] = -1; }},
      {"generation with a fraction", [](json::Value& v) { v["generation"] = 1.5; }},
      {"generation as text", [](json::Value& v) { v["generation"] = "3"; }},
      {"epoch a number", [](json::Value& v) { v["epoch"] = 5; }},
      {"owners an object", [](json::Value& v) { v["owners"] = json::Value::object(); }},
      {"sessionId null", [](json::Value& v) { v["sessionId"] = nullptr; }},
      {"sessionId missing", [](json::Value& v) { v.erase("sessionId"); }},
      {"apps missing", [](json::Value& v) { v.erase("apps"); }},
      {"apps holding a number", [](json::Value& v) { v["apps"].push_back(7); }},
      {"domains null", [](json::Value& v) { v["domains"] = nullptr; }},
      {"mode a boolean", [](json::Value& v) { v["mode"] = true; }},
      {"hardLock as 1", [](json::Value& v) { v["hardLock"] = 1; }},
      {"adult missing", [](json::Value& v) { v.erase("adult"); }},
      {"endsAtMs as text", [](json::Value& v) { v["endsAtMs"] = "1"; }},
      {"owner not an object", [](json::Value& v) { v["owners"].push_back("x"); }},
      {"owner without kind", [](json::Value& v) { v["owners"][1].erase("kind"); }},
      {"owner instanceId null", [](json::Value& v) { v["owners"][0]["instanceId"] = nullptr; }},
      {"owner hard as 1", [](json::Value& v) { v["owners"][0]["hard"] = 1; }},
      {"owner without endsAtMs", [](json::Value& v) { v["owners"][0].erase("endsAtMs"); }},
      {"owner resumeAtMs as text", [](json::Value& v) { v["owners"][0]["resumeAtMs"] = "5"; }},
      {"owner domains holding null", [](json::Value& v) { v["owners"][0]["domains"].push_back(nullptr); }},
      {"not an object", [](json::Value& v) { v = json::Value::array({1}); }},
  };
  for (const auto& [name, edit] : edits) {
    json::Value doc = valid_doc();
    edit(doc);
    auto text = json::dump_compact(doc);
    // Writing the edited value out again must keep the fault, for example 2.0 must not shrink to
    // 2, or the text would be valid.
    EXPECT_FALSE(blocking::parse_config(text).has_value()) << name << ": " << text;
    EXPECT_FALSE(blocking::config_from_json(doc).has_value()) << name;
  }

  // These faults exist only in the text, since a parsed value can no longer show a repeated key or
  // trailing content. A repeated key is refused even when both values are equal.
  // 18446744073709551616 is 2 to the power 64, one past the largest generation. The short
  // documents leave out optional keys, which is allowed, so the named fault is the only one.
  const std::pair<const char*, std::string> texts[] = {
      {"duplicate top-level key", R"({"sessionId":"a","sessionId":"a","apps":[],"domains":[],"mode":"blocklist","hardLock":false,"adult":false})"},
      {"duplicate key in an owner",
       R"({"protocolVersion":2,"owners":[{"instanceId":"a","instanceId":"b","kind":"k","apps":[],"domains":[],"mode":"blocklist","hard":false,"endsAtMs":1}],"sessionId":"a","apps":[],"domains":[],"mode":"blocklist","hardLock":false,"adult":false})"},
      {"generation with an exponent", R"({"generation":1e3,"sessionId":"a","apps":[],"domains":[],"mode":"blocklist","hardLock":false,"adult":false})"},
      {"generation past 64 bits", R"({"generation":18446744073709551616,"sessionId":"a","apps":[],"domains":[],"mode":"blocklist","hardLock":false,"adult":false})"},
      {"endsAtMs out of double range", R"({"endsAtMs":1e400,"sessionId":"a","apps":[],"domains":[],"mode":"blocklist","hardLock":false,"adult":false})"},
      {"something after the object", std::string(kValid) + " {}"},
      {"truncated", std::string(kValid).substr(0, 40)},
  };
  for (const auto& [name, text] : texts) EXPECT_FALSE(blocking::parse_config(text).has_value()) << name;
}

TEST(BlockConfigRead, AcceptedVariants) {
  // Holds just the required keys. The mode "anything" is accepted, so the reader checks only that
  // mode is text, and code that uses it must be ready for unknown values.
  constexpr const char* kMinimal =
      R"({"sessionId":"s","apps":[],"domains":[],"mode":"anything","hardLock":false,"adult":true})";
  auto minimal = blocking::parse_config(kMinimal);
  ASSERT_TRUE(minimal.has_value()) << minimal.error();
  EXPECT_EQ(minimal->protocolVersion, std::nullopt);
  EXPECT_EQ(minimal->owners, std::nullopt);
  EXPECT_EQ(minimal->epoch, std::nullopt);
  EXPECT_EQ(minimal->generation, std::nullopt);
  EXPECT_EQ(minimal->endsAtMs, std::nullopt);

  json::Value nulls = valid_doc();
  // Null counts as absent for these optional keys, whereas null in a required one such as
  // sessionId is refused.
  for (const char* key : {"protocolVersion", "owners", "epoch", "generation", "endsAtMs"}) nulls[key] = nullptr;
  nulls["owners"] = nullptr;
  auto with_nulls = blocking::config_from_json(nulls);
  ASSERT_TRUE(with_nulls.has_value()) << with_nulls.error();
  EXPECT_EQ(with_nulls->owners, std::nullopt);
  EXPECT_EQ(with_nulls->generation, std::nullopt);

  // Unknown keys are ignored at the top level and inside an owner, so a document with additional
  // fields can still be read.
  json::Value extra = valid_doc();
  extra["futureKey"] = json::Value::object({{"x", 1}});
  extra["owners"][0]["note"] = "ignored";
  extra["owners"][0]["resumeAtMs"] = nullptr;
  // The largest 64-bit value must arrive exactly. A detour through a double would round it to 2 to
  // the power 64.
  extra["generation"] = 18446744073709551615ULL;
  // White space after the final brace is allowed, unlike any other content.
  auto extended = blocking::parse_config(json::dump_compact(extra) + " \n\t");
  ASSERT_TRUE(extended.has_value()) << extended.error();
  EXPECT_EQ(extended->generation, 18446744073709551615ULL);
  EXPECT_EQ((*extended->owners)[0].resumeAtMs, std::nullopt) << "a null optional is absent";

  // A present but empty list must stay distinct from a missing one, so a reader can tell "no
  // owners" from "owners not stated".
  json::Value empty_owners = valid_doc();
  empty_owners["owners"] = json::Value::array();
  auto empty = blocking::config_from_json(empty_owners);
  ASSERT_TRUE(empty.has_value());
  ASSERT_TRUE(empty->owners.has_value()) << "an empty list is not an absent one";
  EXPECT_TRUE(empty->owners->empty());
}

TEST(BlockConfigText, ReadsBackToTheSameConfiguration) {
  BlockConfig p2 = blocking::parse_config(kValid).value();
  // Covers what JSON text must escape, the quote, the backslash and control characters, together
  // with a two-byte UTF-8 letter that has to survive unchanged. The value 0.1 below needs enough
  // digits to read back as the same double.
  p2.sessionId = "quote\" backslash\\ tab\t control\x01 accent \xC3\xA9";
  (*p2.owners)[0].endsAtMs = -0.0;
  (*p2.owners)[1].endsAtMs = 0.1;
  // Leaves the protocol version, owners, epoch and generation unset, so the absent forms make the
  // round trip too.
  BlockConfig single;
  single.sessionId = "single";
  single.apps = {"com.example.Game"};
  single.mode = "blocklist";
  single.endsAtMs = 1500;
  for (const BlockConfig& c : {p2, single}) {
    auto text = blocking::config_to_text(c);
    ASSERT_TRUE(text.has_value()) << text.error();
    auto back = blocking::parse_config(*text);
    ASSERT_TRUE(back.has_value()) << back.error() << "\n" << *text;
    EXPECT_EQ(*back, c) << *text;
    EXPECT_NE(text->back(), '\n') << "no newline after the final brace";
  }
  auto text = blocking::config_to_text(single).value();
  // Pins the written form: endsAtMs comes last, and a whole number keeps its ".0". Absent fields
  // are written as null and not left out, while an empty list stays a list.
  EXPECT_NE(text.find("\"endsAtMs\": 1500.0\n}"), std::string::npos) << text;
  EXPECT_NE(text.find("\"owners\": null,"), std::string::npos) << text;
  EXPECT_NE(text.find("\"generation\": null,"), std::string::npos) << text;
  EXPECT_NE(text.find("\"domains\": [],"), std::string::npos) << text;
}

// JSON has no notation for infinity, so writing must fail instead of producing text that
// parse_config could not read. The error has to name the field.
TEST(BlockConfigText, NonFiniteNumbersCannotBeWritten) {
  BlockConfig c;
  c.sessionId = "s";
  c.mode = "blocklist";
  c.endsAtMs = std::numeric_limits<double>::infinity();
  auto text = blocking::config_to_text(c);
  // The text is read for the message only when the assertion fails, which is when it exists.
  ASSERT_FALSE(text.has_value()) << *text;
  EXPECT_NE(text.error().find("endsAtMs"), std::string::npos) << text.error();
}

}  // namespace
