/*
 * Converts images between PNG bytes, RGBA buffers and icon containers. libpng does the PNG coding;
 * scaling, text pictures and the container layout are worked out here. An Image from decode_png,
 * picture_from_text or solid can go through scale_longest_side and then encode_png, whose bytes
 * build_icns can wrap and icns_png_elements gets back. Functions that parse or encode return their
 * failure as text, and no state is kept between calls.
 */
#include "standin/image.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <optional>

#include <png.h>

namespace standin {
namespace {

constexpr std::string_view kPngSignature("\x89PNG\r\n\x1a\n", 8);

// Bytes at to at + 3 must exist, so callers check the size first. The uint8_t step keeps a signed
// char from spreading its sign bit upwards. 00 00 01 02 gives 258.
std::uint32_t be32(std::string_view b, std::size_t at) {
  return (std::uint32_t(std::uint8_t(b[at])) << 24) | (std::uint32_t(std::uint8_t(b[at + 1])) << 16) |
         (std::uint32_t(std::uint8_t(b[at + 2])) << 8) | std::uint32_t(std::uint8_t(b[at + 3]));
}

void put_be32(std::string& out, std::uint32_t v) {
  out.push_back(char((v >> 24) & 0xff));
  out.push_back(char((v >> 16) & 0xff));
  out.push_back(char((v >> 8) & 0xff));
  out.push_back(char(v & 0xff));
}

std::string png_message(const png_image& image) { return image.message[0] != '\0' ? image.message : "unknown error"; }

}  // namespace

bool is_png(std::string_view bytes) { return bytes.starts_with(kPngSignature); }

std::expected<std::pair<std::uint32_t, std::uint32_t>, std::string> png_size(std::string_view bytes) {
  // Signature, then the IHDR chunk: length (4), "IHDR" (4), width (4), height (4).
  if (!is_png(bytes) || bytes.size() < 24 || bytes.substr(12, 4) != "IHDR")
    return std::unexpected(std::string("not a PNG image"));
  return std::pair{be32(bytes, 16), be32(bytes, 20)};
}

std::expected<Image, std::string> decode_png(std::string_view bytes) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size()))
    return std::unexpected("cannot read PNG: " + png_message(image));
  // Replaces the file's own format, so libpng converts palettes, greys and 16-bit samples to RGBA.
  // It must precede PNG_IMAGE_SIZE, which depends on it: 10 by 5 pixels need 200 bytes.
  image.format = PNG_FORMAT_RGBA;
  Image out;
  out.width = image.width;
  out.height = image.height;
  out.rgba.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, out.rgba.data(), 0, nullptr)) {
    std::string why = png_message(image);
    png_image_free(&image);
    return std::unexpected("cannot read PNG: " + why);
  }
  return out;
}

// in.rgba must hold width * height * 4 bytes, because libpng gets only the pointer and the
// dimensions.
std::expected<std::string, std::string> encode_png(const Image& in) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image.width = in.width;
  image.height = in.height;
  image.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  // Without an output buffer this call only computes the size needed; the second call writes and
  // sets size to the bytes used.
  if (!png_image_write_to_memory(&image, nullptr, &size, 0, in.rgba.data(), 0, nullptr))
    return std::unexpected("cannot write PNG: " + png_message(image));
  std::string out(size, '\0');
  if (!png_image_write_to_memory(&image, out.data(), &size, 0, in.rgba.data(), 0, nullptr))
    return std::unexpected("cannot write PNG: " + png_message(image));
  out.resize(size);
  return out;
}

