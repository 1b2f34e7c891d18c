// The application context: what the build packed, how it is read back, and how start-up fails
// when it cannot be built.
#include "shell/context.h"

#include "lib/base64.h"
#include "shell/page_source.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>

namespace {

namespace fs = std::filesystem;

// Binary mode keeps the bytes as they are on disk. A file that cannot be opened reads as an empty
// string, which then shows up as a difference from the packed bytes.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(GeneratedContext, EveryPackedFileComesBackByteForByte) {
  const shell::ContextData& data = shell::generated_context_data();
  auto ctx = shell::build_context(data);
  ASSERT_TRUE(ctx) << ctx.error();

  // The build records the directory it packed. The test reads that directory again, so it must
  // still be there and unchanged since the build.
  const fs::path root(data.packed_from);
  std::map<std::string, fs::path> on_disk;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    // Keys are made in the form the packed paths have, a leading slash and forward slashes
    // throughout, so a file in a subfolder is found under the name the page would ask for.
    if (e.is_regular_file()) on_disk["/" + fs::relative(e.path(), root).generic_string()] = e.path();
  }
  // With an empty directory the loop below would check nothing and still pass.
  ASSERT_FALSE(on_disk.empty());
  // Equal counts, together with finding every disk file below, also rule out a packed file that
  // has no source on disk.
  EXPECT_EQ(ctx->assets.size(), on_disk.size());
  for (const auto& [path, file] : on_disk) {
    auto bytes = ctx->assets.load(path);
    ASSERT_TRUE(bytes) << path << ": " << bytes.error();
    // load returns the decompressed content, so this covers packing, the stored offsets and
    // decoding in one comparison.
    EXPECT_EQ(*bytes, read_file(file)) << path;
  }
  EXPECT_TRUE(ctx->assets.find("/index.html"));
}

// These values are written out by hand and not read from the configuration's source, so a change
// to the program's identity or window has to be made here as well.
TEST(GeneratedContext, ConfigurationOfTheProgramAndItsWindow) {
  auto ctx = shell::build_context(shell::generated_context_data());
  ASSERT_TRUE(ctx) << ctx.error();
  const shell::AppConfig& c = ctx->config;
  EXPECT_EQ(c.product_name, "Kelvane");
  EXPECT_EQ(c.version, "0.2.16");
  EXPECT_EQ(c.identifier, "in.kelvane.desktop");
  EXPECT_EQ(c.url_schemes, std::vector<std::string>{"kelvane"});
  // window returns a null pointer for a label it does not know, so the test must stop before the
  // pointer is used.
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
  // Grants are kept by window label: the same command that main may use is refused to any label
  // without a list.
  EXPECT_FALSE(c.granted("other", "plugin:window|set_badge_count"));
}

