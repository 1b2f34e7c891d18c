// The application context: what the build packed, how it is read back, and how start-up fails
// when it cannot be built.
#include "shell/context.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>

namespace {

namespace fs = std::filesystem;

// Binary mode and stream buffer iterators keep every byte, including whitespace that formatted
// reading would skip. A file that cannot be opened reads as an empty string.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(GeneratedContext, EveryPackedFileComesBackByteForByte) {
  const shell::ContextData& data = shell::generated_context_data();
  auto ctx = shell::build_context(data);
  ASSERT_TRUE(ctx) << ctx.error();

  // The comparison needs the folder the build packed from to be present, with its files unchanged
  // since packing.
  const fs::path root(data.packed_from);
  std::map<std::string, fs::path> on_disk;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    // Builds keys in the form the assets use: a leading slash, then the relative path with forward
    // slashes. A file assets/a.js under the root becomes "/assets/a.js".
    if (e.is_regular_file()) on_disk["/" + fs::relative(e.path(), root).generic_string()] = e.path();
  }
  // With no files on disk the loop below would check nothing and still pass.
  ASSERT_FALSE(on_disk.empty());
  // The loop only shows that each file on disk was packed. Equal counts also rule out packed
  // entries with no file behind them.
  EXPECT_EQ(ctx->assets.size(), on_disk.size());
  for (const auto& [path, file] : on_disk) {
    auto bytes = ctx->assets.load(path);
    ASSERT_TRUE(bytes) << path << ": " << bytes.error();
    EXPECT_EQ(*bytes, read_file(file)) << path;
  }
  EXPECT_TRUE(ctx->assets.find("/index.html"));
}

// Pins the real packed configuration, so a deliberate change there, such as a new version, has to
// be made here too.
TEST(GeneratedContext, ConfigurationOfTheProgramAndItsWindow) {
  auto ctx = shell::build_context(shell::generated_context_data());
  ASSERT_TRUE(ctx) << ctx.error();
  const shell::AppConfig& c = ctx->config;
  EXPECT_EQ(c.product_name, "Kelvane");
  EXPECT_EQ(c.version, "0.2.16");
  EXPECT_EQ(c.identifier, "in.kelvane.desktop");
  EXPECT_EQ(c.url_schemes, std::vector<std::string>{"kelvane"});
  // window() returns a pointer that can be null, so it is asserted before the fields are read.
  const shell::WindowConfig* main = c.window("main");
  ASSERT_NE(main, nullptr);
  EXPECT_EQ(main->title, "Kelvane");
  EXPECT_EQ(main->entry, "index.html");
  EXPECT_EQ(std::make_pair(main->width, main->height), std::make_pair(1440, 900));
  EXPECT_EQ(std::make_pair(main->min_width, main->min_height), std::make_pair(1080, 700));
  EXPECT_EQ(std::make_pair(main->macos_buttons_x, main->macos_buttons_y), std::make_pair(22, 19));
  ASSERT_TRUE(ctx->default_icon);
  // Granted to the page of "main" only; never a process exit or a dialog.
  EXPECT_TRUE(c.granted("main", "plugin:window|set_badge_count"));
  EXPECT_TRUE(c.granted("main", "plugin:window|start_dragging"));
  EXPECT_FALSE(c.granted("main", "plugin:process|exit"));
  EXPECT_FALSE(c.granted("main", "plugin:dialog|message"));
  // Grants are looked up per window label: the same command that "main" may call is refused for
  // another label.
  EXPECT_FALSE(c.granted("other", "plugin:window|set_badge_count"));
}

TEST(PageOrigin, NeverChanges) {
  // The page's local storage (all of the user's own data) is kept under this origin.
  EXPECT_EQ(shell::kPageOrigin, "kelvane-app://localhost");
  // Keeps the three constants in step, since scheme, "://" and host must join to exactly the
  // origin.
  EXPECT_EQ(std::string(shell::kPageScheme) + "://" + std::string(shell::kPageHost), shell::kPageOrigin);
}

// ---- hand-made packed data ----

std::string brotli(const std::string& raw) {
  std::string out(BrotliEncoderMaxCompressedSize(raw.size()) + 16, '\0');
  // Holds the buffer's capacity going in and the compressed length coming out, which is why the
  // string is cut to it afterwards.
  std::size_t size = out.size();
  BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, raw.size(),
                        reinterpret_cast<const std::uint8_t*>(raw.data()), &size,
                        reinterpret_cast<std::uint8_t*>(out.data()));
  out.resize(size);
  return out;
}

// The valid baseline for the tests below. The refusal cases edit it by searching for exact pieces
// of text, spacing included, so reformatting it means updating those pieces as well.
const char* kGoodConfig = R"({
  "product": {"name": "Kelvane", "version": "1.0.0", "identifier": "in.kelvane.desktop", "description": "d"},
  "windows": [{"label": "main", "entry": "index.html", "title": "Kelvane", "width": 800, "height": 600,
               "minWidth": 400, "minHeight": 300}],
  "urlSchemes": ["kelvane"],
  "updater": {"endpointPath": "/u/{{target}}", "publicKey": ""},
  "permissions": {"main": ["plugin:app|version"]}
})";