Image scale_longest_side(const Image& src, std::uint32_t side) {
  Image dst;
  if (src.width == 0 || src.height == 0 || side == 0) return dst;
  const double longer = std::max(src.width, src.height);
  // For 200 by 100 pixels and side 50, the height becomes 100 * 50 / 200 = 25. The minimum of 1
  // keeps thin images from vanishing.
  auto other = [&](std::uint32_t n) {
    return std::max<std::uint32_t>(1, static_cast<std::uint32_t>(std::lround(n * side / longer)));
  };
  dst.width = src.width >= src.height ? side : other(src.width);
  dst.height = src.height > src.width ? side : other(src.height);
  dst.rgba.assign(std::size_t(dst.width) * dst.height * 4, 0);

  // Each destination pixel averages the source area it covers, with fractional edge weights, in
  // premultiplied alpha so transparent pixels lend no colour.
  const double sx = double(src.width) / dst.width;
  // Source pixels per destination pixel. From 3 pixels to 2 this is 1.5, so destination pixel 0
  // takes source pixel 0 with weight 1 and pixel 1 with weight 0.5.
  const double sy = double(src.height) / dst.height;
  for (std::uint32_t y = 0; y < dst.height; ++y) {
    const double y0 = y * sy, y1 = (y + 1) * sy;
    for (std::uint32_t x = 0; x < dst.width; ++x) {
      const double x0 = x * sx, x1 = (x + 1) * sx;
      double acc[4] = {0, 0, 0, 0};
      double area = 0;
      for (auto iy = static_cast<std::uint32_t>(y0); iy < src.height && iy < y1; ++iy) {
        double wy = std::min<double>(iy + 1, y1) - std::max<double>(iy, y0);
        for (auto ix = static_cast<std::uint32_t>(x0); ix < src.width && ix < x1; ++ix) {
          double w = wy * (std::min<double>(ix + 1, x1) - std::max<double>(ix, x0));
          if (w <= 0) continue;
          const std::uint8_t* p = &src.rgba[(std::size_t(iy) * src.width + ix) * 4];
          double a = p[3] / 255.0;
          acc[0] += w * p[0] * a;
          acc[1] += w * p[1] * a;
          acc[2] += w * p[2] * a;
          acc[3] += w * a;
          area += w;
        }
      }
      std::uint8_t* q = &dst.rgba[(std::size_t(y) * dst.width + x) * 4];
      // With nothing visible covered, the pixel stays transparent black from assign, and a
      // division by zero is avoided.
      if (area <= 0 || acc[3] <= 0) continue;
      // Dividing by the summed alpha undoes the premultiplication. Half opaque red and half
      // transparent over area 1 gives red 127.5 / 0.5 = 255, and alpha 127.5, rounded to 128.
      for (int c = 0; c < 3; ++c) q[c] = static_cast<std::uint8_t>(std::clamp(std::lround(acc[c] / acc[3]), 0L, 255L));
      q[3] = static_cast<std::uint8_t>(std::clamp(std::lround(255.0 * acc[3] / area), 0L, 255L));
    }
  }
  return dst;
}

Image solid(std::uint32_t width, std::uint32_t height, std::uint8_t r, std::uint8_t g, std::uint8_t b,
            std::uint8_t a) {
  Image img;
  img.width = width;
  img.height = height;
  img.rgba.reserve(std::size_t(width) * height * 4);
  for (std::size_t i = 0; i < std::size_t(width) * height; ++i) img.rgba.insert(img.rgba.end(), {r, g, b, a});
  return img;
}

