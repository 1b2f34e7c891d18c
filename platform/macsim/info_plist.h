// A bundle's Contents/Info.plist: the keys the simulated Mac needs to treat a folder
// "<Name>.app" as an application (identifier, name, executable, version, icon file, declared URL
// schemes).
// XML and binary property lists are both read. Pure functions; any thread.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/json.h"

namespace macsim {

// A whole property list (XML or binary) as a JSON-shaped value: dictionary → object, array → array,
// string → string, integer and real → number, boolean → boolean, date → its XML text
// ("2001-01-01T00:00:00Z"), data → standard base64, UID → number. Integers at or above 2^63 are
// taken as the negative numbers they encode. At most 4 MiB of input.
std::expected<json::Value, std::string> plistToJson(const std::string& bytes);

// <bundle>/Contents/Info.plist as a JSON object; an error when it is missing, unreadable, no
// property list, or not a dictionary.
std::expected<json::Value, std::string> readInfoDictionary(const std::filesystem::path& bundle);

struct BundleInfo {
  std::optional<std::string> identifier;    // CFBundleIdentifier
  std::optional<std::string> name;          // CFBundleName
  std::optional<std::string> executable;    // CFBundleExecutable
  std::optional<std::string> shortVersion;  // CFBundleShortVersionString
  std::optional<std::string> iconFile;      // CFBundleIconFile (an .icns file in Contents/Resources)
  // Every string of every CFBundleURLTypes[i].CFBundleURLSchemes, as written, in file order.
  std::vector<std::string> urlSchemes;

  bool operator==(const BundleInfo&) const = default;
};

// Parses property-list bytes whose top level is a dictionary. A key holding a value of another kind
// than the one above counts as absent, as do malformed URL-type entries; bytes that are no property
// list, or whose top level is not a dictionary, are an error.
std::expected<BundleInfo, std::string> parseInfoPlist(const std::string& bytes);
// The same fields from a dictionary already converted by plistToJson.
BundleInfo bundleInfoFromDictionary(const json::Value& dict);

// Reads <bundle>/Contents/Info.plist (at most 4 MiB).
std::expected<BundleInfo, std::string> readBundleInfo(const std::filesystem::path& bundle);

// An XML property list holding the present fields (URL schemes as one CFBundleURLTypes entry).
std::string infoPlistXml(const BundleInfo& info);

// The name an application shows: CFBundleName, else the bundle folder's name without ".app".
std::string displayName(const BundleInfo& info, const std::filesystem::path& bundle);

}  // namespace macsim
