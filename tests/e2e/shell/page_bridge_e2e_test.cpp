// What the real bridge hands the page beyond commands: the deployment's settings, read-only from
// document start; framework commands granted but not built here; records with their own key order.
#include <gtest/gtest.h>

#include "program.h"
#include "test_support.h"

namespace {

using e2e::Json;
using e2e::Program;

TEST(PageBridgeE2E, SettingsFrozenAtDocumentStartUnsupportedCommandsAndRecordOrder) {
  testsupport::TempDir tmp;
  const auto home = tmp.path() / "home";
  const auto support = home / "Library" / "Application Support" / "in.kelvane.desktop";
  std::filesystem::create_directories(support);
  std::ofstream(support / "Settings.json") << R"({"webDomain":"Focus.Example","soundHost":"cdn.example","faviconHost":"a/b"})";

  Program app(Program::Options{home, true, tmp.path() / "out", "kelvane"});
  app.wait_ready();
  EXPECT_EQ(app.eval("return window.__KELVANE__.settings"),
            (Json{{"webDomain", "focus.example"}, {"faviconHost", "icons.kelvane.app"}, {"soundHost", "cdn.example"}}));
  EXPECT_EQ(app.eval("return Object.keys(window.__KELVANE__.settings)"), (Json{"webDomain", "faviconHost", "soundHost"}));
  EXPECT_EQ(app.eval("'use strict'; const s = window.__KELVANE__.settings;"
                     "try { s.webDomain = 'evil.example'; } catch (e) {}"
                     "try { window.__KELVANE__.settings = {}; } catch (e) {}"
                     "return [Object.isFrozen(s), window.__KELVANE__.settings.webDomain]"),
            (Json{true, "focus.example"}));

  const Json unsupported =
      app.eval("try { await window.__KELVANE__.invoke('plugin:path|join', {}); return 'resolved'; } catch (e) { return e; }");
  EXPECT_EQ(unsupported, "command plugin:path|join is not supported here");

  // A record's keys reach the page in the record's order, not sorted.
  EXPECT_EQ(app.eval("return Object.keys(await window.__KELVANE__.invoke('block_stats'))"),
            (Json{"updatedAtMs", "apps", "domains"}));
}

}  // namespace
