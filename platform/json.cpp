/*
 * Wraps the JSON library in both directions and reports bad input as error text. Parsing into
 * Value or Ordered runs through one template, whose callback refuses repeated keys and deep
 * nesting while the parser is still at work. Writing has two routes: dump leaves all formatting to
 * the library, while write_file_text lays out objects and arrays itself and sends fractions
 * through format_double. The getters in `field` join a lookup, required or optional, with a
 * converter that checks the kind of the value, so their messages can name the key at fault.
 */
#include "platform/json.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <set>
#include <vector>

namespace json {
namespace {

// Thrown by the callback and caught in the same function. Returning false from the callback would
// not do: the library then drops the value and parses on.
struct DuplicateKey {
  std::string key;
};
struct TooDeep {};

// Parses with a callback that keeps one set of seen keys per open object and refuses an object or
// array opened below `max_depth` levels, before the parser builds it.
template <typename J>
std::expected<J, std::string> parse_with_duplicate_check(std::string_view text, std::size_t max_depth) {
  // A stack with the innermost open object last; arrays add nothing, as they have no keys. In
  // {"a":{"a":1},"b":2} the inner "a" goes into its own set, which is gone again when "b" is
  // checked against the outer one. In {"a":1,"a":2} the second insert fails and ends the parse.
  std::vector<std::set<std::string>> open;
  auto cb = [&open, max_depth](int depth, typename J::parse_event_t ev, J& parsed) -> bool {
    switch (ev) {
      case J::parse_event_t::array_start:
        // `depth` counts the containers already open, so the outermost one has 0. With max_depth
        // 2, [[1]] passes and [[[1]]] is refused at its third bracket.
        if (static_cast<std::size_t>(depth) >= max_depth) throw TooDeep{};
        break;
      case J::parse_event_t::object_start:
        if (static_cast<std::size_t>(depth) >= max_depth) throw TooDeep{};
        open.emplace_back();
        break;
      case J::parse_event_t::object_end:
        if (!open.empty()) open.pop_back();
        break;
      case J::parse_event_t::key: {
        const auto& k = parsed.template get_ref<const std::string&>();
        if (!open.empty() && !open.back().insert(k).second) throw DuplicateKey{k};
        break;
      }
      default:
        break;
    }
    return true;
  };
  try {
    // Exceptions stay on because the message for malformed text is taken from what() below.
    // Comments in the text count as syntax errors.
    return J::parse(text.begin(), text.end(), cb, /*allow_exceptions=*/true, /*ignore_comments=*/false);
  } catch (const DuplicateKey& d) {
    return std::unexpected("duplicate key \"" + d.key + "\"");
  } catch (const TooDeep&) {
    return std::unexpected("nested deeper than " + std::to_string(max_depth) + " levels");
  } catch (const std::exception& e) {
    return std::unexpected(std::string("invalid JSON: ") + e.what());
  }
}

template <typename J>
std::string dump(const J& v, int indent) {
  // Replace invalid UTF-8 rather than throw: every string we hold was validated on the way in,
  // and a writer must never fail half-way.
  return v.dump(indent, ' ', false, J::error_handler_t::replace);
}

}  // namespace

std::expected<Value, std::string> parse_strict(std::string_view text, std::size_t max_depth) {
  return parse_with_duplicate_check<Value>(text, max_depth);
}
std::expected<Ordered, std::string> parse_strict_ordered(std::string_view text, std::size_t max_depth) {
  return parse_with_duplicate_check<Ordered>(text, max_depth);
}

// An indent of -1 is the library's form on a single line; 2 puts members on lines of their own,
// two spaces deeper per level.
std::string dump_compact(const Value& v) { return dump(v, -1); }
std::string dump_compact(const Ordered& v) { return dump(v, -1); }
std::string dump_pretty(const Value& v) { return dump(v, 2); }
std::string dump_pretty(const Ordered& v) { return dump(v, 2); }

std::expected<std::string, std::string> format_double(double d) {
  if (!std::isfinite(d)) return std::unexpected(std::string("number is not finite"));
  char buf[400];
  const double mag = std::fabs(d);
  // Zero is named separately because it lies below the lower limit. The upper limit keeps the
  // plain form to at most 21 digits before the point.
  const bool plain = mag == 0.0 || (mag >= 1e-7 && mag < 1e21);
  // Without a precision, to_chars gives the shortest digits that read back to the same value.
  auto r = plain ? std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed)
                 : std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  if (r.ec != std::errc{}) return std::unexpected(std::string("cannot format number"));
  std::string out(buf, r.ptr);
  // Without the ".0" a whole number would be read back as an integer. The scientific form needs
  // none, since its exponent already marks it as a floating-point number.
  if (plain && out.find('.') == std::string::npos) out += ".0";
  return out;
}

