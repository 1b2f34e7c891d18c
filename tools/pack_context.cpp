// Build tool: packs the application configuration, the window icon and the page's files into one
// blob plus a C++ source that describes it, so the desktop program carries its page inside the
// executable. Every page file is Brotli-compressed on its own and looked up at run time by its path
// from the page folder's root with a leading slash.
//
//   kelvane_pack_context --config FILE --icon PNG --page DIR --out-cpp FILE --out-blob FILE
//
// The output is deterministic: files are taken in byte order of their paths, so the same inputs
// always give the same bytes. The tool only packs; the program validates what it finds when it
// builds its context.
#include <brotli/encode.h>
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

[[noreturn]] void die(const std::string& message) {
  std::fprintf(stderr, "kelvane_pack_context: %s\n", message.c_str());
  std::exit(1);
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) die("cannot read " + p.string());
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const fs::path& p, const std::string& bytes) {
  std::error_code ec;
  fs::create_directories(p.parent_path(), ec);
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) die("cannot write " + p.string());
}

std::string brotli(const std::string& raw) {
  std::string out(BrotliEncoderMaxCompressedSize(raw.size()), '\0');
  std::size_t size = out.size();
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, raw.size(),
                             reinterpret_cast<const std::uint8_t*>(raw.data()), &size,
                             reinterpret_cast<std::uint8_t*>(out.data()))) {
    die("brotli compression failed");
  }
  out.resize(size);
  return out;
}

// The icon as 32 x 32 straight RGBA pixels, rows top to bottom.
std::string icon_rgba(const fs::path& png) {
  GError* error = nullptr;
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file(png.c_str(), &error);
  if (!pixbuf) {
    std::string why = error ? error->message : "unknown error";
    if (error) g_error_free(error);
    die("cannot decode icon " + png.string() + ": " + why);
  }
  if (gdk_pixbuf_get_width(pixbuf) != 32 || gdk_pixbuf_get_height(pixbuf) != 32) die("the window icon must be 32 x 32");
  GdkPixbuf* rgba = gdk_pixbuf_add_alpha(pixbuf, FALSE, 0, 0, 0);
  g_object_unref(pixbuf);
  const int stride = gdk_pixbuf_get_rowstride(rgba);
  const guchar* pixels = gdk_pixbuf_read_pixels(rgba);
  std::string out;
  out.reserve(32 * 32 * 4);
  for (int y = 0; y < 32; ++y) out.append(reinterpret_cast<const char*>(pixels + y * stride), 32 * 4);
  g_object_unref(rgba);
  return out;
}

// A C++ string literal that reproduces the bytes exactly.
std::string cpp_literal(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '/' || c == '.' || c == '-' || c == '_' || c == '@' || c == '+') {
      out += static_cast<char>(c);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    }
  }
  return out + "\"";
}

std::string asm_quoted(const fs::path& p) {
  std::string out;
  for (char c : p.string()) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> opts;
  for (int i = 1; i + 1 < argc; i += 2) opts[argv[i]] = argv[i + 1];
  for (const char* key : {"--config", "--icon", "--page", "--out-cpp", "--out-blob"}) {
    if (!opts.count(key)) die(std::string("missing ") + key);
  }
  const fs::path page = opts["--page"];
  if (!fs::is_directory(page)) die("page folder " + page.string() + " does not exist");

  std::string blob;
  auto append = [&blob](const std::string& bytes) {
    const std::size_t offset = blob.size();
    blob += bytes;
    return offset;
  };
  const std::string config = read_file(opts["--config"]);
  const std::size_t config_offset = append(config);
  const std::string icon = icon_rgba(opts["--icon"]);
  const std::size_t icon_offset = append(icon);

  std::vector<std::pair<std::string, fs::path>> files;
  for (const auto& entry : fs::recursive_directory_iterator(page)) {
    if (!entry.is_regular_file()) continue;
    files.emplace_back("/" + fs::relative(entry.path(), page).generic_string(), entry.path());
  }
  std::sort(files.begin(), files.end());
  if (files.empty()) die("page folder " + page.string() + " holds no files");

  std::ostringstream rows;
  for (const auto& [path, file] : files) {
    const std::string raw = read_file(file);
    const std::size_t offset = append(brotli(raw));
    rows << "    {" << cpp_literal(path) << ", " << offset << "u, " << (blob.size() - offset) << "u, " << raw.size()
         << "u},\n";
  }

  const fs::path blob_path = fs::absolute(opts["--out-blob"]);
  write_file(blob_path, blob);

  std::ostringstream cpp;
  cpp << "// Generated by kelvane_pack_context from " << page.generic_string() << "; do not edit.\n"
      << "#include \"shell/context.h\"\n\n"
      << "extern \"C\" const unsigned char kelvane_context_blob[];\n"
      << "__asm__(\".section .rodata\\n.balign 16\\n.globl kelvane_context_blob\\nkelvane_context_blob:\\n"
      << ".incbin \\\"" << asm_quoted(blob_path) << "\\\"\\n"
      << ".previous\\n\");\n\n"
      << "namespace shell {\n\n"
      << "const ContextData& generated_context_data() {\n"
      << "  static const PackedAsset assets[] = {\n"
      << rows.str() << "  };\n"
      << "  static const ContextData data{\n"
      << "      std::span<const unsigned char>(kelvane_context_blob, " << blob.size() << "u),\n"
      << "      " << config_offset << "u, " << config.size() << "u,\n"
      << "      " << icon_offset << "u, " << icon.size() << "u,\n"
      << "      std::span<const PackedAsset>(assets),\n"
      << "      " << cpp_literal(fs::absolute(page).lexically_normal().generic_string()) << "};\n"
      << "  return data;\n"
      << "}\n\n"
      << "}  // namespace shell\n";
  write_file(opts["--out-cpp"], cpp.str());
  return 0;
}