TEST(GeneratedContext, ThePagesWindowIsGrantedTheFullFrameworkSetInItsTwelveGroups) {
  auto ctx = shell::build_context(shell::generated_context_data());
  ASSERT_TRUE(ctx) << ctx.error();
  // The comparison covers names, sizes and order, so moving a group changes the result as much as
  // adding a command to one.
  const std::vector<std::pair<std::string, std::size_t>> expected = {
      {"paths", 8},    {"events", 4},    {"application information", 8}, {"images", 5},
      {"resources", 1}, {"menus", 22},   {"tray", 12},                   {"web views", 4},
      {"windows, queries", 28}, {"windows, actions", 5}, {"updater", 4}, {"process", 1}};
  std::vector<std::pair<std::string, std::size_t>> groups;
  std::set<std::string> ids;
  for (const shell::PermissionGroup& g : ctx->config.permission_groups.at("main")) {
    groups.emplace_back(g.name, g.commands.size());
    // A set drops repeats. The twelve sizes add up to 102 and the set also holds 102 ids, so no
    // command stands in two groups.
    ids.insert(g.commands.begin(), g.commands.end());
  }
  EXPECT_EQ(groups, expected);
  EXPECT_EQ(ids.size(), 102u);
  // The flat set used for lookups must hold the same ids as the groups together; an id in only one
  // of them would be listed but refused, or granted without being listed.
  EXPECT_EQ(ctx->config.permissions.at("main"), ids);
  EXPECT_EQ(ctx->config.permission_groups.size(), 1u) << "no other window is granted anything";
  for (const char* id : {"plugin:window|set_badge_count", "plugin:window|start_dragging", "plugin:window|toggle_maximize",
                         "plugin:updater|download_and_install", "plugin:process|restart", "plugin:event|listen"}) {
    EXPECT_TRUE(ids.contains(id)) << id;
  }
  // Never granted: dialogs, logging, deep links, process exit, creating or reshaping windows.
  for (const std::string& id : ids) {
    // The deep link family is tried with a hyphen and with an underscore, so neither spelling of
    // the name can slip in.
    for (const char* family : {"plugin:dialog|", "plugin:log|", "plugin:deep-link|", "plugin:deep_link|"}) {
      EXPECT_FALSE(id.starts_with(family)) << id;
    }
  }
  // These ids are named one by one because their families cannot be banned whole: process, window
  // and web view commands are also among the granted groups.
  for (const char* id : {"plugin:process|exit", "plugin:window|create", "plugin:window|set_size", "plugin:window|set_position",
                         "plugin:window|set_title", "plugin:window|set_decorations", "plugin:webview|create_webview"}) {
    EXPECT_FALSE(ids.contains(id)) << id;
  }
  // The build fills in the update signing key, which the context's check accepts.
  EXPECT_EQ(ctx->config.updater.public_key.size(), 152u);
}

TEST(PageSource, EmbeddedUnlessADevelopmentBuildAsksForTheServer) {
  EXPECT_FALSE(shell::dev_server_build()) << "the development server is never the default";
  // The argument chooses the source directly, so both can be checked in a build that uses only one
  // of them.
  const shell::PageSource embedded = shell::page_source(false);
  EXPECT_EQ(embedded.origin, shell::kPageOrigin);
  EXPECT_EQ(embedded.url_of("index.html"), "kelvane-app://localhost/index.html");
  const shell::PageSource dev = shell::page_source(true);
  EXPECT_EQ(dev.origin, "http://127.0.0.1:5173");
  EXPECT_EQ(dev.url_of("index.html"), "http://127.0.0.1:5173/index.html");
  // The source the build picks for itself must agree with the flag checked at the top of this
  // test.
  EXPECT_EQ(shell::build_page_source().origin, shell::kPageOrigin);
}

