// The page's files as they are embedded in the executable: each Brotli-compressed on its own,
// looked up by its exact path from the page's root with a leading slash ("/index.html"). Nothing
// is ever read from disk at run time. Immutable once built; any thread may read it.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace shell {

// The page is served from this origin, and the web view keeps the page's local storage under it.
// The user's block lists, schedule and history live there: changing the scheme or the host between
// builds would lose them, so both are fixed here and not configurable.
inline constexpr std::string_view kPageScheme = "kelvane-app";
inline constexpr std::string_view kPageHost = "localhost";
inline constexpr std::string_view kPageOrigin = "kelvane-app://localhost";

// One packed file: its path and where its compressed bytes lie in the blob.
struct PackedAsset {
  std::string_view path;
  std::size_t offset;
  std::size_t size;      // compressed
  std::size_t raw_size;  // after decompression
};

struct AssetView {
  std::string_view path;
  std::span<const unsigned char> compressed;
  std::size_t raw_size;
};

class AssetTable {
 public:
  AssetTable() = default;
  // The views must stay valid for the table's life (they point into the executable).
  explicit AssetTable(std::vector<AssetView> assets);

  // Exact, case-sensitive lookup; nothing for any path not packed.
  const AssetView* find(std::string_view path) const;
  // The decompressed bytes of the file at `path`. Errors: "not found", or a decoding failure.
  std::expected<std::string, std::string> load(std::string_view path) const;

  std::size_t size() const { return assets_.size(); }
  const std::vector<AssetView>& all() const { return assets_; }

 private:
  std::vector<AssetView> assets_;  // sorted by path
};

// Decompresses one Brotli stream that must expand to exactly `raw_size` bytes.
std::expected<std::string, std::string> brotli_decode(std::span<const unsigned char> compressed, std::size_t raw_size);

// The content type served for a path, by its extension; module scripts need "text/javascript".
std::string_view mime_for(std::string_view path);

// The asset path a page URL on the page origin asks for: "kelvane-app://localhost/a/b.js?x#y" →
// "/a/b.js". Nothing for another scheme or host.
std::optional<std::string> asset_path_for_url(std::string_view url);

}  // namespace shell
