// Bundles for tests: a main bundle whose dictionary and executable the test sets, and a bundle
// reader answering from a table of bundle folders.
//
// Threads: the test's thread only.
#pragma once

#include <map>

#include "platform/bundle_info.h"
#include "platform/main_bundle.h"

namespace platform::fake {

class FakeMainBundle final : public MainBundle {
 public:
  std::optional<json::Value> infoDictionary() const override { return info; }
  std::optional<std::filesystem::path> executablePath() const override { return executable; }

  std::optional<json::Value> info;
  std::optional<std::filesystem::path> executable;
};

class FakeBundleInfo final : public BundleInfo {
 public:
  std::optional<json::Value> infoDictionary(const std::filesystem::path& bundle) const override {
    auto it = bundles.find(bundle);
    if (it == bundles.end()) return std::nullopt;
    return it->second;
  }
  // Declares the URL schemes a bundle opens (CFBundleURLTypes / CFBundleURLSchemes).
  void setUrlSchemes(const std::filesystem::path& bundle, const std::vector<std::string>& schemes) {
    json::Value types = json::Value::array();
    types.push_back({{"CFBundleURLSchemes", schemes}});
    json::Value& info = bundles[bundle];
    if (!info.is_object()) info = json::Value::object();
    info["CFBundleURLTypes"] = types;
  }

  std::map<std::filesystem::path, json::Value> bundles;
};

}  // namespace platform::fake