// What the web view may take in: the main frame the page's document and nothing else (not even
// another file of its origin, where the window would be stuck), no frame the page's origin, and
// nowhere a file to save.
TEST(PageSource, TheMainFrameShowsThePageAndNothingIsDownloaded) {
  using shell::ResponseVerdict;
  const shell::PageSource page = shell::page_source(false);
  struct Case {
    bool main_frame;
    const char* url;
    // A response counts as a download if it is an attachment or cannot be shown inline, and is
    // then refused in the main frame and in other frames alike. This is judged first: the page's
    // own document sent as an attachment gives refuse_download, and so does a foreign address in
    // the main frame that cannot be shown.
    bool attachment, shown_inline;
    // For the main frame, a query or fragment does not change which document is meant, but a
    // longer file name or the bare root does. In other frames the rule is reversed: a foreign page
    // may be shown, and nothing from the page's own origin.
    ResponseVerdict verdict;
  } cases[] = {
      {true, "kelvane-app://localhost/index.html", false, true, ResponseVerdict::show},
      {true, "kelvane-app://localhost/index.html#/devices", false, true, ResponseVerdict::show},
      {true, "kelvane-app://localhost/index.html?x=1", false, true, ResponseVerdict::show},
      {true, "kelvane-app://localhost/kelvane-mark.svg", false, true, ResponseVerdict::refuse_navigation},
      {true, "kelvane-app://localhost/index.html.evil", false, true, ResponseVerdict::refuse_navigation},
      {true, "kelvane-app://localhost/", false, true, ResponseVerdict::refuse_navigation},
      {true, "https://kelvane.app/", false, true, ResponseVerdict::refuse_navigation},
      {true, "kelvane-app://localhost/index.html", true, true, ResponseVerdict::refuse_download},
      {true, "http://127.0.0.1:8000/run-me.desktop", false, false, ResponseVerdict::refuse_download},
      {false, "https://kelvane.app/tuto.html", false, true, ResponseVerdict::show},
      {false, "https://kelvane.app/escape.txt", true, true, ResponseVerdict::refuse_download},
      {false, "http://127.0.0.1:8000/plain-evil.desktop", false, false, ResponseVerdict::refuse_download},
      {false, "kelvane-app://localhost/index.html", false, true, ResponseVerdict::refuse_framing},
      {false, "kelvane-app://localhost/kelvane-mark.svg", false, true, ResponseVerdict::refuse_framing},
  };
  for (const Case& c : cases) {
    // The facts are filled in by position, so two neighbouring flags that change places would
    // still compile and give wrong verdicts.
    const shell::ResponseFacts facts{c.main_frame, c.url, c.attachment, c.shown_inline};
    EXPECT_EQ(shell::judge_response(facts, page, "index.html"), c.verdict) << c.url << (c.main_frame ? " (main)" : " (frame)");
  }
  EXPECT_TRUE(shell::is_page_document("http://127.0.0.1:5173/index.html#/", shell::page_source(true), "index.html"));
  // The same address counts as the page only for the source in use, so the embedded page does not
  // accept the development server's document.
  EXPECT_FALSE(shell::is_page_document("http://127.0.0.1:5173/index.html", page, "index.html"));
}

// The page's policy: scripts and styles of its own, images, sounds and frames from the hosts it
// takes them from, and never inside a frame.
TEST(PageSource, TheContentPolicyFitsWhatThePageLoads) {
  // The hosts are told apart by position. The first goes into connect-src and frame-src, the
  // second into img-src and the third into media-src, as the checks below show.
  const std::string csp = shell::page_content_policy(shell::page_source(false),
                                                     {"focus.example", "icons.example", "127.0.0.1:8443", ""});
  // Returns one directive from its name up to the next semicolon, or an empty string if it is
  // absent. The space after the name keeps script-src from matching a longer name that begins the
  // same way.
  auto directive = [&](std::string_view name) {
    const auto at = csp.find(std::string(name) + " ");
    if (at == std::string::npos) return std::string();
    const auto end = csp.find(';', at);
    return csp.substr(at, end == std::string::npos ? std::string::npos : end - at);
  };
  // With nothing allowed by default, a kind of content that no directive mentions is blocked, so
  // new kinds have to be added to the policy on purpose.
  EXPECT_EQ(directive("default-src"), "default-src 'none'");
  EXPECT_EQ(directive("script-src"), "script-src 'self' kelvane-app://localhost");
  EXPECT_EQ(directive("style-src"), "style-src 'self' kelvane-app://localhost");
  EXPECT_EQ(directive("img-src"), "img-src 'self' kelvane-app://localhost data: blob: https://icons.example");
  EXPECT_EQ(directive("media-src"), "media-src 'self' kelvane-app://localhost data: blob: https://127.0.0.1:8443");
  EXPECT_EQ(directive("connect-src"), "connect-src 'self' kelvane-app://localhost https://focus.example");
  // The page's own origin is missing here on purpose of the rule above: no frame may show it,
  // which agrees with the refuse_framing verdicts.
  EXPECT_EQ(directive("frame-src"), "frame-src https://focus.example");
  EXPECT_EQ(directive("frame-ancestors"), "frame-ancestors 'none'");
  EXPECT_EQ(directive("object-src"), "object-src 'none'");
  // Without a web domain no frame at all.
  EXPECT_NE(shell::page_content_policy(shell::page_source(false), {"", "i", "s", ""}).find("frame-src 'none'"),
            std::string::npos);
}

