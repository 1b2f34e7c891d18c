/*
 * Writes each sample text to a settings file in a fresh folder, loads it and compares the
 * resulting domain and link hosts. One bad value discards the whole file, including its valid
 * fields.
 */
#include "settings.h"

#include <gtest/gtest.h>

#include <fstream>

#include "test_support.h"

namespace {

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
      {R"({"webDomain":"focus.example","linkHosts":["help.example"]})", "focus.example", {"help.example"}},
      {R"({"linkHosts":[]})", "kelvane.app", {}},
      {R"({"webDomain":"focus.example","linkHosts":[1]})", "kelvane.app", standard},
      {R"({"webDomain":7})", "kelvane.app", standard},
      {R"({"webDomain":"a","webDomain":"b"})", "kelvane.app", standard},
      {R"([1,2])", "kelvane.app", standard},
      {"not json", "kelvane.app", standard},
  };
  for (const auto& c : cases) {
    testsupport::TempDir dir;
    const auto file = dir.path() / "Settings.json";
    // With a null text no file is created, so the load meets a missing path.
    if (c.text) std::ofstream(file) << c.text;
    auto s = settings::load_from(file);
    EXPECT_EQ(s.web_domain, c.domain) << (c.text ? c.text : "(none)");
    EXPECT_EQ(s.link_hosts, c.hosts) << (c.text ? c.text : "(none)");
  }
}

}  // namespace
