// Application bundles (the role NSBundle plays): the information dictionary of a bundle folder
// ("<Name>.app", read from its "Contents/Info.plist"), as a JSON-shaped value: a property-list
// dictionary becomes an object, an array an array, a string a string, an integer or real a number,
// a boolean a boolean; dates and data become strings.
//
// Threads: implementations are stateless or internally synchronised; any thread may call.
#pragma once

#include <filesystem>
#include <optional>

#include "platform/json.h"

namespace platform {

class BundleInfo {
 public:
  virtual ~BundleInfo() = default;
  // The information dictionary of the bundle at `bundle`; none when the folder is no bundle or
  // its Info.plist is missing or unreadable. The result, when present, is a JSON object.
  virtual std::optional<json::Value> infoDictionary(const std::filesystem::path& bundle) const = 0;
};

}  // namespace platform