// ---- the updater's public key ----

// A key in the two-line public-key file format, Base64-encoded as the configuration holds it.
std::string make_update_key(std::string tag, std::string comment_id, std::size_t key_bytes = 32, bool newline = true) {
  // The raw key is a two byte tag, an eight byte id and the key bytes. With 32 key bytes that
  // makes 42 bytes, or 56 Base64 characters.
  std::string raw = tag + std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8) + std::string(key_bytes, '\x5a');
  const std::string file = "untrusted comment: minisign public key " + comment_id + "\n" + base64::encode(raw) + (newline ? "\n" : "");
  // The text is encoded a second time as a whole, so the inner line has to be decoded separately
  // after the outer layer.
  return base64::encode(file);
}

TEST(UpdateKey, AcceptsAWellFormedKeyOnly) {
  const std::string good = make_update_key("Ed", "0807060504030201");
  ASSERT_EQ(good.size(), 152u);
  EXPECT_TRUE(shell::check_update_public_key(good));
  // The id bytes run from 01 to 08. The comment may name them in this order or reversed, as in the
  // key above.
  EXPECT_TRUE(shell::check_update_public_key(make_update_key("Ed", "0102030405060708")));
  // Without the final line break the text has 112 bytes, which still fills 38 groups, so the
  // length stays at 152 and the line break is optional.
  EXPECT_TRUE(shell::check_update_public_key(make_update_key("Ed", "0807060504030201", 32, false)));
  // The id as some signing tools print it: without its leading zero.
  EXPECT_TRUE(shell::check_update_public_key(make_update_key("Ed", "807060504030201")));

  // Only the underscore sets this comment line apart from a good one. Its length is unchanged, so
  // the key gets past the length check and fails on the wording.
  const std::string no_comment = base64::encode("untrusted_comment: minisign public key 0807060504030201\n" +
                                                base64::encode("Ed" + std::string(40, 'x')) + "\n");
  // The extra line break puts an empty line between comment and key. At 114 bytes the encoded text
  // still has 152 characters.
  const std::string three_lines = base64::encode("untrusted comment: minisign public key 0807060504030201\n\n" +
                                                 base64::encode("Ed" + std::string(40, 'x')) + "\n");
  // All but the first two keys have the right length, so each of them reaches the check named
  // beside it. Comparing the reason shows that a key was not refused merely by an earlier check.
  const std::pair<std::string, std::string> bad[] = {
      {good.substr(0, 151), "152 characters"},
      {good + "A", "152 characters"},
      {std::string(152, '*'), "Base64"},
      {make_update_key("RW", "0807060504030201"), "Ed25519"},
      {make_update_key("Ed", "0807060504030299"), "key id"},
      {no_comment, "untrusted comment"},
      {three_lines, "two lines"},
  };
  for (const auto& [key, why] : bad) {
    auto r = shell::check_update_public_key(key);
    ASSERT_FALSE(r) << key;
    EXPECT_NE(r.error().find(why), std::string::npos) << r.error();
  }
}

TEST(PageOrigin, NeverChanges) {
  // The page's local storage (all of the user's own data) is kept under this origin.
  EXPECT_EQ(shell::kPageOrigin, "kelvane-app://localhost");
  // Scheme, host and origin are separate constants, and the origin has to stay the sum of the
  // other two.
  EXPECT_EQ(std::string(shell::kPageScheme) + "://" + std::string(shell::kPageHost), shell::kPageOrigin);
}

// ---- hand-made packed data ----