// Packed data built in the test, with knobs to break it.
struct Packed {
  std::string blob;
  std::vector<std::string> paths;
  std::vector<shell::PackedAsset> assets;
  // Holds views into blob and assets, not copies. Use it only while this object lives, and do not
  // copy the object, because the copy's views would still point into the original.
  shell::ContextData data{};

  // Lays the blob out as configuration, icon, then compressed files. With a configuration of n
  // bytes and a 4096-byte icon, the icon starts at n and the first file at n + 4096. Nothing is
  // validated here, so broken input reaches build_context as given.
  Packed(std::string config, std::size_t icon_bytes, std::vector<std::pair<std::string, std::string>> files) {
    blob = config;
    const std::size_t icon_offset = blob.size();
    blob += std::string(icon_bytes, '\x7f');
    // Stops push_back from moving the strings. Short strings keep their characters inside the
    // object, so a move would invalidate any view of a path taken for an earlier asset.
    paths.reserve(files.size());
    for (auto& [path, raw] : files) {
      paths.push_back(path);
      const std::size_t offset = blob.size();
      blob += brotli(raw);
      // The compressed size is how far the blob grew since offset was taken. The last value is the
      // length before compression, which decoding is checked against.
      assets.push_back({paths.back(), offset, blob.size() - offset, raw.size()});
    }
    // Must come last: appending to blob or assets can reallocate them, which would leave spans
    // taken earlier dangling.
    data = shell::ContextData{std::span<const unsigned char>(reinterpret_cast<const unsigned char*>(blob.data()), blob.size()),
                              0, config.size(), icon_offset, icon_bytes, std::span<const shell::PackedAsset>(assets),
                              "test"};
  }
};

TEST(BuildContext, AcceptsWellFormedData) {
  // 4096 bytes is a 32 x 32 icon at 4 bytes per pixel, the size the icon check accepts.
  Packed p(kGoodConfig, 4096, {{"/index.html", "<html></html>"}, {"/a.js", "let x = 1;"}});
  auto ctx = shell::build_context(p.data);
  ASSERT_TRUE(ctx) << ctx.error();
  EXPECT_EQ(*ctx->assets.load("/a.js"), "let x = 1;");
  EXPECT_EQ(ctx->assets.load("/nope.js").error(), "not found");
}

