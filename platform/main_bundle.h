// The bundle of the running program (the role of the platform's main bundle): its information
// dictionary and its executable. Both are taken once, when the object is made, so a later move or
// removal of the installed program does not change what it reports.
//
// Threads: const methods only; any thread may call.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "platform/json.h"

namespace platform {

class MainBundle {
 public:
  virtual ~MainBundle() = default;
  // The information dictionary (a JSON object) when the program runs from inside a bundle
  // ("<Name>.app/Contents/MacOS/<exe>") whose Info.plist can be read; else none.
  virtual std::optional<json::Value> infoDictionary() const = 0;
  // The running executable as an absolute path with symbolic links resolved; none when it could
  // not be determined.
  virtual std::optional<std::filesystem::path> executablePath() const = 0;

  // CFBundleIdentifier when the dictionary holds it as a string.
  std::optional<std::string> bundleIdentifier() const { return infoString("CFBundleIdentifier"); }
  // The string under `key` in the information dictionary; none when absent or not a string.
  std::optional<std::string> infoString(const std::string& key) const;
};

class BundleInfo;

// The Linux stand-in for this process: the executable is /proc/self/exe resolved at creation;
// when it lies in "<Name>.app/Contents/MacOS/", that bundle's dictionary is read through `info`
// (once, at creation). Without `info` the program has no dictionary.
std::unique_ptr<MainBundle> makeProcessMainBundle(const BundleInfo* info);

}  // namespace platform
