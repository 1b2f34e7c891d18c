/*
 * Reads property lists through libplist into PlistValue trees, writes flat string dictionaries,
 * and renders values as text. read_plist parses the bytes and copies the nodes with to_value,
 * after which the libplist tree is freed. Dates and data become objects with the single key $date
 * or $data, and the text functions recognise exactly that shape, so both sides must change
 * together.
 */
#include "standin/plist_file.h"

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <limits>
#include <memory>

#include <plist/plist.h>

#include "platform/input_file.h"

namespace standin {
namespace {

// Seconds between 1970-01-01 and 2001-01-01, the epoch of property-list dates.
constexpr std::int64_t kPlistEpoch = 978'307'200;

// Freeing a root frees its whole tree, so a PlistPtr must hold a root, not a node borrowed from
// one.
struct PlistFree {
  void operator()(void* p) const { plist_free(static_cast<plist_t>(p)); }
};
using PlistPtr = std::unique_ptr<void, PlistFree>;

// libplist hands out malloc'ed strings (2.2 has no plist_mem_free).
std::string take_string(char* s) {
  std::string out = s != nullptr ? s : "";
  std::free(s);
  return out;
}

PlistValue to_value(plist_t node) {
  switch (plist_get_node_type(node)) {
    case PLIST_BOOLEAN: {
      std::uint8_t b = 0;
      plist_get_bool_val(node, &b);
      return b != 0;
    }
    case PLIST_UINT: {
      // This libplist keeps negative integers as their two's complement in the unsigned field.
      std::uint64_t u = 0;
      plist_get_uint_val(node, &u);
      // -1 arrives as 2^64 - 1, above the signed maximum, and the cast brings back -1.
      if (u > std::uint64_t(std::numeric_limits<std::int64_t>::max())) return static_cast<std::int64_t>(u);
      return u;
    }
    case PLIST_REAL: {
      double d = 0;
      plist_get_real_val(node, &d);
      return d;
    }
    case PLIST_STRING: {
      char* s = nullptr;
      plist_get_string_val(node, &s);
      return take_string(s);
    }
    case PLIST_KEY: {
      char* s = nullptr;
      plist_get_key_val(node, &s);
      return take_string(s);
    }
    case PLIST_ARRAY: {
      PlistValue arr = PlistValue::array();
      for (std::uint32_t i = 0; i < plist_array_get_size(node); ++i)
        arr.push_back(to_value(plist_array_get_item(node, i)));
      return arr;
    }
    case PLIST_DICT: {
      PlistValue obj = PlistValue::object();
      plist_dict_iter it = nullptr;
      plist_dict_new_iter(node, &it);
      while (it != nullptr) {
        char* key = nullptr;
        plist_t value = nullptr;
        plist_dict_next_item(node, it, &key, &value);
        // A null key marks the end of the dictionary. Each key is a fresh string that take_string
        // frees, while value still belongs to the dictionary.
        if (key == nullptr) break;
        obj[take_string(key)] = to_value(value);
      }
      std::free(it);
      return obj;
    }
    case PLIST_DATE: {
      std::int32_t sec = 0, usec = 0;
      plist_get_date_val(node, &sec, &usec);
      // Stored dates count from 2001, so sec 0 becomes 978307200 in Unix time; the microseconds
      // are dropped.
      return PlistValue{{"$date", kPlistEpoch + sec}};
    }
    case PLIST_DATA: {
      char* data = nullptr;
      std::uint64_t len = 0;
      plist_get_data_val(node, &data, &len);
      // Only the length is kept, so the content cannot be recovered from the value.
      std::free(data);
      return PlistValue{{"$data", len}};
    }
    case PLIST_UID: {
      std::uint64_t u = 0;
      plist_get_uid_val(node, &u);
      return u;
    }
    default:
      return nullptr;
  }
}

bool plain_word(const std::string& s) {
  if (s.empty()) return false;
  for (unsigned char c : s)
    if (!(std::isalnum(c) || c == '_' || c == '.' || c == '/' || c == '$')) return false;
  return true;
}

std::string quoted(const std::string& s) {
  if (plain_word(s)) return s;
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

// Formats in UTC, which the fixed +0000 relies on: 978307200 gives 2001-01-01 00:00:00 +0000.
std::string date_text(std::int64_t seconds) {
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S +0000", &tm);
  return buf;
}

// Recurses with four spaces per level: at depth 0, entries are indented by 4 and the closing
// bracket by 0. The $date and $data wrappers must be tested before the general object case, or
// they would print as dictionaries.
std::string nested_text(const PlistValue& v, int depth) {
  const std::string pad(static_cast<std::size_t>(depth + 1) * 4, ' ');
  const std::string close(static_cast<std::size_t>(depth) * 4, ' ');
  if (v.is_object() && v.size() == 1 && v.contains("$date") && v["$date"].is_number())
    return quoted(date_text(v["$date"].get<std::int64_t>()));
  if (v.is_object() && v.size() == 1 && v.contains("$data") && v["$data"].is_number())
    return "{length = " + v["$data"].dump() + "}";
  if (v.is_object()) {
    std::string out = "{\n";
    for (auto it = v.begin(); it != v.end(); ++it)
      out += pad + quoted(it.key()) + " = " + nested_text(it.value(), depth + 1) + ";\n";
    return out + close + "}";
  }
  if (v.is_array()) {
    std::string out = "(\n";
    for (std::size_t i = 0; i < v.size(); ++i)
      out += pad + nested_text(v[i], depth + 1) + (i + 1 < v.size() ? ",\n" : "\n");
    return out + close + ")";
  }
  if (v.is_string()) return quoted(v.get<std::string>());
  if (v.is_boolean()) return v.get<bool>() ? "1" : "0";
  return v.dump();
}

}  // namespace

std::expected<PlistValue, std::string> read_plist(const std::filesystem::path& path) {
  // A folder or anything else but a readable file is an error in words (a stream would throw).
  auto read = platform::readInputFile(path, {.maxBytes = std::numeric_limits<std::uint32_t>::max(), .followLinks = true});
  if (!read && read.error() == platform::InputFileError::missing)
    return std::unexpected("cannot read " + path.string() + ": no such file");
  if (!read && read.error() == platform::InputFileError::unreadable)
    return std::unexpected("cannot read " + path.string() + ": not a readable file");
  if (!read) return std::unexpected("not a property list: " + path.string());
  const std::string& bytes = *read;
  // plist_from_memory takes a 32-bit length, so a larger size would be cut short by the cast.
  if (bytes.empty() || bytes.size() > std::numeric_limits<std::uint32_t>::max())
    return std::unexpected("not a property list: " + path.string());
  plist_t root = nullptr;
  plist_from_memory(bytes.data(), static_cast<std::uint32_t>(bytes.size()), &root);
  if (root == nullptr) return std::unexpected("not a property list: " + path.string());
  // to_value copies what it needs, so owner can free the tree on return.
  PlistPtr owner(root);
  return to_value(root);
}

std::expected<void, std::string> write_string_plist(const std::filesystem::path& path,
                                                   const std::map<std::string, std::string>& entries, bool binary) {
  PlistPtr dict(plist_new_dict());
  // The dictionary takes ownership of each new string node, so freeing dict is enough.
  for (const auto& [k, v] : entries) plist_dict_set_item(dict.get(), k.c_str(), plist_new_string(v.c_str()));
  char* data = nullptr;
  std::uint32_t len = 0;
  if (binary)
    plist_to_bin(dict.get(), &data, &len);
  else
    plist_to_xml(dict.get(), &data, &len);
  if (data == nullptr) return std::unexpected(std::string("cannot encode the property list"));
  // Copied so that libplist's buffer can be released, by the function matching its encoder, before
  // the file is written.
  std::string bytes(data, len);
  if (binary)
    plist_to_bin_free(data);
  else
    plist_to_xml_free(data);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  // Closing flushes the buffer, so a late write error such as a full disk shows in the test that
  // follows.
  out.close();
  if (!out) return std::unexpected("cannot write " + path.string());
  return {};
}

// A top-level string or date is printed bare, while nested_text quotes whatever is not a plain
// word. The string a b appears as it is on its own, but in quotes inside an array.
std::string defaults_text(const PlistValue& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_object() && v.size() == 1 && v.contains("$date") && v["$date"].is_number())
    return date_text(v["$date"].get<std::int64_t>());
  return nested_text(v, 0);
}

}  // namespace standin