namespace {

// Appends `v` to `out`, calling itself for members and elements. On failure `out` keeps what was
// written so far, so a caller must discard it. Each level puts its place in front of the error: a
// NaN as third element under "a" gives: key "a": element 2: number is not finite.
std::expected<void, std::string> write_file_text(const Ordered& v, int depth, std::string& out) {
  // Members sit one level deeper than the bracket that closes them: at depth 1 that is 4 spaces
  // against 2.
  const std::string pad(static_cast<std::size_t>(depth + 1) * 2, ' ');
  const std::string close_pad(static_cast<std::size_t>(depth) * 2, ' ');
  switch (v.type()) {
    case Ordered::value_t::object: {
      if (v.empty()) {
        out += "{}";
        return {};
      }
      out += "{\n";
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ",\n";
        first = false;
        out += pad;
        // The key goes through the library as a string value, which adds the quotes and escapes
        // what is inside.
        out += dump(Ordered(it.key()), -1);
        out += ": ";
        if (auto r = write_file_text(it.value(), depth + 1, out); !r)
          return std::unexpected("key \"" + it.key() + "\": " + r.error());
      }
      out += "\n" + close_pad + "}";
      return {};
    }
    case Ordered::value_t::array: {
      if (v.empty()) {
        out += "[]";
        return {};
      }
      out += "[\n";
      for (std::size_t i = 0; i < v.size(); ++i) {
        if (i != 0) out += ",\n";
        out += pad;
        if (auto r = write_file_text(v[i], depth + 1, out); !r)
          return std::unexpected("element " + std::to_string(i) + ": " + r.error());
      }
      out += "\n" + close_pad + "]";
      return {};
    }
    case Ordered::value_t::number_float: {
      // Not left to the library, whose dump writes NaN and infinity as null and so would lose the
      // value without an error.
      auto text = format_double(v.get<double>());
      if (!text) return std::unexpected(text.error());
      out += *text;
      return {};
    }
    // The library's dump would print some text even for these, so they have to be refused before
    // the default case.
    case Ordered::value_t::binary:
    case Ordered::value_t::discarded:
      return std::unexpected(std::string("value has no JSON form"));
    default:
      out += dump(v, -1);
      return {};
  }
}

}  // namespace

// Hands out the text only when the whole value was written; a partial one is dropped with the
// error. No newline is added at the end.
std::expected<std::string, std::string> dump_file_text(const Ordered& v) {
  std::string out;
  if (auto r = write_file_text(v, 0, out); !r) return std::unexpected(r.error());
  return out;
}

namespace field {

// Names the kind as the library stores it, for error messages. The parser keeps 5 as unsigned and
// -5 as signed, so the two get different names.
std::string_view kind_name(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null: return "null";
    case Value::value_t::boolean: return "boolean";
    case Value::value_t::string: return "string";
    case Value::value_t::number_integer: return "integer";
    case Value::value_t::number_unsigned: return "unsigned integer";
    case Value::value_t::number_float: return "number with a fraction";
    case Value::value_t::object: return "object";
    case Value::value_t::array: return "array";
    case Value::value_t::binary: return "binary";
    case Value::value_t::discarded: return "discarded";
  }
  return "unknown";
}

namespace {

std::string wrong_kind(std::string_view key, std::string_view want, const Value& got) {
  return "key \"" + std::string(key) + "\": expected " + std::string(want) + ", found " +
         std::string(kind_name(got));
}

// The pointer leads into `obj`, so it is good only while `obj` lives and that member stays in
// place. The check for an object comes first so that a wrong container is not reported as a
// missing key.
std::expected<const Value*, std::string> member(const Value& obj, std::string_view key) {
  if (!obj.is_object()) return std::unexpected("expected an object, found " + std::string(kind_name(obj)));
  auto it = obj.find(key);
  if (it == obj.end()) return std::unexpected("missing key \"" + std::string(key) + "\"");
  return &*it;
}

std::expected<bool, std::string> as_bool(const Value& v, std::string_view key) {
  if (!v.is_boolean()) return std::unexpected(wrong_kind(key, "boolean", v));
  return v.get<bool>();
}

// is_number_integer() is true for unsigned values as well, hence the double test. An unsigned
// value is compared with the limit before the cast: 9223372036854775807 passes, and one more is
// refused instead of turning negative. 5.0 is refused too, as it is stored as floating point.
std::expected<std::int64_t, std::string> as_i64(const Value& v, std::string_view key) {
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return std::unexpected("key \"" + std::string(key) + "\": integer out of range");
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_float()) return std::unexpected("key \"" + std::string(key) + "\": expected an integer");
  return std::unexpected(wrong_kind(key, "integer", v));
}

// Unsigned values must be taken first, because is_number_integer() is true for them too. What
// reaches the second test is signed, which the parser uses for integers with a minus sign.
std::expected<std::uint64_t, std::string> as_u64(const Value& v, std::string_view key) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer())
    return std::unexpected("key \"" + std::string(key) + "\": expected a non-negative integer");
  if (v.is_number_float())
    return std::unexpected("key \"" + std::string(key) + "\": expected a non-negative integer");
  return std::unexpected(wrong_kind(key, "non-negative integer", v));
}