std::string brotli(const std::string& raw) {
  // The buffer has room for the worst case, so compression cannot fail for lack of space.
  std::string out(BrotliEncoderMaxCompressedSize(raw.size()) + 16, '\0');
  // This goes in as the capacity of the buffer and comes back as the number of bytes written.
  std::size_t size = out.size();
  BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, raw.size(),
                        reinterpret_cast<const std::uint8_t*>(raw.data()), &size,
                        reinterpret_cast<std::uint8_t*>(out.data()));
  // Without the cut, the unused zero bytes would be counted as part of the packed file.
  out.resize(size);
  return out;
}

// The refusal cases change this text by searching for exact pieces of it, spaces included.
// Reformatting it means changing those pieces too.
const char* kGoodConfig = R"({
  "product": {"name": "Kelvane", "version": "1.0.0", "identifier": "in.kelvane.desktop", "description": "d"},
  "windows": [{"label": "main", "entry": "index.html", "title": "Kelvane", "width": 800, "height": 600,
               "minWidth": 400, "minHeight": 300}],
  "urlSchemes": ["kelvane"],
  "updater": {"endpointPath": "/u/{{target}}", "publicKey": ""},
  "permissions": {"main": [{"group": "application information", "commands": ["plugin:app|version"]}]}
})";

// Packed data built in the test, with knobs to break it.
struct Packed {
  // The spans in data point into blob and assets, so these must live as long as data and must not
  // grow after it is set. A copy of the whole object would still point into the original.
  std::string blob;
  std::vector<std::string> paths;
  std::vector<shell::PackedAsset> assets;
  shell::ContextData data{};

  Packed(std::string config, std::size_t icon_bytes, std::vector<std::pair<std::string, std::string>> files) {
    blob = config;
    // The blob holds the configuration, then the icon, then the compressed files, with nothing
    // between them. Each offset is the blob's size just before its part is added.
    const std::size_t icon_offset = blob.size();
    blob += std::string(icon_bytes, '\x7f');
    // Reserving keeps the strings from moving while more are added, so anything an asset entry
    // refers to in an earlier path stays in place.
    paths.reserve(files.size());
    for (auto& [path, raw] : files) {
      paths.push_back(path);
      const std::size_t offset = blob.size();
      blob += brotli(raw);
      // An entry carries two lengths, the packed one as the growth of the blob and the unpacked
      // one that decoding is checked against.
      assets.push_back({paths.back(), offset, blob.size() - offset, raw.size()});
    }
    // This comes last because adding to the blob may move its buffer and leave an earlier span
    // pointing at freed memory.
    data = shell::ContextData{std::span<const unsigned char>(reinterpret_cast<const unsigned char*>(blob.data()), blob.size()),
                              0, config.size(), icon_offset, icon_bytes, std::span<const shell::PackedAsset>(assets),
                              "test"};
  }
};

TEST(BuildContext, AcceptsWellFormedData) {
  // The icon has 4096 bytes: 32 by 32 pixels of four bytes each. The refusal case with 100 bytes
  // shows that this size is checked.
  Packed p(kGoodConfig, 4096, {{"/index.html", "<html></html>"}, {"/a.js", "let x = 1;"}});
  auto ctx = shell::build_context(p.data);
  ASSERT_TRUE(ctx) << ctx.error();
  EXPECT_EQ(*ctx->assets.load("/a.js"), "let x = 1;");
  EXPECT_EQ(ctx->assets.load("/nope.js").error(), "not found");
}

