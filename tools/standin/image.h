// Images for the stand-in tools of the simulated Mac: PNG files and the Mac's icon container (.icns).
//
// A simulated application bundle carries its icon the way a Mac bundle does: an .icns file in
// Contents/Resources (named by CFBundleIconFile). The container holds one element per size; like
// current Mac icons, our elements are PNG images (other element encodings are skipped). The `sips`
// stand-in turns such a file into a small PNG. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace standin {

// 8-bit RGBA, rows top to bottom, not premultiplied.
struct Image {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;
};

bool is_png(std::string_view bytes);
std::expected<Image, std::string> decode_png(std::string_view bytes);
std::expected<std::string, std::string> encode_png(const Image& image);

// The image scaled so that its longer side is `side` pixels (the shorter side keeps the aspect
// ratio, at least 1 pixel), averaging the covered area weighted by alpha.
Image scale_longest_side(const Image& image, std::uint32_t side);

// A solid-colour image, for demo bundles and tests.
Image solid(std::uint32_t width, std::uint32_t height, std::uint8_t r, std::uint8_t g, std::uint8_t b,
            std::uint8_t a = 255);

// A picture drawn in text, for the icons of demo bundles:
//
//   # a comment
//   color B 2f6fd6        one character, then its colour as six hexadecimal digits
//   color W ffffff
//   picture               every following line is one row of pixels, top first
//   ..BBBB..
//   .BWWWWB.
//
// "." is always transparent; every row has the same length, at most 128, and there are at most
// 128 rows. Each pixel then becomes a square of `scale` pixels a side. Errors name the line.
std::expected<Image, std::string> picture_from_text(std::string_view text, std::uint32_t scale = 1);

bool is_icns(std::string_view bytes);
// The PNG elements of an icon container, in file order. Errors name what is malformed.
std::expected<std::vector<std::string>, std::string> icns_png_elements(std::string_view bytes);
// An icon container from (four-character element type, PNG bytes) pairs, e.g. {"ic07", png}.
std::string build_icns(const std::vector<std::pair<std::string, std::string>>& elements);

// The pixel size a PNG declares in its header, or nothing when the bytes are no PNG.
std::expected<std::pair<std::uint32_t, std::uint32_t>, std::string> png_size(std::string_view bytes);

}  // namespace standin
