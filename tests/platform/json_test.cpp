/*
 * Exercises strict parsing, typed field readers and text writers of the JSON layer. Parsing gives
 * either a document or an error text, and the field readers then take members out of a parsed
 * document, again with a value or an error. Writers are checked against exact strings, because key
 * order, spacing and number form are all part of the result. The number checks close the loop: a
 * double is written, parsed again and compared bit by bit.
 */
#include "platform/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>

namespace {

// Both parsers go through the same table, so the key-sorting and the order-keeping one must refuse
// the same texts.
TEST(JsonStrict, RefusesMalformedDocuments) {
  struct Case {
    const char* name;
    std::string text;
  };
  // In the array case the first element is fine and the second repeats "k" with an equal value: a
  // repeated key is refused even when nothing would be lost.
  const Case cases[] = {
      {"duplicate key at top", R"({"a":1,"a":2})"},
      {"duplicate key nested", R"({"x":{"a":1,"b":2,"a":3}})"},
      {"duplicate key in array element", R"([{"k":1},{"k":1,"k":1}])"},
      {"trailing content", R"({"a":1} x)"},
      {"invalid utf-8", "{\"a\":\"\xff\"}"},
      {"empty", ""},
      {"comment", "{/*c*/\"a\":1}"},
      {"truncated", R"({"a":)"},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(json::parse_strict(c.text).has_value()) << c.name;
    EXPECT_FALSE(json::parse_strict_ordered(c.text).has_value()) << c.name;
  }
}

// Keys count as duplicates only within one object. Here "k" stands in four objects, so a check
// that kept one set of names for the whole document would wrongly fail.
TEST(JsonStrict, SameKeyInSiblingObjectsIsFine) {
  auto v = json::parse_strict(R"({"a":{"k":1},"b":{"k":2},"c":[{"k":3},{"k":4}]})");
  ASSERT_TRUE(v.has_value()) << v.error();
  EXPECT_EQ((*v)["c"][1]["k"], 4);
}

TEST(JsonStrict, DuplicateKeyErrorNamesTheKey) {
  auto v = json::parse_strict(R"({"owners":[],"owners":[]})");
  ASSERT_FALSE(v.has_value());
  EXPECT_NE(v.error().find("owners"), std::string::npos);
}

// The kind of the number decides, not its value: 1.0 and 1e3 are whole but written as floating
// point, so they are refused. 18446744073709551616 is 2^64, one past the largest 64-bit unsigned
// value, and must give an error instead of wrapping to 0.
TEST(JsonFields, UnsignedReaderRefusesNonIntegers) {
  auto doc = json::parse_strict(
      R"({"frac":1.0,"neg":-1,"big":18446744073709551616,"str":"1","ok":18446744073709551615,"zero":0,"exp":1e3})");
  ASSERT_TRUE(doc.has_value());
  // An absent key is an error for the required readers, just like a wrong kind.
  for (const char* key : {"frac", "neg", "big", "str", "exp", "missing"})
    EXPECT_FALSE(json::field::get_u64(*doc, key).has_value()) << key;
  EXPECT_EQ(json::field::get_u64(*doc, "ok").value(), 18446744073709551615ULL);
  EXPECT_EQ(json::field::get_u64(*doc, "zero").value(), 0u);
}

TEST(JsonFields, SignedAndOtherKinds) {
  auto doc = json::parse_strict(
      R"({"neg":-5,"huge":9223372036854775808,"b":true,"s":"x","n":null,"f":2.5,"o":{},"a":[]})");
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ(json::field::get_i64(*doc, "neg").value(), -5);
  // 9223372036854775808 is 2^63, one more than a signed 64-bit integer holds, though an unsigned
  // one could.
  EXPECT_FALSE(json::field::get_i64(*doc, "huge").has_value());
  EXPECT_FALSE(json::field::get_i64(*doc, "f").has_value());
  EXPECT_TRUE(json::field::get_bool(*doc, "b").value());
  EXPECT_FALSE(json::field::get_bool(*doc, "s").has_value());
  EXPECT_EQ(json::field::get_string(*doc, "s").value(), "x");
  EXPECT_FALSE(json::field::get_string(*doc, "n").has_value());
  EXPECT_DOUBLE_EQ(json::field::get_number(*doc, "f").value(), 2.5);
  EXPECT_DOUBLE_EQ(json::field::get_number(*doc, "neg").value(), -5.0);
  EXPECT_TRUE(json::field::get_object(*doc, "o").has_value());
  EXPECT_FALSE(json::field::get_object(*doc, "a").has_value());
  EXPECT_TRUE(json::field::get_array(*doc, "a").has_value());
}

// Results have two layers: the outer one fails on a wrong kind, the inner one is empty when the
// key is absent. The third argument lets null count as absent.
TEST(JsonFields, OptionalReaders) {
  auto doc = json::parse_strict(R"({"n":null,"s":"v","i":3})");
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ(json::field::optional_string(*doc, "absent").value(), std::nullopt);
  EXPECT_FALSE(json::field::optional_string(*doc, "n").has_value()) << "null is a wrong kind by default";
  EXPECT_EQ(json::field::optional_string(*doc, "n", true).value(), std::nullopt);
  EXPECT_EQ(json::field::optional_string(*doc, "s").value(), "v");
  EXPECT_FALSE(json::field::optional_string(*doc, "i").has_value());
  EXPECT_EQ(json::field::optional_u64(*doc, "i").value(), 3u);
  EXPECT_FALSE(json::field::optional_bool(json::Value::array(), "x").has_value()) << "not an object";
}

TEST(JsonWriters, GenericSortsKeysRecordsKeepOrder) {
  json::Value generic;
  generic["zeta"] = 1;
  generic["Alpha"] = 2;
  generic["alpha"] = 3;
  // Sorting goes by byte value, so "Alpha" (A is 0x41) comes before "alpha" (a is 0x61).
  EXPECT_EQ(json::dump_compact(generic), R"({"Alpha":2,"alpha":3,"zeta":1})");

  json::Ordered record;
  record["zeta"] = 1;
  record["alpha"] = 2;
  EXPECT_EQ(json::dump_compact(record), R"({"zeta":1,"alpha":2})");
  EXPECT_EQ(json::dump_pretty(record), "{\n  \"zeta\": 1,\n  \"alpha\": 2\n}");
}

TEST(JsonWriters, OrderedParseKeepsDocumentOrder) {
  auto v = json::parse_strict_ordered(R"({"b":1,"a":2})");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(json::dump_compact(*v), R"({"b":1,"a":2})");
}

}  // namespace

