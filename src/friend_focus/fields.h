// The one field-table reader behind every study-room record: a record arrives as a JSON object
// keyed by its field names, or as a JSON array of its field values in declared order. Types are
// strict (an unsigned integer is a JSON integer that is not negative and fits its width; 1.0,
// 1e3, "1" and null are refused); keys a record does not know are ignored. A key given twice never
// reaches these readers: every document is parsed with json::parse_strict, which refuses it.
//
// Pure; any thread. Errors name the field and are meant for logs and the shell's argument errors,
// not for the page (record owners replace them with their own sentences).
#pragma once

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.h"

// Unwraps a record read into `out`, or leaves the calling function (which returns a Read) with
// its error.
#define FIELDS_TRY(out, expr)                                                     \
  do {                                                                            \
    auto fields_try_read = (expr);                                                \
    if (!fields_try_read) return std::unexpected(std::move(fields_try_read.error())); \
    out = std::move(*fields_try_read);                                            \
  } while (0)

namespace friend_focus::fields {

template <class T>
using Read = std::expected<T, std::string>;

enum class Arity {
  exact,  // an array must hold exactly one element per field
  up_to,  // an array may stop early: the missing trailing fields are absent
};

// A record's fields, looked up by name whichever form the record came in.
class Table {
 public:
  // Fails when `v` is neither an object nor an array, or is an array of the wrong length.
  static Read<Table> of(const json::Value& v, std::initializer_list<std::string_view> names, Arity arity,
                        std::string_view record);

  // The value of a field; nullptr when absent (JSON null is returned as a value).
  const json::Value* at(std::string_view name) const;
  std::string_view record() const { return record_; }

 private:
  const json::Value* value_ = nullptr;
  std::vector<std::string_view> names_;
  std::string_view record_;
};

// Required fields: absent or of another kind is an error.
Read<std::string> string(const Table& t, std::string_view name);
Read<bool> boolean(const Table& t, std::string_view name);
Read<std::uint32_t> u32(const Table& t, std::string_view name);
Read<std::uint64_t> u64(const Table& t, std::string_view name);
Read<std::vector<std::string>> strings(const Table& t, std::string_view name);
// A required field of any JSON kind.
Read<const json::Value*> value(const Table& t, std::string_view name);

// Optional fields: absent or null is no value; any other kind is an error.
Read<std::optional<std::string>> opt_string(const Table& t, std::string_view name);
Read<std::optional<std::uint64_t>> opt_u64(const Table& t, std::string_view name);
Read<std::optional<bool>> opt_boolean(const Table& t, std::string_view name);
// Present and not null, else none.
const json::Value* opt_value(const Table& t, std::string_view name);

// Fields with a default when absent; null is a wrong kind.
Read<bool> flag(const Table& t, std::string_view name);                          // absent: false
Read<std::string> string_or_empty(const Table& t, std::string_view name);        // absent: ""
Read<std::vector<std::string>> strings_or_empty(const Table& t, std::string_view name);  // absent: []

// The value as an unsigned integer of at most `max`, or nothing.
std::optional<std::uint64_t> as_unsigned(const json::Value& v, std::uint64_t max);

// Every element of an array read with `read`; the first failure decides.
template <class T, class F>
Read<std::vector<T>> list(const json::Value& v, std::string_view what, F read) {
  if (!v.is_array()) return std::unexpected(std::string(what) + ": expected a list");
  std::vector<T> out;
  out.reserve(v.size());
  for (const auto& element : v) {
    auto r = read(element);
    if (!r) return std::unexpected(std::string(what) + ": " + r.error());
    out.push_back(std::move(*r));
  }
  return out;
}

}  // namespace friend_focus::fields
