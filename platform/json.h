// JSON reading and writing shared by both programs (the role the platform's JSON serialisation
// plays). Two writing orders exist: generic values are written with keys in ascending byte order
// (`Value`, backed by std::map) and records in their declared order (`Ordered`).
//
// Readers of a file written by another program are strict: a duplicate key anywhere, a wrong kind
// or an out-of-range number makes the whole document unreadable. All functions are pure and may
// be called from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace json {

using Value = nlohmann::json;           // keys sorted: generic values
using Ordered = nlohmann::ordered_json; // keys in insertion order: records

// Parses one complete JSON document. Refuses invalid UTF-8, trailing content, duplicate keys in
// any object at any depth, and objects or arrays nested more than `max_depth` levels deep (the
// outermost value is level 1). The error names what was wrong.
inline constexpr std::size_t kMaxParseDepth = 512;
std::expected<Value, std::string> parse_strict(std::string_view text, std::size_t max_depth = kMaxParseDepth);
std::expected<Ordered, std::string> parse_strict_ordered(std::string_view text, std::size_t max_depth = kMaxParseDepth);

// Compact text; generic values come out with sorted keys, records in declared order.
std::string dump_compact(const Value& v);
std::string dump_compact(const Ordered& v);
// Pretty text with two-space indentation.
std::string dump_pretty(const Value& v);
std::string dump_pretty(const Ordered& v);

// The shortest decimal text that reads back to the same double: plain notation for magnitudes
// from 1e-7 up to (not including) 1e21, with ".0" on integral values (1500 -> "1500.0"), exponent
// notation outside that range ("1e+21", "5e-324"). NaN and infinities have no JSON form: error.
std::expected<std::string, std::string> format_double(double d);

// Pretty text for files handed to the other program, byte-stable: two spaces per level, each entry
// and each array element on its own line, `"key": value`, "[]" and "{}" when empty, no newline
// after the last brace, strings with the standard escapes and other characters as UTF-8, doubles
// through format_double (so the text fails when a double is not finite).
std::expected<std::string, std::string> dump_file_text(const Ordered& v);

// Strict field readers for decoding records. Each returns the value, or an error naming the key.
// `optional_*` answers nothing for an absent key; an explicit null counts as absent only where
// `null_is_absent` is set, otherwise it is a wrong kind.
//
// Integers: a number written with a fraction or exponent (1.0, 1e3) is not an integer; unsigned
// readers refuse negatives; values outside the target type are out of range.
namespace field {

std::expected<bool, std::string> get_bool(const Value& obj, std::string_view key);
std::expected<std::int64_t, std::string> get_i64(const Value& obj, std::string_view key);
std::expected<std::uint64_t, std::string> get_u64(const Value& obj, std::string_view key);
// Any JSON number, returned as a double; must be finite.
std::expected<double, std::string> get_number(const Value& obj, std::string_view key);
std::expected<std::string, std::string> get_string(const Value& obj, std::string_view key);
std::expected<const Value*, std::string> get_object(const Value& obj, std::string_view key);
std::expected<const Value*, std::string> get_array(const Value& obj, std::string_view key);
// An array whose every element is a string; the error names the key and the first bad element.
std::expected<std::vector<std::string>, std::string> get_string_array(const Value& obj, std::string_view key);

std::expected<std::optional<bool>, std::string> optional_bool(const Value& obj, std::string_view key,
                                                              bool null_is_absent = false);
std::expected<std::optional<std::int64_t>, std::string> optional_i64(const Value& obj, std::string_view key,
                                                                     bool null_is_absent = false);
std::expected<std::optional<std::uint64_t>, std::string> optional_u64(const Value& obj, std::string_view key,
                                                                      bool null_is_absent = false);
std::expected<std::optional<double>, std::string> optional_number(const Value& obj, std::string_view key,
                                                                  bool null_is_absent = false);
std::expected<std::optional<std::string>, std::string> optional_string(const Value& obj, std::string_view key,
                                                                       bool null_is_absent = false);

// The kind of a value as a word for error messages ("string", "unsigned integer", ...).
std::string_view kind_name(const Value& v);

}  // namespace field
}  // namespace json