// One pass with two states: colour definitions up to the "picture" line, pixel rows after it. rows
// holds views into text, not copies.
std::expected<Image, std::string> picture_from_text(std::string_view text, std::uint32_t scale) {
  constexpr std::size_t kMaxSide = 128;
  if (scale == 0 || scale > 64) return std::unexpected(std::string("the scale must be 1 to 64"));
  std::array<std::optional<std::array<std::uint8_t, 4>>, 256> colors{};
  colors[std::uint8_t('.')] = std::array<std::uint8_t, 4>{0, 0, 0, 0};
  std::vector<std::string_view> rows;
  bool in_picture = false;
  std::size_t number = 0;
  auto fail = [&number](const std::string& why) {
    return std::unexpected("line " + std::to_string(number) + ": " + why);
  };
  while (!text.empty()) {
    ++number;
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (in_picture) {
      // Blank lines are still skipped, but # no longer starts a comment: within the picture it is
      // a pixel character.
      if (line.empty()) continue;
      if (!rows.empty() && line.size() != rows.front().size())
        return fail("a row of " + std::to_string(line.size()) + " pixels where the first has " +
                    std::to_string(rows.front().size()));
      for (char c : line)
        if (!colors[std::uint8_t(c)]) return fail(std::string("no colour for '") + c + "'");
      // This line is not yet in rows, so equality refuses the 129th row.
      if (line.size() > kMaxSide || rows.size() == kMaxSide) return fail("more than 128 pixels a side");
      rows.push_back(line);
      continue;
    }
    if (line.empty() || line.front() == '#') continue;
    if (line == "picture") {
      in_picture = true;
      continue;
    }
    // "color X rrggbb"
    if (line.size() != 14 || !line.starts_with("color ") || line[7] != ' ' || line[6] == '.' || line[6] == ' ')
      return fail("expected \"color X rrggbb\" or \"picture\"");
    std::array<std::uint8_t, 4> rgba{0, 0, 0, 255};
    for (std::size_t i = 0; i < 3; ++i) {
      unsigned v = 0;
      const char* from = line.data() + 8 + 2 * i;
      auto [p, ec] = std::from_chars(from, from + 2, v, 16);
      // from_chars succeeds on "1g" after one digit, so p must be compared to catch the bad second
      // character.
      if (ec != std::errc() || p != from + 2) return fail("not a colour: " + std::string(line.substr(8)));
      rgba[i] = std::uint8_t(v);
    }
    colors[std::uint8_t(line[6])] = rgba;
  }
  if (rows.empty() || rows.front().empty()) return std::unexpected(std::string("no picture"));

  Image img;
  img.width = std::uint32_t(rows.front().size()) * scale;
  img.height = std::uint32_t(rows.size()) * scale;
  img.rgba.reserve(std::size_t(img.width) * img.height * 4);
  for (const auto row : rows)
    for (std::uint32_t y = 0; y < scale; ++y)
      for (char c : row) {
        // Each character was checked when its row was read, so the optional has a value. With
        // scale 2, row AB becomes AABB, twice.
        const auto& rgba = *colors[std::uint8_t(c)];
        for (std::uint32_t x = 0; x < scale; ++x) img.rgba.insert(img.rgba.end(), rgba.begin(), rgba.end());
      }
  return img;
}

bool is_icns(std::string_view bytes) { return bytes.size() >= 8 && bytes.substr(0, 4) == "icns"; }

// Walks from element to element by length, up to the header's total; bytes after that are ignored.
std::expected<std::vector<std::string>, std::string> icns_png_elements(std::string_view bytes) {
  if (!is_icns(bytes)) return std::unexpected(std::string("not an icon file"));
  const std::uint32_t total = be32(bytes, 4);
  if (total < 8 || total > bytes.size()) return std::unexpected(std::string("icon file is truncated"));
  std::vector<std::string> out;
  std::size_t at = 8;
  while (at < total) {
    if (total - at < 8) return std::unexpected(std::string("icon file has a truncated element"));
    const std::uint32_t len = be32(bytes, at + 4);
    // The length includes the element's 8-byte header. Below 8, len - 8 would wrap, and 0 would
    // never advance the loop.
    if (len < 8 || len > total - at) return std::unexpected(std::string("icon file has a malformed element"));
    std::string_view data = bytes.substr(at + 8, len - 8);
    if (is_png(data)) out.emplace_back(data);
    at += len;
  }
  return out;
}

// Both length fields count their own header: a single element with 100 bytes of data has length
// 108, and the file total is 116.
std::string build_icns(const std::vector<std::pair<std::string, std::string>>& elements) {
  std::string body;
  for (const auto& [type, data] : elements) {
    std::string t = type;
    t.resize(4, ' ');
    body += t;
    put_be32(body, static_cast<std::uint32_t>(data.size() + 8));
    body += data;
  }
  std::string out = "icns";
  put_be32(out, static_cast<std::uint32_t>(body.size() + 8));
  return out + body;
}

}  // namespace standin
