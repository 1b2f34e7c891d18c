// The helper's settings file: defaults, the web domain override, and files refused as a whole.
#include "helper/settings.h"

#include <gtest/gtest.h>

#include <fstream>

#include "helper_test_support.h"
#include "test_support.h"

namespace {

// Runs a table of file contents through the settings loader and compares the resulting web domain
// and the number of log lines. An accepted domain comes back in lower case, a refused file gives
// the default domain and exactly one log line, and a missing file or empty object gives the
// default silently.
TEST(HelperSettings, WebDomainFromTheSettingsFile) {
  struct Case {
    std::optional<std::string> file;  // none: no file
    std::string domain;
    // Tells apart the two ways to the default: {} and a null webDomain both yield kelvane.app, but
    // only the null is logged.
    bool logged;
  };
  // A malformed linkHosts discards even a valid webDomain beside it, while an unknown key such as
  // "other" is tolerated.
  const Case cases[] = {
      {std::nullopt, "kelvane.app", false},
      {R"({})", "kelvane.app", false},
      {R"({"webDomain":"Focus.Example"})", "focus.example", false},
      {R"({"webDomain":"focus.example","linkHosts":["focus.example"],"other":1})", "focus.example", false},
      {R"({"webDomain":null})", "kelvane.app", true},
      {R"({"webDomain":5})", "kelvane.app", true},
      {R"({"webDomain":"focus.example","linkHosts":"focus.example"})", "kelvane.app", true},
      {R"({"webDomain":"focus.example","linkHosts":[1]})", "kelvane.app", true},
      {R"({"webDomain":"focus.example","webDomain":"other.example"})", "kelvane.app", true},
      {R"(["focus.example"])", "kelvane.app", true},
      {"not json", "kelvane.app", true},
      {R"({"webDomain":""})", "kelvane.app", true},
      {R"({"webDomain":"focus example"})", "kelvane.app", true},
      {R"({"webDomain":"focus..example"})", "kelvane.app", true},
      {R"({"webDomain":"focus.example."})", "kelvane.app", true},
      {R"({"webDomain":"-focus.example"})", "kelvane.app", true},
      {R"({"webDomain":"focus.example/blocked"})", "kelvane.app", true},
      {R"({"webDomain":"\"focus.example"})", "kelvane.app", true},
      // Every host under a single label or a public suffix would be exempt from blocking.
      {R"({"webDomain":"test"})", "kelvane.app", true},
      {R"({"webDomain":"COM"})", "kelvane.app", true},
      {R"({"webDomain":"co.uk"})", "kelvane.app", true},
      {R"({"webDomain":"github.io"})", "kelvane.app", true},
      {R"({"webDomain":"focus.github.io"})", "focus.github.io", false},
      {R"({"webDomain":"focus.co.uk"})", "focus.co.uk", false},
  };
  for (const auto& c : cases) {
    testsupport::TempDir dir;
    helpertest::FakePlatform fakes;
    auto env = fakes.environment();
    // The temporary stream is closed at the end of the statement, so the text is on disk before
    // the loader reads it.
    if (c.file) std::ofstream(dir.path() / "Settings.json") << *c.file;
    EXPECT_EQ(helper::loadHelperSettings(dir.path(), *env).webDomain, c.domain) << c.file.value_or("(none)");
    // The fake platform is new for each case, so the count covers this load alone.
    EXPECT_EQ(fakes.log.lines().size(), c.logged ? 1u : 0u) << c.file.value_or("(none)");
  }
}

}  // namespace
