/*
 * Reads typed fields out of a JSON record that may be an object or an array of values in declared
 * order. Table::of checks the outer shape once and Table::at hides the difference between the two
 * forms, so the readers work by name alone. Required readers go through one lookup that reports a
 * missing field; optional and defaulted readers test for absence themselves first. Failures come
 * back as text naming the record and field, and nothing is converted from one JSON kind to
 * another.
 */
#include "friend_focus/fields.h"

#include <limits>

#include <fmt/format.h>

namespace friend_focus::fields {

namespace {

std::string missing(const Table& t, std::string_view name) {
  return fmt::format("{}: missing field `{}`", t.record(), name);
}
std::string wrong(const Table& t, std::string_view name, std::string_view expected, const json::Value& found) {
  return fmt::format("{}: field `{}`: expected {}, found {}", t.record(), name, expected,
                     json::field::kind_name(found));
}

// Tests presence only: a JSON null is returned like any other value, and it is the caller's kind
// check that refuses it. The pointer leads into the parsed document, so it is valid only as long
// as that document is.
Read<const json::Value*> required(const Table& t, std::string_view name) {
  const json::Value* v = t.at(name);
  if (v == nullptr) return std::unexpected(missing(t, name));
  return v;
}

}  // namespace

// The table keeps a pointer to v and views of the names and the record name, not copies, so all of
// them must outlive it. The order of names matters for arrays, where a name's index is the
// position of its value. With three names, an array of two is refused under exact but accepted
// under up_to, and the third field then reads as absent.
Read<Table> Table::of(const json::Value& v, std::initializer_list<std::string_view> names, Arity arity,
                      std::string_view record) {
  Table t;
  t.value_ = &v;
  t.names_.assign(names.begin(), names.end());
  t.record_ = record;
  if (v.is_object()) return t;
  if (!v.is_array())
    return std::unexpected(fmt::format("expected a map or a sequence, found {}", json::field::kind_name(v)));
  const bool fits = arity == Arity::exact ? v.size() == names.size() : v.size() <= names.size();
  if (!fits)
    return std::unexpected(fmt::format("{}: a sequence of {} elements, expected {}{}", record, v.size(),
                                       arity == Arity::exact ? "" : "at most ", names.size()));
  return t;
}

const json::Value* Table::at(std::string_view name) const {
  // Object lookup does not consult names_, so a name missing from the declared list is still found
  // here, whereas in the array form it gives nullptr.
  if (value_->is_object()) {
    auto it = value_->find(name);
    return it == value_->end() ? nullptr : &*it;
  }
  for (std::size_t i = 0; i < names_.size(); ++i) {
    if (names_[i] != name) continue;
    // The size check covers arrays that stopped early under up_to; without it the index would run
    // past the end.
    return i < value_->size() ? &(*value_)[i] : nullptr;
  }
  return nullptr;
}

std::optional<std::uint64_t> as_unsigned(const json::Value& v, std::uint64_t max) {
  if (v.is_number_unsigned()) {
    const auto n = v.get<std::uint64_t>();
    if (n <= max) return n;
    return std::nullopt;
  }
  // Reached by integers held in signed form. The sign is tested before the cast, because -1 cast
  // to unsigned would become the largest value and could pass a 64-bit limit.
  if (v.is_number_integer()) {
    const auto n = v.get<std::int64_t>();
    if (n >= 0 && static_cast<std::uint64_t>(n) <= max) return static_cast<std::uint64_t>(n);
  }
  return std::nullopt;
}

Read<std::string> string(const Table& t, std::string_view name) {
  auto v = required(t, name);
  if (!v) return std::unexpected(v.error());
  if (!(*v)->is_string()) return std::unexpected(wrong(t, name, "a string", **v));
  return (*v)->get<std::string>();
}

Read<bool> boolean(const Table& t, std::string_view name) {
  auto v = required(t, name);
  if (!v) return std::unexpected(v.error());
  if (!(*v)->is_boolean()) return std::unexpected(wrong(t, name, "a boolean", **v));
  return (*v)->get<bool>();
}

Read<std::uint32_t> u32(const Table& t, std::string_view name) {
  auto v = required(t, name);
  if (!v) return std::unexpected(v.error());
  // The limit is applied at 64 bits, before narrowing: 4294967296 is refused here, where a bare
  // cast would turn it into 0.
  auto n = as_unsigned(**v, std::numeric_limits<std::uint32_t>::max());
  if (!n) return std::unexpected(wrong(t, name, "an unsigned 32-bit integer", **v));
  return static_cast<std::uint32_t>(*n);
}

Read<std::uint64_t> u64(const Table& t, std::string_view name) {
  auto v = required(t, name);
  if (!v) return std::unexpected(v.error());
  auto n = as_unsigned(**v, std::numeric_limits<std::uint64_t>::max());
  if (!n) return std::unexpected(wrong(t, name, "an unsigned 64-bit integer", **v));
  return *n;
}

namespace {
// Shared by strings and strings_or_empty, which differ only in how they treat an absent field. One
// element of another kind fails the whole list, and the error then reports that element's kind,
// not the list's.
Read<std::vector<std::string>> string_list(const Table& t, std::string_view name, const json::Value& v) {
  if (!v.is_array()) return std::unexpected(wrong(t, name, "a list of strings", v));
  std::vector<std::string> out;
  out.reserve(v.size());
  for (const auto& e : v) {
    if (!e.is_string()) return std::unexpected(wrong(t, name, "a list of strings", e));
    out.push_back(e.get<std::string>());
  }
  return out;
}
}  // namespace

Read<std::vector<std::string>> strings(const Table& t, std::string_view name) {
  auto v = required(t, name);
  if (!v) return std::unexpected(v.error());
  return string_list(t, name, **v);
}

// Null counts as present here; opt_value is the reader that treats it as absent.
Read<const json::Value*> value(const Table& t, std::string_view name) { return required(t, name); }

Read<std::optional<std::string>> opt_string(const Table& t, std::string_view name) {
  const json::Value* v = t.at(name);
  if (v == nullptr || v->is_null()) return std::optional<std::string>{};
  if (!v->is_string()) return std::unexpected(wrong(t, name, "a string or null", *v));
  return v->get<std::string>();
}

Read<std::optional<std::uint64_t>> opt_u64(const Table& t, std::string_view name) {
  const json::Value* v = t.at(name);
  if (v == nullptr || v->is_null()) return std::optional<std::uint64_t>{};
  auto n = as_unsigned(*v, std::numeric_limits<std::uint64_t>::max());
  if (!n) return std::unexpected(wrong(t, name, "an unsigned 64-bit integer or null", *v));
  // n is already an optional holding the number, so it becomes the result as it is.
  return n;
}

Read<std::optional<bool>> opt_boolean(const Table& t, std::string_view name) {
  const json::Value* v = t.at(name);
  if (v == nullptr || v->is_null()) return std::optional<bool>{};
  if (!v->is_boolean()) return std::unexpected(wrong(t, name, "a boolean or null", *v));
  return v->get<bool>();
}

const json::Value* opt_value(const Table& t, std::string_view name) {
  const json::Value* v = t.at(name);
  return v == nullptr || v->is_null() ? nullptr : v;
}

Read<bool> flag(const Table& t, std::string_view name) {
  // Only absence gives the default. A null is a present value, so it goes on to boolean and fails
  // there; string_or_empty works the same way.
  if (t.at(name) == nullptr) return false;
  return boolean(t, name);
}

Read<std::string> string_or_empty(const Table& t, std::string_view name) {
  if (t.at(name) == nullptr) return std::string();
  return string(t, name);
}

Read<std::vector<std::string>> strings_or_empty(const Table& t, std::string_view name) {
  const json::Value* v = t.at(name);
  // Tests for nullptr alone, so a null field reaches string_list and is refused as not being a
  // list.
  if (v == nullptr) return std::vector<std::string>{};
  return string_list(t, name, *v);
}

}  // namespace friend_focus::fields
