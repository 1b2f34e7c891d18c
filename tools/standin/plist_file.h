// Property-list files for the stand-in tools of the simulated Mac, in both encodings a Mac uses
// (XML and binary "bplist00"), through libplist. Reading gives the tree as a JSON value so callers
// need no libplist types: dictionaries become objects, arrays arrays, strings strings, integers and
// reals numbers, booleans booleans; dates become {"$date": seconds since 1970} and data
// {"$data": byte count}, which only the printing of `defaults` looks at.
#pragma once

#include <expected>
#include <filesystem>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

namespace standin {

using PlistValue = nlohmann::ordered_json;

// Errors: "cannot read {path}: {why}", "not a property list: {path}".
std::expected<PlistValue, std::string> read_plist(const std::filesystem::path& path);

// Writes a dictionary of strings (an Info.plist) as XML or binary.
std::expected<void, std::string> write_string_plist(const std::filesystem::path& path,
                                                   const std::map<std::string, std::string>& entries, bool binary);

// The value as `defaults read` prints it: a string as it is, a number in decimal, a boolean as 1 or
// 0, arrays and dictionaries in the old bracketed notation with four spaces per level.
std::string defaults_text(const PlistValue& v);

}  // namespace standin