TEST(BuildContext, RefusesBrokenData) {
  // Replaces the first match only. If the text is not found, replace() throws out_of_range, so a
  // piece that no longer matches kGoodConfig fails the test instead of quietly trying a good
  // configuration.
  auto config_with = [](const std::string& from, const std::string& to) {
    std::string c = kGoodConfig;
    c.replace(c.find(from), from.size(), to);
    return c;
  };
  struct Case {
    std::string name;
    std::string config;
    std::size_t icon;
    std::vector<std::pair<std::string, std::string>> files;
    // A fragment the error message must contain, so that a row cannot pass by being refused for an
    // unrelated reason.
    std::string error_part;
  };
  // Each row departs from good input in one respect. For example, a minWidth of 900 exceeds the
  // width of 800, and a 100-byte icon falls short of the 4096 needed.
  const std::vector<Case> cases = {
      {"not json", "{", 4096, {{"/index.html", "x"}}, "configuration"},
      {"duplicate key", config_with(R"("urlSchemes")", R"("urlSchemes": [], "urlSchemes")"), 4096, {{"/index.html", "x"}}, "configuration"},
      {"no main window", config_with(R"("label": "main")", R"("label": "side")"), 4096, {{"/index.html", "x"}}, "main"},
      {"minimum above size", config_with(R"("minWidth": 400)", R"("minWidth": 900)"), 4096, {{"/index.html", "x"}}, "minimum"},
      {"zero size", config_with(R"("height": 600)", R"("height": 0)"), 4096, {{"/index.html", "x"}}, "height"},
      {"missing version", config_with(R"("version": "1.0.0", )", ""), 4096, {{"/index.html", "x"}}, "version"},
      {"page scheme as url scheme", config_with(R"(["kelvane"])", R"(["kelvane-app"])"), 4096, {{"/index.html", "x"}}, "scheme"},
      {"bad permission id", config_with(R"("plugin:app|version")", R"("apply_block")"), 4096, {{"/index.html", "x"}}, "permission"},
      {"icon not 32x32", kGoodConfig, 100, {{"/index.html", "x"}}, "icon"},
      {"entry missing", kGoodConfig, 4096, {{"/main.html", "x"}}, "index.html"},
      {"duplicate asset", kGoodConfig, 4096, {{"/index.html", "x"}, {"/index.html", "y"}}, "duplicate"},
      {"relative asset path", kGoodConfig, 4096, {{"/index.html", "x"}, {"a.js", "y"}}, "a.js"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Packed p(c.config, c.icon, c.files);
    auto ctx = shell::build_context(p.data);
    // Has to be an ASSERT, because calling error() on a result that holds a value is undefined. It
    // also ends the test, so rows after a wrongly accepted one do not run.
    ASSERT_FALSE(ctx);
    EXPECT_NE(ctx.error().find(c.error_part), std::string::npos) << ctx.error();
  }
}

TEST(BuildContext, RefusesRangesOutsideTheBlob) {
  Packed p(kGoodConfig, 4096, {{"/index.html", "x"}});
  // The edit is visible through p.data, whose span points at this vector. The size alone equals
  // the blob's and would fit; only offset plus size goes too far, so the check has to take both
  // into account.
  p.assets[0].size = p.blob.size();  // runs past the end
  EXPECT_FALSE(shell::build_context(p.data));
  Packed q(kGoodConfig, 4096, {{"/index.html", "x"}});
  // The configuration starts at 0, so one byte more than the blob is the smallest overrun.
  q.data.config_size = q.blob.size() + 1;
  EXPECT_FALSE(shell::build_context(q.data));
}

TEST(Assets, DecodingChecksTheLength) {
  const std::string raw = "hello, page";
  const std::string packed = brotli(raw);
  std::span<const unsigned char> bytes(reinterpret_cast<const unsigned char*>(packed.data()), packed.size());
  // The declared length must match exactly: the text has 11 bytes, and 10 or 12 are both refused
  // below.
  EXPECT_EQ(*shell::brotli_decode(bytes, raw.size()), raw);
  EXPECT_FALSE(shell::brotli_decode(bytes, raw.size() - 1));  // expands beyond what was declared
  EXPECT_FALSE(shell::brotli_decode(bytes, raw.size() + 1));
  // The declared length is right this time, so the refusal comes from the compressed stream ending
  // early.
  EXPECT_FALSE(shell::brotli_decode(bytes.subspan(0, bytes.size() / 2), raw.size()));
}

// The query and fragment are dropped, and the host must be followed directly by a slash. Comparing
// only the start of the URL with the origin would let "localhost.evil" through. A URL with no path
// gives nullopt, while a lone "/" is returned as it is.
TEST(Assets, PathOfAPageUrl) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"kelvane-app://localhost/index.html", "/index.html"},
      {"kelvane-app://localhost/assets/index-3f9a.js?v=1#x", "/assets/index-3f9a.js"},
      {"kelvane-app://localhost/", "/"},
      {"kelvane-app://localhost.evil/index.html", std::nullopt},
      {"kelvane-app://other/index.html", std::nullopt},
      {"https://localhost/index.html", std::nullopt},
      {"kelvane-app://localhost", std::nullopt},
  };
  for (const auto& [url, path] : cases) EXPECT_EQ(shell::asset_path_for_url(url), path) << url;
}

TEST(Assets, ContentTypes) {
  EXPECT_EQ(shell::mime_for("/assets/index-abc.js"), "text/javascript");  // module scripts need it
  // The upper-case extension shows that matching ignores case.
  EXPECT_EQ(shell::mime_for("/assets/index-abc.CSS"), "text/css");
  EXPECT_EQ(shell::mime_for("/index.html"), "text/html");
  EXPECT_EQ(shell::mime_for("/kelvane-mark.svg"), "image/svg+xml");
  EXPECT_EQ(shell::mime_for("/onboarding/a.mp4"), "video/mp4");
  // Only a dot in the last path segment starts an extension. The one in the folder "v1.0" must not
  // count, so the name falls back to the generic type.
  EXPECT_EQ(shell::mime_for("/v1.0/README"), "application/octet-stream");
}

// ---- the deep stack ----

TEST(DeepStack, BuildsOnAThreadWithAtLeastEightMebibytes) {
  // Written by the callback on the building thread and read here after the call, which relies on
  // the call returning only once the callback is done.
  std::size_t stack = 0;
  shell::Context ctx = shell::build_context_on_deep_stack([&]() -> std::expected<shell::Context, std::string> {
    pthread_attr_t attr;
    // This GNU extension fills attr with the running thread's actual attributes, so the size
    // measured is that of the thread doing the build. The attr it fills must be destroyed
    // afterwards.
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
    shell::Context c;
    // A marker that shows the caller receives the very context the callback built.
    c.config.product_name = "built";
    return c;
  });
  EXPECT_EQ(ctx.config.product_name, "built");
  EXPECT_GE(stack, shell::kContextStackBytes);
}

TEST(DeepStackDeathTest, AFailedBuildExitsWith101AndSaysSo) {
  // EXPECT_EXIT runs the call in a child process, so the exit does not end the test program, and
  // matches the message against the child's stderr. The lambda spells out its return type because
  // std::unexpected alone would not be deduced as std::expected.
  EXPECT_EXIT(shell::build_context_on_deep_stack(
                  []() -> std::expected<shell::Context, std::string> { return std::unexpected("broken config"); }),
              testing::ExitedWithCode(101), "generated context failed during creation: broken config");
}

}  // namespace