namespace {

// Plain digits are used from 1e-7 up to 1e20 and an exponent beyond, as the neighbours 9.5e-8 and
// 1e21 show. Whole values keep ".0", which stops them from being read back as integers.
TEST(JsonFileText, DoubleFormTable) {
  const std::pair<double, const char*> cases[] = {
      {1500.0, "1500.0"},
      {1700000000000.0, "1700000000000.0"},
      {1700000000000.5, "1700000000000.5"},
      {0.1, "0.1"},
      {-2.5, "-2.5"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1e-7, "0.0000001"},
      {9.5e-8, "9.5e-08"},
      {123456789012345680.0, "123456789012345680.0"},
      {1e20, "100000000000000000000.0"},
      {1e21, "1e+21"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
  };
  for (auto [d, want] : cases) EXPECT_EQ(json::format_double(d).value(), want) << want;
  // JSON has no way to write infinity or NaN, so these give an error instead of text.
  EXPECT_FALSE(json::format_double(std::numeric_limits<double>::infinity()).has_value());
  EXPECT_FALSE(json::format_double(std::numeric_limits<double>::quiet_NaN()).has_value());
}

// Random bit patterns, not random values, reach the whole exponent range, tiny and huge numbers
// alike. The fixed seed repeats the same numbers on each run.
TEST(JsonFileText, DoublesReadBackExactly) {
  std::mt19937_64 gen(20240611);
  for (int i = 0; i < 20000; ++i) {
    std::uint64_t bits = gen();
    double d;
    std::memcpy(&d, &bits, sizeof d);
    if (!std::isfinite(d)) continue;
    auto text = json::format_double(d);
    ASSERT_TRUE(text.has_value());
    auto back = json::parse_strict(*text);
    ASSERT_TRUE(back.has_value()) << *text;
    ASSERT_TRUE(back->is_number_float()) << *text << " must read back as a double, not an integer";
    // Comparing bytes tells -0.0 from 0.0, which == would call equal.
    EXPECT_EQ(std::memcmp(&d, &back->get_ref<const double&>(), sizeof d), 0) << *text;
  }
}

TEST(JsonFileText, LayoutAndEscapes) {
  json::Ordered doc;
  doc["b"] = json::Ordered::array({1, "x"});
  doc["a"] = json::Ordered::object();
  doc["e"] = json::Ordered::array();
  doc["n"] = nullptr;
  doc["f"] = 2.0;
  // A hex escape swallows all hex digits after it, so the character following each one here must
  // not be such a digit.
  doc["s"] = "q\"\\\x01\n\xC3\xA9/";
  doc["o"] = json::Ordered::object({{"k", json::Ordered::array({json::Ordered::object({{"z", false}})})}});
  EXPECT_EQ(json::dump_file_text(doc).value(),
            "{\n"
            "  \"b\": [\n"
            "    1,\n"
            "    \"x\"\n"
            "  ],\n"
            "  \"a\": {},\n"
            "  \"e\": [],\n"
            "  \"n\": null,\n"
            "  \"f\": 2.0,\n"
            "  \"s\": \"q\\\"\\\\\\u0001\\n\xC3\xA9/\",\n"
            "  \"o\": {\n"
            "    \"k\": [\n"
            "      {\n"
            "        \"z\": false\n"
            "      }\n"
            "    ]\n"
            "  }\n"
            "}");
  // One number that cannot be written fails the whole dump, and the error names the member it sits
  // under.
  json::Ordered bad;
  bad["list"] = json::Ordered::array({1.0, std::numeric_limits<double>::infinity()});
  auto r = json::dump_file_text(bad);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().find("list"), std::string::npos) << r.error();
}

}  // namespace
