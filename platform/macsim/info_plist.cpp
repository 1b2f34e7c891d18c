#include "platform/macsim/info_plist.h"

#include <plist/plist.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <memory>

namespace macsim {
namespace {

struct PlistFree {
  void operator()(plist_t p) const { plist_free(p); }
};
using PlistPtr = std::unique_ptr<void, PlistFree>;

constexpr std::uintmax_t kMaxInfoPlistBytes = 4u << 20;

std::optional<std::string> stringValue(plist_t node) {
  if (node == nullptr || plist_get_node_type(node) != PLIST_STRING) return std::nullopt;
  std::uint64_t length = 0;
  const char* p = plist_get_string_ptr(node, &length);
  if (p == nullptr) return std::nullopt;
  return std::string(p, length);
}

std::optional<std::string> stringKey(plist_t dict, const char* key) {
  return stringValue(plist_dict_get_item(dict, key));
}

}  // namespace

std::expected<BundleInfo, std::string> parseInfoPlist(const std::string& bytes) {
  if (bytes.empty() || bytes.size() > kMaxInfoPlistBytes) return std::unexpected("not a property list");
  plist_t raw = nullptr;
  plist_from_memory(bytes.data(), static_cast<std::uint32_t>(bytes.size()), &raw);
  PlistPtr root(raw);
  if (raw == nullptr) return std::unexpected("not a property list");
  if (plist_get_node_type(raw) != PLIST_DICT) return std::unexpected("property list is not a dictionary");

  BundleInfo info;
  info.identifier = stringKey(raw, "CFBundleIdentifier");
  info.name = stringKey(raw, "CFBundleName");
  info.executable = stringKey(raw, "CFBundleExecutable");
  info.shortVersion = stringKey(raw, "CFBundleShortVersionString");
  plist_t types = plist_dict_get_item(raw, "CFBundleURLTypes");
  if (types != nullptr && plist_get_node_type(types) == PLIST_ARRAY) {
    for (std::uint32_t i = 0; i < plist_array_get_size(types); ++i) {
      plist_t type = plist_array_get_item(types, i);
      if (type == nullptr || plist_get_node_type(type) != PLIST_DICT) continue;
      plist_t schemes = plist_dict_get_item(type, "CFBundleURLSchemes");
      if (schemes == nullptr || plist_get_node_type(schemes) != PLIST_ARRAY) continue;
      for (std::uint32_t j = 0; j < plist_array_get_size(schemes); ++j)
        if (auto s = stringValue(plist_array_get_item(schemes, j))) info.urlSchemes.push_back(*s);
    }
  }
  return info;
}

std::expected<BundleInfo, std::string> readBundleInfo(const std::filesystem::path& bundle) {
  const auto path = bundle / "Contents" / "Info.plist";
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  if (ec) return std::unexpected("cannot read " + path.string() + ": " + ec.message());
  if (size > kMaxInfoPlistBytes) return std::unexpected(path.string() + " is too large");
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected("cannot open " + path.string());
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto info = parseInfoPlist(bytes);
  if (!info) return std::unexpected(path.string() + ": " + info.error());
  return info;
}

std::string infoPlistXml(const BundleInfo& info) {
  PlistPtr dict(plist_new_dict());
  auto put = [&](const char* key, const std::optional<std::string>& value) {
    if (value) plist_dict_set_item(dict.get(), key, plist_new_string(value->c_str()));
  };
  put("CFBundleIdentifier", info.identifier);
  put("CFBundleName", info.name);
  put("CFBundleExecutable", info.executable);
  put("CFBundleShortVersionString", info.shortVersion);
  plist_dict_set_item(dict.get(), "CFBundlePackageType", plist_new_string("APPL"));
  if (!info.urlSchemes.empty()) {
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
  std::string out(xml == nullptr ? "" : std::string(xml, length));
  plist_to_xml_free(xml);
  return out;
}

std::string displayName(const BundleInfo& info, const std::filesystem::path& bundle) {
  if (info.name && !info.name->empty()) return *info.name;
  auto stem = bundle.filename();
  if (stem.empty()) stem = bundle.parent_path().filename();
  return stem.replace_extension().string();
}

}  // namespace macsim
