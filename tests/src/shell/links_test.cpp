/*
 * Checks what leaves the app through the opener and what the page may save to disk. Links go
 * through `open_url_checked` with a recording opener, so a test sees both the answer and the exact
 * text handed on, and a refusal must leave the recorder empty. The image tests encode bytes into a
 * data URL, save them under a temporary HOME and read the file back. The Base64 tests pin the
 * strict decoder whose messages reappear in the image refusals.
 */
#include "shell/links.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>

#include <glib.h>

#include "lib/base64.h"
#include "lib/web_url.h"
#include "platform/fake/recording_opener.h"
#include "test_support.h"

namespace fs = std::filesystem;

namespace {

const std::vector<std::string> kHosts = {"kelvane.app", "www.kelvane.app"};

// Reads raw bytes, so line ends and NULs compare exactly. A file that cannot be opened gives an
// empty string.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The fixed part is 20 bytes, so a total of 2048 appends 2028 letters. A total below 20 would wrap
// the unsigned subtraction.
std::string padded_link(std::size_t total) {
  std::string url = "https://kelvane.app/";
  url.append(total - url.size(), 'a');
  return url;
}

// ---- open_url ----------------------------------------------------------------------------------

TEST(OpenUrl, ValidationTable) {
  // An empty expected message marks a link that must be accepted.
  const std::string ok;
  const std::string too_long = "url is too long";
  const std::string control = "url contains control characters";
  const std::string invalid = "url is not a valid absolute URL";
  const std::string not_https = "only https URLs are allowed";
  const std::string credentials = "url must not carry credentials";
  const std::string address = "url must name a host, not an address";
  const std::string port = "url names an unexpected port";
  const std::string not_ours = "url host is not one we open";
  const std::string ambiguous = "url has an ambiguous host";

  const std::pair<std::string, std::string> cases[] = {
      // length, counted in bytes
      {padded_link(2048), ok},
      {padded_link(2049), too_long},
      {padded_link(2049) + "\n", too_long},  // length is checked before characters
      // controls anywhere, before any parsing
      {"https://kelvane.app/a\tb", control},
      {"https://kelvane.app/\n", control},
      {"\x01https://kelvane.app/", control},
      {"https://kelvane.app/\x7f", control},
      {"https://kelvane.app/\xc2\x85", control},  // U+0085
      {"https://kelvane.app/\xc2\x9f", control},  // U+009F
      {"https://kelvane.app/\xc2\xa0", ok},       // U+00A0 is no control
      {"https://kelvane.app/\xe2\x80\xa6", ok},   // a 0x80 byte inside another character
      // parsing
      {"not a url", invalid},
      {"//kelvane.app/", invalid},
      {"https://", invalid},
      {"https://kel vane.app/", invalid},
      {"https://kelvane.app:99999/", invalid},
      {"https://kelvane.app:44x/", invalid},
      {"https://kelvane.app%00/", invalid},
      {"https://256.0.0.1/", invalid},
      {"https://[::1/", invalid},
      {"https://u@/", invalid},
      // scheme
      {"http://kelvane.app/", not_https},
      {"mailto:hello@kelvane.app", not_https},
      {"file:///etc/passwd", not_https},
      {"HTTPS://KELVANE.APP/faq", ok},
      {"https:kelvane.app/faq", ok},
      {"https:\\\\kelvane.app/faq", ok},
      {"https:///kelvane.app/help", ok},
      {"  https://kelvane.app/help  ", ok},
      // credentials
      {"https://u@kelvane.app/", credentials},
      {"https://:p@kelvane.app/", credentials},
      {"https://kelvane.app@evil.example/", credentials},
      {"https://kelvane.app%2F@evil.example/", credentials},
      {"https://:@kelvane.app/", ok},
      {"https://a@b@kelvane.app/", credentials},
      {"https://@@kelvane.app/", credentials},
      // addresses, also written the browser's other ways and with trailing dots
      {"https://127.0.0.1/", address},
      {"https://[::1]/", address},
      {"https://0x7f.1/", address},
      {"https://2130706433/", address},
      {"https://127.0.0.1./", address},
      {"https://1.2.3.4../", address},
      // port
      {"https://kelvane.app:443/", ok},
      {"https://kelvane.app:0443/", ok},
      {"https://kelvane.app:/", ok},
      {"https://kelvane.app:8443/", port},
      {"https://kelvane.app:80/", port},
      // host list: exact names only
      {"https://kelvane.app/", ok},
      {"https://www.kelvane.app/faq?x=1#y", ok},
      {"https://kelvane.app./", ok},
      {"https://kelvane.app../", ok},
      {"https://KELVANE%2Eapp/", ok},  // the browser decodes the host, so does the check
      {"https://docs.kelvane.app/", not_ours},
      {"https://evil%2Ekelvane.app/", not_ours},
      {"https://kelvane.app.evil.example/", not_ours},
      // hosts that readers of the browser's and of the generic syntax see differently
      {"https://kelvane.app\\@evil.example/", ambiguous},
      {"https://evil.example\\@kelvane.app/", ambiguous},
      {"https:\\\\kelvane.app\\faq", ambiguous},
      {"https://kelvane.app\\.evil.example/", ambiguous},
      {"https://evil.example#@kelvane.app/", not_ours},
      {"https://\xef\xbd\x8b" "elvane.app/", not_ours},  // a full-width "k"
      {"https://xn--kelvane-9za.app/", not_ours},
  };
  for (const auto& [url, want] : cases) {
    // A new recorder for each row keeps the count of opened links about that row alone.
    platform::fake::RecordingOpener opener;
    auto got = lib::open_url_checked(url, opener, kHosts);
    if (want.empty()) {
      ASSERT_TRUE(got.has_value()) << url << ": " << got.error();
      ASSERT_EQ(opener.opened.size(), 1u) << url;
      // What goes out names an allowed host to a reader of the generic syntax as well.
      GUri* handed = g_uri_parse(opener.opened[0].c_str(), G_URI_FLAGS_NONE, nullptr);
      ASSERT_NE(handed, nullptr) << url << " -> " << opener.opened[0];
      EXPECT_STREQ(g_uri_get_scheme(handed), "https") << url;
      EXPECT_EQ(g_uri_get_userinfo(handed), nullptr) << url;
      // GLib answers -1 when the text names no port, so an accepted `:443`, `:0443` or bare `:`
      // must be gone from the link.
      EXPECT_EQ(g_uri_get_port(handed), -1) << url;
      const std::string host = g_uri_get_host(handed) ? g_uri_get_host(handed) : "";
      // An exact comparison: capitals, percent escapes and trailing dots that were accepted on
      // input must have been normalised away.
      EXPECT_NE(std::find(kHosts.begin(), kHosts.end(), host), kHosts.end()) << url << " -> " << opener.opened[0];
      // The checks since the null test do not return early, so the parsed URI is released on each
      // pass.
      g_uri_unref(handed);
    } else {
      ASSERT_FALSE(got.has_value()) << url;
      EXPECT_EQ(got.error(), want) << url;
      // A refused link must not reach the opener at all, whatever message is returned.
      EXPECT_TRUE(opener.opened.empty()) << url;
    }
  }
}

// The link handed on is rebuilt from what was checked, never the text as received.
TEST(OpenUrl, TheCheckedLinkIsHandedOnRebuilt) {
  // A backslash becomes a slash in the path but `%5C` in the query and fragment, as the `:443` row
  // shows. An existing escape such as `%41` is kept as written, and a second `#` turns into `%23`
  // because the first one already started the fragment.
  const std::pair<const char*, const char*> cases[] = {
      {"HTTPS://KELVANE.APP/faq", "https://kelvane.app/faq"},
      {"https:kelvane.app/faq", "https://kelvane.app/faq"},
      {"https:\\\\kelvane.app/faq", "https://kelvane.app/faq"},
      {"https://:@kelvane.app", "https://kelvane.app/"},
      {"https://KELVANE%2Eapp./?q#f", "https://kelvane.app/?q#f"},
      {"https://kelvane.app:443/a\\b?c\\d#e\\f", "https://kelvane.app/a/b?c%5Cd#e%5Cf"},
      {"  https://www.kelvane.app/a b\"<>`{|}^?x=1&y=%41#z#w  ", "https://www.kelvane.app/a%20b%22%3C%3E%60%7B%7C%7D%5E?x=1&y=%41#z%23w"},
      {"https://kelvane.app/caf\xc3\xa9", "https://kelvane.app/caf%C3%A9"},
  };
  for (auto [url, want] : cases) {
    platform::fake::RecordingOpener opener;
    ASSERT_TRUE(lib::open_url_checked(url, opener, kHosts).has_value()) << url;
    // Comparing the whole list also proves that the opener was called exactly once.
    EXPECT_EQ(opener.opened, std::vector<std::string>{want}) << url;
  }
}

// `kelvane.app` is refused here because the passed list does not hold it, so no host is built in.
// A listed name does not cover its subdomains.
TEST(OpenUrl, HostListComesFromTheCaller) {
  platform::fake::RecordingOpener opener;
  EXPECT_EQ(lib::open_url_checked("https://kelvane.app/", opener, {"example.org"}).error(),
            "url host is not one we open");
  EXPECT_TRUE(lib::open_url_checked("https://example.org/", opener, {"example.org"}).has_value());
  EXPECT_EQ(lib::open_url_checked("https://sub.example.org/", opener, {"example.org"}).error(),
            "url host is not one we open");
}

TEST(OpenUrl, OpenerFailureIsReported) {
  platform::fake::RecordingOpener opener;
  opener.openError = "no handler for https";
  EXPECT_EQ(lib::open_url_checked("https://kelvane.app/", opener, kHosts).error(),
            "could not open the link: no handler for https");
}

TEST(OpenUrl, BrowserReadingOfNumericHosts) {
  // The last part fills all the bytes that are left: `0x7f.1` is 0x7f in the top byte and 1 in the
  // lower three, giving 0x7f000001. A leading zero means octal, so `0177` is 127. A last part that
  // is no number, as in `1.2.3.a`, makes the host a name.
  const std::pair<const char*, std::optional<std::uint32_t>> cases[] = {
      {"127.0.0.1", 0x7f000001}, {"0x7f.1", 0x7f000001}, {"0177.0.0.1", 0x7f000001},
      {"2130706433", 0x7f000001}, {"1.2.3.4.", 0x01020304}, {"kelvane.app", std::nullopt},
      {"1.2.3.a", std::nullopt},
  };
  for (auto [host, want] : cases) {
    auto got = lib::web_url::parse_ipv4(host);
    // Two layers: the outer result says whether the host is acceptable, the inner optional whether
    // it is an address. A plain name is a success without a value.
    ASSERT_TRUE(got.has_value()) << host;
    EXPECT_EQ(*got, want) << host;
  }
  // These end in a numeric part, so they are read as addresses and fail instead of passing as
  // names. 4294967296 is 2^32, one more than 32 bits hold.
  for (const char* bad : {"1.2.3.256", "1.2.3.4.5", "1..2", "0x1g.1", "4294967296"}) {
    EXPECT_FALSE(lib::web_url::parse_ipv4(bad).has_value()) << bad;
  }
}

TEST(OpenNotificationSettings, OpensThePaneAddressOrReportsTheFailure) {
  platform::fake::RecordingOpener opener;
  ASSERT_TRUE(lib::open_notification_settings(opener).has_value());
  EXPECT_EQ(opener.opened, std::vector<std::string>{"x-apple.systempreferences:com.apple.Notifications-Settings.extension"});

  // The same recorder is used again, so the list of opened addresses has to be compared before
  // this point.
  opener.openError = "cannot start";
  EXPECT_EQ(lib::open_notification_settings(opener).error(), "could not open Notification settings: cannot start");
}

// ---- Base64 ------------------------------------------------------------------------------------

TEST(Base64, CanonicalFormOnly) {
  const std::pair<const char*, const char*> good[] = {
      {"", ""}, {"Zg==", "f"}, {"Zm8=", "fo"}, {"Zm9v", "foo"}, {"+/8=", "\xfb\xff"},
  };
  for (auto [text, bytes] : good) {
    auto got = base64::decode(text);
    ASSERT_TRUE(got.has_value()) << text << ": " << got.error();
    EXPECT_EQ(*got, bytes) << text;
    // Each byte string has one accepted spelling, so encoding the result must give the input back.
    EXPECT_EQ(base64::encode(*got), text);
  }
  // Bits left over in the last symbol must be zero. `g` is 32, binary 100000, so `Zg==` leaves
  // four zero bits; `h` is 33, binary 100001, so `Zh==` leaves 0001 and is refused, although a lax
  // decoder would read both as `f`. A bad symbol is reported ahead of a bad length: `Zm9v` with a
  // newline has five characters, yet the newline is named.
  const std::pair<const char*, const char*> bad[] = {
      {"Zg", "invalid length 2"},
      {"Zg=", "invalid length 3"},
      {"Zh==", "invalid last symbol 0x68 at offset 1"},
      {"Zm9=", "invalid last symbol 0x39 at offset 2"},
      {"Z g==", "invalid symbol 0x20 at offset 1"},
      {"Zg==Zg==", "invalid symbol 0x3d at offset 2"},
      {"Zm9v\n", "invalid symbol 0x0a at offset 4"},
      {"Z===", "invalid padding"},
      {"-_8=", "invalid symbol 0x2d at offset 0"},
  };
  for (auto [text, why] : bad) {
    auto got = base64::decode(text);
    ASSERT_FALSE(got.has_value()) << text;
    EXPECT_EQ(got.error(), why) << text;
  }
}

// ---- save_png ----------------------------------------------------------------------------------

class SavePng : public ::testing::Test {
 protected:
  // The folder has to be made here because `save_png` does not create it.
  void SetUp() override { fs::create_directory(downloads()); }
  fs::path downloads() const { return home_.path() / "Downloads"; }
  // `tail` follows the PNG signature.
  std::expected<std::string, std::string> save(std::string_view name, std::string_view tail = "DATA") {
    return lib::save_png("data:image/png;base64," + base64::encode(png(tail)), name, opener_);
  }
  // The eight bytes of the PNG signature, which are what the save looks for; the tail may be
  // anything.
  static std::string png(std::string_view tail) { return std::string("\x89PNG\r\n\x1a\n", 8) + std::string(tail); }

