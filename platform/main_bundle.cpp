/*
 * Finds the running executable, tells from its path whether it sits inside an application bundle,
 * and answers string lookups from the dictionary read at that point.
 */
#include "platform/main_bundle.h"

#include <system_error>

#include "platform/bundle_info.h"
#include "platform/self_exe.h"

namespace platform {

std::optional<std::string> MainBundle::infoString(const std::string& key) const {
  auto info = infoDictionary();
  if (!info || !info->is_object()) return std::nullopt;
  auto it = info->find(key);
  if (it == info->end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

namespace {

namespace fs = std::filesystem;

class ProcessMainBundle final : public MainBundle {
 public:
  explicit ProcessMainBundle(const BundleInfo* info) {
    if (auto exe = self_exe(); exe && exe->is_absolute()) {
      std::error_code ec;
      fs::path resolved = fs::canonical(*exe, ec);
      // When links cannot be resolved, the absolute path is kept as it was, and the bundle test
      // below runs on that.
      executable_ = ec ? *exe : resolved;
    }
    if (executable_ && info != nullptr) {
      // <Name>.app/Contents/MacOS/<exe>
      fs::path macos = executable_->parent_path();
      fs::path contents = macos.parent_path();
      fs::path bundle = contents.parent_path();
      // For /Applications/Foo.app/Contents/MacOS/foo the parents are named MacOS, Contents and
      // Foo.app, so it matches; a folder named just ".app" has no extension and does not.
      if (macos.filename() == "MacOS" && contents.filename() == "Contents" && bundle.extension() == ".app") {
        info_ = info->infoDictionary(bundle);
      }
    }
  }

  std::optional<json::Value> infoDictionary() const override { return info_; }
  std::optional<fs::path> executablePath() const override { return executable_; }

 private:
  std::optional<fs::path> executable_;
  std::optional<json::Value> info_;
};

}  // namespace

// `info` is used only during construction, so it need not outlive the returned object.
std::unique_ptr<MainBundle> makeProcessMainBundle(const BundleInfo* info) {
  return std::make_unique<ProcessMainBundle>(info);
}

}  // namespace platform
