/*
 * Serves the page's files from a table of Brotli-compressed assets: a lookup by path, then
 * decompression on each load. Separate helpers turn a page URL into an asset path and a path into
 * its MIME type.
 */
#include "shell/assets.h"

#include <brotli/decode.h>

#include <algorithm>
#include <utility>

namespace shell {

AssetTable::AssetTable(std::vector<AssetView> assets) : assets_(std::move(assets)) {
  // The binary search in `find` needs this order, and both compare paths byte by byte, so case
  // counts.
  std::sort(assets_.begin(), assets_.end(), [](const AssetView& a, const AssetView& b) { return a.path < b.path; });
}

const AssetView* AssetTable::find(std::string_view path) const {
  auto it = std::lower_bound(assets_.begin(), assets_.end(), path,
                             [](const AssetView& a, std::string_view p) { return a.path < p; });
  if (it == assets_.end() || it->path != path) return nullptr;
  // Points into the table's own storage, so it must not outlive the table.
  return &*it;
}

std::expected<std::string, std::string> AssetTable::load(std::string_view path) const {
  const AssetView* asset = find(path);
  if (!asset) return std::unexpected("not found");
  return brotli_decode(asset->compressed, asset->raw_size);
}

std::expected<std::string, std::string> brotli_decode(std::span<const unsigned char> compressed, std::size_t raw_size) {
  std::string out(raw_size, '\0');
  // One byte of slack: a stream that expands beyond raw_size is detected instead of truncated.
  out.push_back('\0');
  // Goes in as the buffer's capacity and comes out as the number of bytes written. With raw_size
  // 10, an 11-byte result fits and fails the length check below, while a longer one fails in the
  // decoder.
  std::size_t decoded = out.size();
  const BrotliDecoderResult result =
      BrotliDecoderDecompress(compressed.size(), compressed.data(), &decoded, reinterpret_cast<std::uint8_t*>(out.data()));
  if (result != BROTLI_DECODER_RESULT_SUCCESS) return std::unexpected("corrupt compressed asset");
  if (decoded != raw_size) return std::unexpected("compressed asset has the wrong length");
  out.resize(raw_size);
  return out;
}

std::string_view mime_for(std::string_view path) {
  struct Type {
    std::string_view ext, mime;
  };
  static constexpr Type kTypes[] = {
      {".html", "text/html"},          {".js", "text/javascript"},     {".mjs", "text/javascript"},
      {".css", "text/css"},            {".json", "application/json"},  {".svg", "image/svg+xml"},
      {".png", "image/png"},           {".gif", "image/gif"},          {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},         {".webp", "image/webp"},        {".ico", "image/x-icon"},
      {".mp4", "video/mp4"},           {".mp3", "audio/mpeg"},         {".woff", "font/woff"},
      {".woff2", "font/woff2"},        {".ttf", "font/ttf"},           {".txt", "text/plain"},
      {".wasm", "application/wasm"},   {".map", "application/json"},
  };
  const auto slash = path.rfind('/');
  const auto dot = path.rfind('.');
  // The dot must belong to the last path segment: "/v1.2/readme" has no extension.
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
    const std::string_view ext = path.substr(dot);
    for (const Type& t : kTypes) {
      // Lengths are compared too, so ".js" does not match ".json". Only the path's letters are
      // lower-cased, so entries in the table must be lower case.
      if (std::equal(ext.begin(), ext.end(), t.ext.begin(), t.ext.end(),
                     [](char a, char b) { return (a >= 'A' && a <= 'Z' ? a - 'A' + 'a' : a) == b; })) {
        return t.mime;
      }
    }
  }
  return "application/octet-stream";
}

std::optional<std::string> asset_path_for_url(std::string_view url) {
  // The closing "/" keeps a longer host name that merely begins with the origin from matching.
  const std::string prefix = std::string(kPageOrigin) + "/";
  if (!url.starts_with(prefix)) return std::nullopt;
  std::string_view rest = url.substr(prefix.size() - 1);  // keeps the leading slash
  // Cuts the query and fragment, so "/app.js?v=2" becomes "/app.js"; without either, the whole
  // rest is kept.
  rest = rest.substr(0, rest.find_first_of("?#"));
  return std::string(rest);
}

}  // namespace shell