TEST(BuildContext, RefusesBrokenData) {
  auto config_with = [](const std::string& from, const std::string& to) {
    std::string c = kGoodConfig;
    // Only the first match is replaced. If the piece is not found, replace throws on the invalid
    // position, so a stale piece fails the test and does not leave a good configuration in place.
    c.replace(c.find(from), from.size(), to);
    return c;
  };
  struct Case {
    std::string name;
    std::string config;
    std::size_t icon;
    std::vector<std::pair<std::string, std::string>> files;
    std::string error_part;
  };
  // Each case breaks one thing and names a word its error must contain, so a refusal for some
  // other reason does not pass. When a new check is added to build_context, the other parts of
  // these cases still have to satisfy it.
  const std::vector<Case> cases = {
      {"not json", "{", 4096, {{"/index.html", "x"}}, "configuration"},
      {"duplicate key", config_with(R"("urlSchemes")", R"("urlSchemes": [], "urlSchemes")"), 4096, {{"/index.html", "x"}}, "configuration"},
      {"no main window", config_with(R"("label": "main")", R"("label": "side")"), 4096, {{"/index.html", "x"}}, "main"},
      {"minimum above size", config_with(R"("minWidth": 400)", R"("minWidth": 900)"), 4096, {{"/index.html", "x"}}, "minimum"},
      {"zero size", config_with(R"("height": 600)", R"("height": 0)"), 4096, {{"/index.html", "x"}}, "height"},
      {"missing version", config_with(R"("version": "1.0.0", )", ""), 4096, {{"/index.html", "x"}}, "version"},
      {"page scheme as url scheme", config_with(R"(["kelvane"])", R"(["kelvane-app"])"), 4096, {{"/index.html", "x"}}, "scheme"},
      {"bad permission id", config_with(R"("plugin:app|version")", R"("apply_block")"), 4096, {{"/index.html", "x"}}, "permission"},
      {"permission id without a command", config_with(R"("plugin:app|version")", R"("plugin:app|")"), 4096, {{"/index.html", "x"}}, "permission"},
      {"permission granted twice", config_with(R"("plugin:app|version")", R"("plugin:app|version", "plugin:app|version")"), 4096, {{"/index.html", "x"}}, "duplicate permission"},
      {"permissions not in groups", config_with(R"([{"group": "application information", "commands": ["plugin:app|version"]}])", R"(["plugin:app|version"])"), 4096, {{"/index.html", "x"}}, "group"},
      {"malformed update key", config_with(R"("publicKey": "")", R"("publicKey": "RWQ=")"), 4096, {{"/index.html", "x"}}, "public key must be 152 characters, not 4"},
      {"icon not 32x32", kGoodConfig, 100, {{"/index.html", "x"}}, "icon"},
      {"entry missing", kGoodConfig, 4096, {{"/main.html", "x"}}, "index.html"},
      {"duplicate asset", kGoodConfig, 4096, {{"/index.html", "x"}, {"/index.html", "y"}}, "duplicate"},
      {"relative asset path", kGoodConfig, 4096, {{"/index.html", "x"}, {"a.js", "y"}}, "a.js"},
  };
  for (const Case& c : cases) {
    // The trace adds the case's name to any failure in the loop body.
    SCOPED_TRACE(c.name);
    // This object owns the bytes that build_context reads, so it has to stay alive until the
    // result has been checked.
    Packed p(c.config, c.icon, c.files);
    auto ctx = shell::build_context(p.data);
    ASSERT_FALSE(ctx);
    EXPECT_NE(ctx.error().find(c.error_part), std::string::npos) << ctx.error();
  }
}

TEST(BuildContext, RefusesRangesOutsideTheBlob) {
  Packed p(kGoodConfig, 4096, {{"/index.html", "x"}});
  // The file starts after the configuration and the icon, so a size equal to the whole blob must
  // end past it. The span in data refers to this same vector, so the change is seen without
  // rebuilding data.
  p.assets[0].size = p.blob.size();  // runs past the end
  EXPECT_FALSE(shell::build_context(p.data));
  Packed q(kGoodConfig, 4096, {{"/index.html", "x"}});
  // The configuration starts at offset zero, so this range ends exactly one byte too far.
  q.data.config_size = q.blob.size() + 1;
  EXPECT_FALSE(shell::build_context(q.data));
}

