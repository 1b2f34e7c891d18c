/*
 * Feeds small JSON texts to the settings loader and checks what comes out, mostly through tables
 * of cases. A text is written as Settings.json in a fresh temporary folder and loaded from there;
 * the result is compared directly or passed on to page_settings or sound_host_trust. Much of the
 * tables is about how far a bad value reaches: the whole file, a single page host, or the cloud
 * keys together.
 */
#include "store/settings.h"

#include <gtest/gtest.h>

#include <fstream>

#include "test_support.h"

namespace {

// A null text leaves the file out, which is how the defaults for a missing file are tested. The
// folder is removed on return, so the result must not need the file any more.
settings::Settings from_text(const char* text) {
  testsupport::TempDir dir;
  const auto file = dir.path() / "Settings.json";
  // The unnamed stream closes at the end of the statement, so the text is written out before
  // load_from opens the file.
  if (text) std::ofstream(file) << text;
  return settings::load_from(file);
}

TEST(Settings, FileOverridesDefaultsOrIsIgnoredAsAWhole) {
  const std::vector<std::string> standard = {"kelvane.app", "www.kelvane.app"};
  struct Case {
    const char* text;  // nullptr: no file
    std::string domain;
    std::vector<std::string> hosts;
  };
  const Case cases[] = {
      {nullptr, "kelvane.app", standard},
      {R"({})", "kelvane.app", standard},
      {R"({"webDomain":"focus.example"})", "focus.example", {"focus.example", "www.focus.example"}},
      {R"({"webDomain":"Focus.EXAMPLE"})", "focus.example", {"focus.example", "www.focus.example"}},
      {R"({"webDomain":"focus.example","linkHosts":["help.example"]})", "focus.example", {"help.example"}},
      {R"({"linkHosts":[]})", "kelvane.app", {}},
      {R"({"webDomain":"focus.example","linkHosts":[1]})", "kelvane.app", standard},
      {R"({"webDomain":7})", "kelvane.app", standard},
      {R"({"webDomain":"a","webDomain":"b"})", "kelvane.app", standard},
      {R"([1,2])", "kelvane.app", standard},
      {"not json", "kelvane.app", standard},
      // The helper refuses the same web domains: under a single label or a public suffix every
      // host would be exempt from blocking.
      {R"({"webDomain":"Focus.Example"})", "focus.example", {"focus.example", "www.focus.example"}},
      {R"({"webDomain":"test","linkHosts":["test"]})", "kelvane.app", standard},
      {R"({"webDomain":"com"})", "kelvane.app", standard},
      {R"({"webDomain":"co.uk"})", "kelvane.app", standard},
      {R"({"webDomain":"focus.example."})", "kelvane.app", standard},
      // The web domain is a plain host name, as the helper requires of the same key.
      {R"({"webDomain":"focus.example/blocked","linkHosts":["help.example"]})", "kelvane.app", standard},
      {R"({"webDomain":"https://focus.example"})", "kelvane.app", standard},
      {R"({"webDomain":"focus.example:8443"})", "kelvane.app", standard},
      {R"({"webDomain":"-focus.example"})", "kelvane.app", standard},
      {R"({"webDomain":""})", "kelvane.app", standard},
  };
  for (const auto& c : cases) {
    auto s = from_text(c.text);
    EXPECT_EQ(s.web_domain, c.domain) << (c.text ? c.text : "(none)");
    EXPECT_EQ(s.link_hosts, c.hosts) << (c.text ? c.text : "(none)");
  }
}

TEST(Settings, PageHostsFallBackOneByOne) {
  struct Case {
    const char* text;
    std::string favicon, sound, domain;
  };
  // A port runs from 1 to 65535 without a leading zero: 65535 is kept, while 0, 08, 65536, an
  // empty port and 80:80 each send that host back to its default.
  const Case cases[] = {
      {nullptr, "icons.kelvane.app", "sounds.kelvane.app", "kelvane.app"},
      {R"({"faviconHost":"Icons.Example","soundHost":"cdn.example"})", "icons.example", "cdn.example", "kelvane.app"},
      // A bad page host costs only itself; the web domain (shared with the helper) still applies.
      {R"({"webDomain":"focus.example","faviconHost":"icons.example/ip3","soundHost":7})", "icons.kelvane.app",
       "sounds.kelvane.app", "focus.example"},
      // A port is part of a page host; a bad one costs the host.
      {R"({"soundHost":"Store.example:8443","faviconHost":null})", "icons.kelvane.app", "store.example:8443",
       "kelvane.app"},
      {R"({"soundHost":"127.0.0.1:65535","faviconHost":"icons.example:0"})", "icons.kelvane.app", "127.0.0.1:65535",
       "kelvane.app"},
      {R"({"soundHost":"store.example:65536","faviconHost":"icons.example:08"})", "icons.kelvane.app",
       "sounds.kelvane.app", "kelvane.app"},
      {R"({"soundHost":"store.example:","faviconHost":"icons.example:80:80"})", "icons.kelvane.app",
       "sounds.kelvane.app", "kelvane.app"},
      // A file ignored as a whole keeps every default.
      {R"({"webDomain":7,"faviconHost":"icons.example"})", "icons.kelvane.app", "sounds.kelvane.app", "kelvane.app"},
  };
  for (const auto& c : cases) {
    auto s = from_text(c.text);
    EXPECT_EQ(s.favicon_host, c.favicon) << (c.text ? c.text : "(none)");
    EXPECT_EQ(s.sound_host, c.sound) << (c.text ? c.text : "(none)");
    EXPECT_EQ(s.web_domain, c.domain) << (c.text ? c.text : "(none)");
  }
}

TEST(Settings, WhatThePageReadsInItsOrder) {
  auto s = from_text(R"({"webDomain":"focus.example","soundHost":"cdn.example"})");
  // The dump is compared as text, so key order matters: webDomain before faviconHost is not
  // alphabetical, and a JSON type that sorts its keys would fail here. The link hosts are not part
  // of what the page gets.
  EXPECT_EQ(settings::page_settings(s).dump(),
            R"({"webDomain":"focus.example","faviconHost":"icons.kelvane.app","soundHost":"cdn.example"})");
}

}  // namespace

namespace {

TEST(Settings, CloudServiceKeys) {
  struct Case {
    const char* text;
    std::string base;
    std::optional<std::string> root;
  };
  // Taken from the code, so the table does not repeat the default address.
  const std::string standard(settings::default_cloud_base_url());
  // A base URL needs https and a host, and a query or a space spoils it; trailing slashes are cut,
  // so /api// becomes /api. A relative certificate path also costs the valid base URL beside it.
  const Case cases[] = {
      {R"({})", standard, std::nullopt},
      {R"({"cloudBaseUrl":"https://cloud.example/api"})", "https://cloud.example/api", std::nullopt},
      {R"({"cloudBaseUrl":"https://cloud.example:8443/api//"})", "https://cloud.example:8443/api", std::nullopt},
      {R"({"cloudBaseUrl":"http://cloud.example/api"})", standard, std::nullopt},
      {R"({"cloudBaseUrl":"https:///api"})", standard, std::nullopt},
      {R"({"cloudBaseUrl":"https://cloud.example/api?x=1"})", standard, std::nullopt},
      {R"({"cloudBaseUrl":"https://cloud example/api"})", standard, std::nullopt},
      {R"({"cloudBaseUrl":5})", standard, std::nullopt},
      {R"({"cloudRootCertificate":"/srv/ca.pem"})", standard, "/srv/ca.pem"},
      {R"({"cloudRootCertificate":"ca.pem","cloudBaseUrl":"https://cloud.example/api"})", standard, std::nullopt},
  };
  EXPECT_TRUE(standard.starts_with("https://"));
  for (const auto& c : cases) {
    testsupport::TempDir dir;
    const auto file = dir.path() / "Settings.json";
    std::ofstream(file) << c.text;
    auto s = settings::load_from(file);
    EXPECT_EQ(s.cloud_base_url, c.base) << c.text;
    // The path is turned into text to compare with the table. Nothing here creates /srv/ca.pem, so
    // loading must accept the path without needing the file.
    EXPECT_EQ(s.cloud_root_certificate ? std::optional<std::string>(s.cloud_root_certificate->string()) : std::nullopt,
              c.root)
        << c.text;
  }
}

// The extra root is trusted for the sound host only when the cloud service itself serves the sounds.
TEST(Settings, TheSoundHostSharesTheCloudRootOnlyOnTheServicesOwnHost) {
  struct Case {
    const char* text;
    bool trusted;
  };
  // Host and port must both match the base URL's, ignoring case and with 443 standing for a
  // missing port, as is the default for https: cloud.example:443 equals cloud.example, but ports
  // 8787 and 8788 differ.
  const Case cases[] = {
      {R"({"cloudBaseUrl":"https://127.0.0.1:8787/api","cloudRootCertificate":"/srv/ca.pem","soundHost":"127.0.0.1:8787"})",
       true},
      {R"({"cloudBaseUrl":"https://Cloud.Example/api","cloudRootCertificate":"/srv/ca.pem","soundHost":"cloud.example"})",
       true},
      {R"({"cloudBaseUrl":"https://cloud.example:443/api","cloudRootCertificate":"/srv/ca.pem","soundHost":"cloud.example"})",
       true},
      // Another port, another host, the default sound host, or no extra root at all.
      {R"({"cloudBaseUrl":"https://127.0.0.1:8787/api","cloudRootCertificate":"/srv/ca.pem","soundHost":"127.0.0.1:8788"})",
       false},
      {R"({"cloudBaseUrl":"https://cloud.example/api","cloudRootCertificate":"/srv/ca.pem","soundHost":"cdn.example"})",
       false},
      {R"({"cloudBaseUrl":"https://127.0.0.1:8787/api","cloudRootCertificate":"/srv/ca.pem"})", false},
      {R"({"cloudBaseUrl":"https://127.0.0.1:8787/api","soundHost":"127.0.0.1:8787"})", false},
  };
  for (const auto& c : cases) {
    auto s = from_text(c.text);
    // Only the presence of a root is compared, not which certificate path comes back.
    EXPECT_EQ(settings::sound_host_trust(s).has_value(), c.trusted) << c.text;
  }
}

}  // namespace
