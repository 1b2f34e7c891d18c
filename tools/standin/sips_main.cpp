// `sips`, the stand-in of the Mac's image tool, for the simulated Mac. It converts one image — an
// icon file (.icns, whose largest PNG element is taken) or a PNG — into a PNG:
//
//   sips [-s format png] [-Z <pixels> | --resampleHeightWidthMax <pixels>] <image> [--out <file> | -o <file>]
//
// -Z scales the image so that its longer side is <pixels>. Without --out the image is replaced in
// place. The result is written to a temporary file beside the target and renamed over it, so a
// reader never sees half a PNG. On success the tool prints the input and the output path, as the
// Mac's does, and exits with status 0; any error is printed on standard error with status 1.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/input_file.h"
#include "standin/image.h"

namespace {

int fail(const std::string& message) {
  std::fprintf(stderr, "Error: %s\n", message.c_str());
  return 1;
}

bool parse_pixels(const std::string& s, std::uint32_t& out) {
  if (s.empty() || s.size() > 5) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  out = static_cast<std::uint32_t>(std::stoul(s));
  return out > 0;
}

// None for a folder or anything else but a readable file (a stream would throw there).
std::optional<std::string> read_all(const std::filesystem::path& p) {
  return platform::readInputText(p, {.maxBytes = std::size_t{1} << 30, .followLinks = true});
}

// The largest PNG element of an icon file, or the PNG itself.
std::expected<std::string, std::string> source_png(const std::string& bytes) {
  if (standin::is_png(bytes)) return bytes;
  if (!standin::is_icns(bytes)) return std::unexpected(std::string("unsupported image format"));
  auto elements = standin::icns_png_elements(bytes);
  if (!elements) return std::unexpected(elements.error());
  const std::string* best = nullptr;
  std::uint64_t best_area = 0;
  for (const auto& e : *elements) {
    auto size = standin::png_size(e);
    if (!size) continue;
    std::uint64_t area = std::uint64_t(size->first) * size->second;
    if (best == nullptr || area > best_area) {
      best = &e;
      best_area = area;
    }
  }
  if (best == nullptr) return std::unexpected(std::string("the icon file holds no PNG image"));
  return *best;
}

std::expected<void, std::string> write_replacing(const std::filesystem::path& target, const std::string& bytes) {
  std::string templ = target.string() + ".sips-XXXXXX";
  int fd = ::mkstemp(templ.data());
  if (fd < 0) return std::unexpected("cannot write " + target.string() + ": " + std::strerror(errno));
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      ::unlink(templ.c_str());
      return std::unexpected("cannot write " + target.string() + ": " + std::strerror(err));
    }
    done += static_cast<std::size_t>(n);
  }
  ::fchmod(fd, 0644);
  if (::close(fd) != 0 || ::rename(templ.c_str(), target.c_str()) != 0) {
    int err = errno;
    ::unlink(templ.c_str());
    return std::unexpected("cannot write " + target.string() + ": " + std::strerror(err));
  }
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<std::string> input, output;
  std::optional<std::uint32_t> longest;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto next = [&]() -> std::optional<std::string> {
      if (i + 1 >= argc) return std::nullopt;
      return std::string(argv[++i]);
    };
    if (a == "-s" || a == "--setProperty") {
      auto key = next();
      auto value = next();
      if (!key || !value) return fail(a + " needs a property and a value");
      if (*key != "format") return fail("unsupported property " + *key);
      if (*value != "png") return fail("unsupported format " + *value);
    } else if (a == "-Z" || a == "--resampleHeightWidthMax") {
      auto v = next();
      std::uint32_t px = 0;
      if (!v || !parse_pixels(*v, px)) return fail(a + " needs a pixel count");
      longest = px;
    } else if (a == "--out" || a == "-o") {
      output = next();
      if (!output) return fail(a + " needs a path");
    } else if (a.starts_with("-")) {
      return fail("unsupported option " + a);
    } else {
      if (input) return fail("only one image at a time is supported");
      input = a;
    }
  }
  if (!input) return fail("no image given");
  if (!output) output = input;

  auto bytes = read_all(*input);
  if (!bytes) return fail("cannot read " + *input);
  auto png = source_png(*bytes);
  if (!png) return fail(*input + ": " + png.error());
  auto image = standin::decode_png(*png);
  if (!image) return fail(*input + ": " + image.error());
  if (longest) *image = standin::scale_longest_side(*image, *longest);
  auto encoded = standin::encode_png(*image);
  if (!encoded) return fail(encoded.error());

  std::filesystem::path target = *output;
  std::error_code ec;
  if (std::filesystem::is_directory(target, ec))
    target /= std::filesystem::path(*input).stem().string() + ".png";
  if (auto w = write_replacing(target, *encoded); !w) return fail(w.error());
  std::printf("%s\n  %s\n", input->c_str(), target.c_str());
  return 0;
}
