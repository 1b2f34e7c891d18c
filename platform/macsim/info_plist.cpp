/*
 * Turns property lists into JSON-shaped values, picks an application's fields out of them, and
 * writes such fields back as XML. Reading runs as a chain: readBundleInfo calls
 * readInfoDictionary, which loads the bytes and hands them to plistToJson, whose recursive convert
 * copies the libplist tree; bundleInfoFromDictionary then selects the fields. parseInfoPlist joins
 * the same chain with bytes already in memory. Nothing is cached between calls, and no libplist
 * node outlives the function that created it. Damaged bytes are an error, while a field of the
 * wrong kind is merely left out.
 */
#include "platform/macsim/info_plist.h"

#include <plist/plist.h>

#include "platform/input_file.h"

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <memory>

namespace macsim {
namespace {

// plist_free releases a node with everything below it, so only the root of a tree may be held in a
// PlistPtr; owning a child as well would free it twice.
struct PlistFree {
  void operator()(plist_t p) const { plist_free(p); }
};
using PlistPtr = std::unique_ptr<void, PlistFree>;

// 4194304 bytes. The limit is applied when the file is read and again in plistToJson, which also
// takes bytes from other callers; it keeps the size within the 32-bit length that
// plist_from_memory is given.
constexpr std::uintmax_t kMaxInfoPlistBytes = 4u << 20;
// Bounds the recursion of convert, and so its stack use. The root has depth 0, so a value at depth
// 64 still converts and one at depth 65 fails the whole list.
constexpr int kMaxDepth = 64;
// Property-list dates count seconds from 2001-01-01T00:00:00Z.
constexpr std::int64_t kPlistEpochUnixSeconds = 978307200;

// Packs three bytes into 24 bits and emits four 6-bit digits, with "=" for missing bytes. "Ma"
// gives n = 0x4D6100, digits 19, 22 and 4, and so "TWE="; no input gives an empty string.
std::string base64(const char* data, std::uint64_t length) {
  static const char* const alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((length + 2) / 3 * 4);
  for (std::uint64_t i = 0; i < length; i += 3) {
    // The step through unsigned char matters where char is signed: a byte such as 0xFF would
    // otherwise be sign-extended and set bits outside its own eight.
    std::uint32_t n = static_cast<std::uint32_t>(static_cast<unsigned char>(data[i])) << 16;
    if (i + 1 < length) n |= static_cast<std::uint32_t>(static_cast<unsigned char>(data[i + 1])) << 8;
    if (i + 2 < length) n |= static_cast<unsigned char>(data[i + 2]);
    out += alphabet[(n >> 18) & 63];
    out += alphabet[(n >> 12) & 63];
    out += i + 1 < length ? alphabet[(n >> 6) & 63] : '=';
    out += i + 2 < length ? alphabet[n & 63] : '=';
  }
  return out;
}

// The offset is signed, so dates before 2001 work too; the sum is made in 64 bits and cannot
// overflow. An offset of 86400 gives "2001-01-02T00:00:00Z".
std::string dateText(std::int32_t sec) {
  const std::time_t t = static_cast<std::time_t>(kPlistEpochUnixSeconds + sec);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// Copies a node and its children into a JSON value. The node is only borrowed and stays with the
// tree's owner. The first failure at any level is passed up unchanged, so a caller gets the whole
// value or an error, never a partial one.
std::expected<json::Value, std::string> convert(plist_t node, int depth) {
  if (depth > kMaxDepth) return std::unexpected("property list nested too deeply");
  switch (plist_get_node_type(node)) {
    case PLIST_BOOLEAN: {
      std::uint8_t b = 0;
      plist_get_bool_val(node, &b);
      return json::Value(b != 0);
    }
    case PLIST_UINT: {
      std::uint64_t u = 0;
      plist_get_uint_val(node, &u);
      // libplist hands the integer over as unsigned bits. Above 2^63 - 1 they are reread as
      // signed: 0xFFFFFFFFFFFFFFFF becomes -1, while 2^63 - 1 itself stays positive.
      if (u > static_cast<std::uint64_t>(INT64_MAX)) return json::Value(static_cast<std::int64_t>(u));
      return json::Value(u);
    }
    case PLIST_UID: {
      std::uint64_t u = 0;
      plist_get_uid_val(node, &u);
      return json::Value(u);
    }
    case PLIST_REAL: {
      double d = 0;
      plist_get_real_val(node, &d);
      return json::Value(d);
    }
    case PLIST_STRING:
    case PLIST_KEY: {
      std::uint64_t length = 0;
      // This pointer refers to text inside the node and must not be freed, unlike the copy
      // plist_get_data_val returns below.
      const char* p = plist_get_string_ptr(node, &length);
      return json::Value(p == nullptr ? std::string() : std::string(p, length));
    }
    case PLIST_DATE: {
      std::int32_t sec = 0, usec = 0;
      // The microseconds are read because the call delivers them, then dropped: the text has whole
      // seconds.
      plist_get_date_val(node, &sec, &usec);
      return json::Value(dateText(sec));
    }
    case PLIST_DATA: {
      char* data = nullptr;
      std::uint64_t length = 0;
      plist_get_data_val(node, &data, &length);
      std::string text = base64(data, length);
      std::free(data);  // this libplist has no function of its own to free it
      return json::Value(std::move(text));
    }
    case PLIST_ARRAY: {
      json::Value arr = json::Value::array();
      for (std::uint32_t i = 0; i < plist_array_get_size(node); ++i) {
        auto item = convert(plist_array_get_item(node, i), depth + 1);
        if (!item) return item;
        arr.push_back(std::move(*item));
      }
      return arr;
    }
    case PLIST_DICT: {
      json::Value obj = json::Value::object();
      plist_dict_iter it = nullptr;
      // The iterator is allocated for the caller, so both ways out of the loop, the end and a
      // failed child, have to free it.
      plist_dict_new_iter(node, &it);
      for (;;) {
        char* key = nullptr;
        plist_t value = nullptr;
        plist_dict_next_item(node, it, &key, &value);
        // A null value marks the end of the dictionary; there is no separate count to test.
        if (value == nullptr) {
          std::free(key);
          break;
        }
        // The key is an allocated copy. Taking it into a string first lets it be freed at once,
        // before the recursion below can return early.
        std::string k = key == nullptr ? std::string() : std::string(key);
        std::free(key);
        auto converted = convert(value, depth + 1);
        if (!converted) {
          std::free(it);
          return converted;
        }
        obj[k] = std::move(*converted);
      }
      std::free(it);
      return obj;
    }
    default:
      break;
  }
  return std::unexpected("unsupported property-list value");
}

// Treats a value of another kind like a missing key. An empty string still counts as present,
// which is why displayName tests for it separately.
std::optional<std::string> stringKey(const json::Value& dict, const char* key) {
  auto it = dict.find(key);
  if (it == dict.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::expected<std::string, std::string> readInfoBytes(const std::filesystem::path& bundle) {
  const auto path = bundle / "Contents" / "Info.plist";
  // Any application's bundle is read: a pipe or a device put in place of its Info.plist must not
  // hold the reader (the helper's tick among them).
  auto bytes = platform::readInputFile(path, {.maxBytes = kMaxInfoPlistBytes, .followLinks = true});
  if (bytes) return std::move(*bytes);
  if (bytes.error() == platform::InputFileError::tooLarge) return std::unexpected(path.string() + " is too large");
  return std::unexpected("cannot read " + path.string());
}

}  // namespace

// Takes ownership of the tree before checking it, so each later return frees it. That is possible
// because convert's result holds copies and no pointers into the tree. The top level may be of any
// supported kind; callers that need a dictionary check for it.
std::expected<json::Value, std::string> plistToJson(const std::string& bytes) {
  if (bytes.empty() || bytes.size() > kMaxInfoPlistBytes) return std::unexpected("not a property list");
  plist_t raw = nullptr;
  plist_from_memory(bytes.data(), static_cast<std::uint32_t>(bytes.size()), &raw);
  PlistPtr root(raw);
  if (raw == nullptr) return std::unexpected("not a property list");
  return convert(raw, 0);
}

std::expected<json::Value, std::string> readInfoDictionary(const std::filesystem::path& bundle) {
  auto bytes = readInfoBytes(bundle);
  // Errors from readInfoBytes already name the path, so they pass as they are; those of
  // plistToJson know only bytes and get the path put in front.
  if (!bytes) return std::unexpected(bytes.error());
  auto value = plistToJson(*bytes);
  if (!value) return std::unexpected((bundle / "Contents" / "Info.plist").string() + ": " + value.error());
  if (!value->is_object())
    return std::unexpected((bundle / "Contents" / "Info.plist").string() + ": property list is not a dictionary");
  return value;
}

// Cannot fail: a value that is no object gives a BundleInfo with nothing set. Callers that must
// tell this from a dictionary without known keys check the kind first, as parseInfoPlist does.
BundleInfo bundleInfoFromDictionary(const json::Value& dict) {
  BundleInfo info;
  if (!dict.is_object()) return info;
  info.identifier = stringKey(dict, "CFBundleIdentifier");
  info.name = stringKey(dict, "CFBundleName");
  info.executable = stringKey(dict, "CFBundleExecutable");
  info.shortVersion = stringKey(dict, "CFBundleShortVersionString");
  info.iconFile = stringKey(dict, "CFBundleIconFile");
  auto types = dict.find("CFBundleURLTypes");
  if (types != dict.end() && types->is_array()) {
    // Flattens the schemes of all entries into one list: entries with ["a", "b"] and ["c"] give a,
    // b, c. A malformed entry or scheme is skipped without losing its neighbours, and duplicates
    // are kept.
    for (const auto& type : *types) {
      if (!type.is_object()) continue;
      auto schemes = type.find("CFBundleURLSchemes");
      if (schemes == type.end() || !schemes->is_array()) continue;
      for (const auto& s : *schemes)
        if (s.is_string()) info.urlSchemes.push_back(s.get<std::string>());
    }
  }
  return info;
}

std::expected<BundleInfo, std::string> parseInfoPlist(const std::string& bytes) {
  auto value = plistToJson(bytes);
  if (!value) return std::unexpected(value.error());
  if (!value->is_object()) return std::unexpected("property list is not a dictionary");
  return bundleInfoFromDictionary(*value);
}

std::expected<BundleInfo, std::string> readBundleInfo(const std::filesystem::path& bundle) {
  auto dict = readInfoDictionary(bundle);
  if (!dict) return std::unexpected(dict.error());
  return bundleInfoFromDictionary(*dict);
}

// Builds a tree and serializes it. Parsing the result gives the schemes back in the same order,
// though several original URL entries have become one.
std::string infoPlistXml(const BundleInfo& info) {
  PlistPtr dict(plist_new_dict());
  // Setting an item passes the new node to the dictionary, so it needs no owner of its own; absent
  // fields get no key at all.
  auto put = [&](const char* key, const std::optional<std::string>& value) {
    if (value) plist_dict_set_item(dict.get(), key, plist_new_string(value->c_str()));
  };
  put("CFBundleIdentifier", info.identifier);
  put("CFBundleName", info.name);
  put("CFBundleExecutable", info.executable);
  put("CFBundleShortVersionString", info.shortVersion);
  put("CFBundleIconFile", info.iconFile);
  plist_dict_set_item(dict.get(), "CFBundlePackageType", plist_new_string("APPL"));
  if (!info.urlSchemes.empty()) {
    // Built from the inside out, each container handed to the next. Once types is in dict, freeing
    // dict frees them all.
    plist_t schemes = plist_new_array();
    for (const auto& s : info.urlSchemes) plist_array_append_item(schemes, plist_new_string(s.c_str()));
    plist_t type = plist_new_dict();
    plist_dict_set_item(type, "CFBundleURLSchemes", schemes);
    plist_t types = plist_new_array();
    plist_array_append_item(types, type);
    plist_dict_set_item(dict.get(), "CFBundleURLTypes", types);
  }
  char* xml = nullptr;
  std::uint32_t length = 0;
  plist_to_xml(dict.get(), &xml, &length);
  // If serializing yields no text, the result is an empty string; the caller gets no separate
  // error.
  std::string out(xml == nullptr ? "" : std::string(xml, length));
  plist_to_xml_free(xml);
  return out;
}

std::string displayName(const BundleInfo& info, const std::filesystem::path& bundle) {
  if (info.name && !info.name->empty()) return *info.name;
  auto stem = bundle.filename();
  // A path with a trailing slash has an empty last component: for "/Applications/Foo.app/" the
  // parent path is "/Applications/Foo.app", which supplies the name. Only the last extension goes,
  // so "Foo.beta.app" shows as "Foo.beta".
  if (stem.empty()) stem = bundle.parent_path().filename();
  return stem.replace_extension().string();
}

}  // namespace macsim