// Accepts integers as well: 3 comes back as 3.0. Above 2^53 an integer may be rounded to the
// nearest double.
std::expected<double, std::string> as_number(const Value& v, std::string_view key) {
  if (!v.is_number()) return std::unexpected(wrong_kind(key, "number", v));
  double d = v.get<double>();
  if (!std::isfinite(d)) return std::unexpected("key \"" + std::string(key) + "\": number out of range");
  return d;
}

std::expected<std::string, std::string> as_string(const Value& v, std::string_view key) {
  if (!v.is_string()) return std::unexpected(wrong_kind(key, "string", v));
  return v.get<std::string>();
}

// Tells three outcomes apart: an error, an empty optional for an absent key, and a value. A value
// of the wrong kind is an error, not an absence. Null is absent only with null_is_absent;
// otherwise it goes to `conv`, and the converters here refuse it.
template <typename T, typename Conv>
std::expected<std::optional<T>, std::string> optional_of(const Value& obj, std::string_view key, bool null_is_absent,
                                                         Conv conv) {
  if (!obj.is_object()) return std::unexpected("expected an object, found " + std::string(kind_name(obj)));
  auto it = obj.find(key);
  if (it == obj.end() || (null_is_absent && it->is_null())) return std::optional<T>{};
  auto r = conv(*it, key);
  if (!r) return std::unexpected(r.error());
  return std::optional<T>{*r};
}

// `**m` unwraps the expected and then the pointer, so `conv` sees the member itself and not a
// copy.
template <typename T, typename Conv>
std::expected<T, std::string> required_of(const Value& obj, std::string_view key, Conv conv) {
  auto m = member(obj, key);
  if (!m) return std::unexpected(m.error());
  return conv(**m, key);
}

}  // namespace

// In the required getters a missing key and a null are both errors, with different texts: missing
// key "k" against key "k": expected boolean, found null.
std::expected<bool, std::string> get_bool(const Value& o, std::string_view k) { return required_of<bool>(o, k, as_bool); }
std::expected<std::int64_t, std::string> get_i64(const Value& o, std::string_view k) {
  return required_of<std::int64_t>(o, k, as_i64);
}
std::expected<std::uint64_t, std::string> get_u64(const Value& o, std::string_view k) {
  return required_of<std::uint64_t>(o, k, as_u64);
}
std::expected<double, std::string> get_number(const Value& o, std::string_view k) {
  return required_of<double>(o, k, as_number);
}
std::expected<std::string, std::string> get_string(const Value& o, std::string_view k) {
  return required_of<std::string>(o, k, as_string);
}
// The result points into `o`, as with member(), so `o` must outlive its use. The same holds for
// get_array.
std::expected<const Value*, std::string> get_object(const Value& o, std::string_view k) {
  auto m = member(o, k);
  if (!m) return std::unexpected(m.error());
  if (!(*m)->is_object()) return std::unexpected(wrong_kind(k, "object", **m));
  return *m;
}
std::expected<const Value*, std::string> get_array(const Value& o, std::string_view k) {
  auto m = member(o, k);
  if (!m) return std::unexpected(m.error());
  if (!(*m)->is_array()) return std::unexpected(wrong_kind(k, "array", **m));
  return *m;
}

// All or nothing: the first element that is no string ends the call, and the strings gathered so
// far are dropped. ["a",1] fails at element 1, counted from 0.
std::expected<std::vector<std::string>, std::string> get_string_array(const Value& o, std::string_view k) {
  auto arr = get_array(o, k);
  if (!arr) return std::unexpected(arr.error());
  std::vector<std::string> out;
  out.reserve((*arr)->size());
  for (std::size_t i = 0; i < (*arr)->size(); ++i) {
    const Value& e = (**arr)[i];
    if (!e.is_string())
      return std::unexpected("key \"" + std::string(k) + "\": element " + std::to_string(i) + ": expected string, found " +
                             std::string(kind_name(e)));
    out.push_back(e.get<std::string>());
  }
  return out;
}

// `n` is handed on as null_is_absent here and in the optional getters below: with true, {"k":null}
// reads like {}.
std::expected<std::optional<bool>, std::string> optional_bool(const Value& o, std::string_view k, bool n) {
  return optional_of<bool>(o, k, n, as_bool);
}
std::expected<std::optional<std::int64_t>, std::string> optional_i64(const Value& o, std::string_view k, bool n) {
  return optional_of<std::int64_t>(o, k, n, as_i64);
}
std::expected<std::optional<std::uint64_t>, std::string> optional_u64(const Value& o, std::string_view k, bool n) {
  return optional_of<std::uint64_t>(o, k, n, as_u64);
}
std::expected<std::optional<double>, std::string> optional_number(const Value& o, std::string_view k, bool n) {
  return optional_of<double>(o, k, n, as_number);
}
std::expected<std::optional<std::string>, std::string> optional_string(const Value& o, std::string_view k, bool n) {
  return optional_of<std::string>(o, k, n, as_string);
}

}  // namespace field
}  // namespace json