  testsupport::TempDir home_;
  // Must stay declared after `home_`, since members are initialised in declaration order and this
  // one reads its path. It makes the save land in the temporary folder.
  testsupport::ScopedEnv env_{"HOME", home_.path().string()};
  platform::fake::RecordingOpener opener_;
};

TEST_F(SavePng, FileNamesAreCleanedAndTakenNamesCountUp) {
  // The rows share one folder, so their order matters: the second `shot.png` becomes `shot-2.png`
  // because the first is still there. Separators, spaces and non-ASCII bytes are dropped, which
  // leaves `../report.png` as a plain name inside Downloads. Trailing `.png` endings are removed
  // in any case and one is put back, so `a.png.png` gives `a.png` and `evil.desktop` gains the
  // ending.
  const std::pair<const char*, const char*> cases[] = {
      {"../report.png", "..report.png"},
      {"a/b\\c:d.png", "abcd.png"},
      {"\xc3\x9cml \xc3\xa4ut shot.png", "mlutshot.png"},
      {"", "-2.png"},
      {"", "-3.png"},
      {"shot.png", "shot.png"},
      {"shot.png", "shot-2.png"},
      {"shot.png", "shot-3.png"},
      {"a.png.png", "a.png"},
      {"a.png.png", "a-2.png"},
      {"X.PNG", "X.png"},
      // whatever the page names it, the file is an image
      {"photo", "photo.png"},
      {"photo", "photo-2.png"},
      {"evil.desktop", "evil.desktop.png"},
      {".profile", ".profile.png"},
      {"y.sh", "y.sh.png"},
  };
  for (auto [name, want] : cases) {
    // The name doubles as the content after the signature, so files saved under different names
    // differ in their bytes.
    auto got = save(name, name);
    ASSERT_TRUE(got.has_value()) << name << ": " << got.error();
    EXPECT_EQ(*got, (downloads() / want).string()) << name;
    EXPECT_EQ(slurp(*got), png(name)) << "the answered path is the file written";
  }
  // One reveal for each save, including those that got a numbered name.
  EXPECT_EQ(opener_.revealed.size(), std::size(cases));
  EXPECT_EQ(opener_.revealed.back(), downloads() / "y.sh.png");
}

TEST_F(SavePng, NeverWritesThroughALinkOrOverAFile) {
  const fs::path outside = home_.path() / "outside.txt";
  // An existence test that follows links would call this name free, because the target is missing.
  // Writing through it would then create `outside.txt`.
  fs::create_symlink(outside, downloads() / "shot.png");  // dangling
  {
    std::ofstream(downloads() / "kept.png") << "old";
  }
  fs::create_symlink(downloads() / "kept.png", downloads() / "link.png");

  auto a = save("shot.png");
  ASSERT_TRUE(a.has_value()) << a.error();
  EXPECT_EQ(*a, (downloads() / "shot-2.png").string());
  EXPECT_FALSE(fs::exists(outside)) << "the link's target was not created";

  auto b = save("kept.png");
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(*b, (downloads() / "kept-2.png").string());
  auto c = save("link.png");
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(*c, (downloads() / "link-2.png").string());
  // Covers both ways to the old file: its own name and the link that points at it.
  EXPECT_EQ(slurp(downloads() / "kept.png"), "old");
}

TEST_F(SavePng, BytesAreWrittenAsDecoded) {
  // The length is given because the text holds a NUL, at which the plain constructor would stop.
  // It counts 8 signature bytes, the NUL, 0xff and 18 characters.
  const std::string bytes("\x89PNG\r\n\x1a\n\0\xff not even an image", 28);
  // The media type is not what decides: `whatever` passes because the decoded bytes start with the
  // signature.
  auto got = lib::save_png("data:whatever;base64," + base64::encode(bytes), "x.png", opener_);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(slurp(*got), bytes);
}

TEST_F(SavePng, RefusalsWriteNothing) {
  // Without the `;base64` marker the data is refused before any decoding. In `QR==` below, `R` is
  // 17, binary 010001, and leaves nonzero bits, so the decoder's own message is passed on behind
  // the prefix.
  EXPECT_EQ(lib::save_png("data:image/png,AAAA", "x.png", opener_).error(), "not a base64 data URL");
  EXPECT_EQ(lib::save_png("data:image/png;base64,QR==", "x.png", opener_).error(),
            "bad image data: invalid last symbol 0x52 at offset 1");
  EXPECT_EQ(lib::save_png("data:image/png;base64,QQ", "x.png", opener_).error(), "bad image data: invalid length 2");
  // Base64 of something that is not a PNG image: a script, an empty image, a signature cut short.
  for (std::string bytes : {std::string("#!/bin/sh\nrm -rf ~\n"), std::string(), png("").substr(0, 7)}) {
    EXPECT_EQ(lib::save_png("data:image/png;base64," + base64::encode(bytes), "x.png", opener_).error(),
              "bad image data: not a PNG image");
  }
  // Checked after all the refusals, so an empty or partly written file left by any of them would
  // show.
  EXPECT_TRUE(fs::is_empty(downloads()));
  EXPECT_TRUE(opener_.revealed.empty());
}

TEST_F(SavePng, MissingDownloadsFolderIsAnErrorAndIsNotCreated) {
  // `remove` deletes a folder only when it is empty, which holds here because `SetUp` has just
  // made it.
  fs::remove(downloads());
  auto got = save("x.png");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), "cannot save the image: No such file or directory");
  EXPECT_FALSE(fs::exists(downloads()));
}

TEST_F(SavePng, RevealFailureDoesNotFailTheExport) {
  // The file is already written when the reveal fails, so the caller still gets its path.
  opener_.revealError = "no file manager";
  auto got = save("x.png");
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(fs::exists(*got));
}

// Stays outside the `SavePng` fixture, which would set HOME. The image data is valid, so the
// missing variable is the reason for the refusal.
TEST(SavePngHome, UnsetHomeIsRefused) {
  testsupport::ScopedEnv env("HOME", std::nullopt);
  platform::fake::RecordingOpener opener;
  EXPECT_EQ(lib::save_png("data:image/png;base64,iVBORw0KGgo=", "x.png", opener).error(), "HOME is not set");
}

}  // namespace