TEST(Assets, DecodingChecksTheLength) {
  const std::string raw = "hello, page";
  const std::string packed = brotli(raw);
  // The span only refers to packed, which therefore has to outlive the calls below.
  std::span<const unsigned char> bytes(reinterpret_cast<const unsigned char*>(packed.data()), packed.size());
  EXPECT_EQ(*shell::brotli_decode(bytes, raw.size()), raw);
  EXPECT_FALSE(shell::brotli_decode(bytes, raw.size() - 1));  // expands beyond what was declared
  // The text has 11 bytes, and a declared 12 is refused just like 10: the length must match
  // exactly and is not merely an upper limit.
  EXPECT_FALSE(shell::brotli_decode(bytes, raw.size() + 1));
  // Half of the stream ends before the data is complete, and the part already decoded is not
  // handed out.
  EXPECT_FALSE(shell::brotli_decode(bytes.subspan(0, bytes.size() / 2), raw.size()));
}

TEST(Assets, PathOfAPageUrl) {
  // Query and fragment are cut off, and the host must match in full. A lone slash stays a slash
  // and is not turned into index.html. The bare origin has no path, so it gives nullopt, although
  // is_page_url accepts it as the page's origin.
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
  // The extension is compared without regard to letter case.
  EXPECT_EQ(shell::mime_for("/assets/index-abc.CSS"), "text/css");
  EXPECT_EQ(shell::mime_for("/index.html"), "text/html");
  EXPECT_EQ(shell::mime_for("/kelvane-mark.svg"), "image/svg+xml");
  EXPECT_EQ(shell::mime_for("/onboarding/a.mp4"), "video/mp4");
  // The only dot is in a folder name, so the file has no extension and gets the general type.
  // Taking the text after the last dot of the whole path would yield "0/README".
  EXPECT_EQ(shell::mime_for("/v1.0/README"), "application/octet-stream");
}

// ---- the deep stack ----

TEST(DeepStack, BuildsOnAThreadWithAtLeastEightMebibytes) {
  // The builder fills this in from its own thread, and it is read only after the call has
  // returned.
  std::size_t stack = 0;
  // The result is a plain Context and not an expected, because a failed build ends the process and
  // never returns.
  shell::Context ctx = shell::build_context_on_deep_stack([&]() -> std::expected<shell::Context, std::string> {
    pthread_attr_t attr;
    // This reads the attributes of the running thread, so the size is the one really given and not
    // the one asked for. It also sets up attr, which must be destroyed afterwards.
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
    shell::Context c;
    c.config.product_name = "built";
    return c;
  });
  EXPECT_EQ(ctx.config.product_name, "built");
  EXPECT_GE(stack, shell::kContextStackBytes);
}

// The process ends, so the statement runs in a child process whose exit code and error output are
// checked. GoogleTest runs suites whose names end in DeathTest before the others, when fewer
// threads are likely to exist.
TEST(DeepStackDeathTest, AFailedBuildExitsWith101AndSaysSo) {
  EXPECT_EXIT(shell::build_context_on_deep_stack(
                  []() -> std::expected<shell::Context, std::string> { return std::unexpected("broken config"); }),
              testing::ExitedWithCode(101), "generated context failed during creation: broken config");
}

// This joins the two halves tested apart above: build_context reports the bad key as an error, and
// the deep stack wrapper turns that error into the exit.
TEST(DeepStackDeathTest, AMalformedUpdateKeyStopsStartUpWith101) {
  std::string config = kGoodConfig;
  const std::string from = R"("publicKey": "")";
  // The key is well formed and 152 characters long, but its comment names an id of all F while its
  // bytes run from 01 to 08. It therefore passes the length check and fails at the comparison of
  // ids.
  config.replace(config.find(from), from.size(), R"("publicKey": ")" + make_update_key("Ed", "FFFFFFFFFFFFFFFF") + "\"");
  Packed p(config, 4096, {{"/index.html", "x"}});
  EXPECT_EXIT(shell::build_context_on_deep_stack([&] { return shell::build_context(p.data); }),
              testing::ExitedWithCode(101), "public key comment does not name the key id");
}

}  // namespace
