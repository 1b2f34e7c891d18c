// Leaving the page in the real window: WebKit's before-unload question (the page asks it while a
// hard lock-in runs) reaches the shell's own dialog; staying keeps the page as it was, leaving lets
// the reload go ahead.
#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>

#include "fresh_home.h"
#include "program.h"

namespace {

using e2e::Json;
using e2e::Program;
using namespace std::chrono_literals;

// Marks this load of the page, asks before it is left, then reloads it.
constexpr const char* kAskThenReload = R"JS(
  window.__thisLoad = 'marked';
  window.addEventListener('beforeunload', (e) => { e.preventDefault(); e.returnValue = ''; });
  setTimeout(() => location.reload(), 0);
  return null;)JS";

class LeaveE2E : public e2e::FreshHome {};

TEST_F(LeaveE2E, APageThatAsksBeforeItIsLeftGetsTheQuestionAndStaysUnlessTheUserLeaves) {
  Program app(options());
  app.wait_rendered();

  app.eval(kAskThenReload);
  app.poll_until([&] { return app.call({{"op", "dialogs"}}).size() == 1; }, 30s, "the reload asked nothing");
  const Json asked = app.call({{"op", "dialogs"}})[0];
  EXPECT_EQ(asked["title"], "Leave this page?");
  EXPECT_EQ(asked["message"], "Your hard lock-in keeps running whatever you choose.");
  // "Stay": the page is the one that asked.
  EXPECT_EQ(app.call({{"op", "answer_dialogs"}, {"response", "cancel"}}), 1);
  EXPECT_EQ(app.call({{"op", "dialogs"}}).size(), 0u);
  EXPECT_EQ(app.eval("return window.__thisLoad ?? null"), "marked");

  // Asked again and left: the page loads afresh.
  app.eval(kAskThenReload);
  app.poll_until([&] { return app.call({{"op", "dialogs"}}).size() == 1; }, 30s, "the second reload asked nothing");
  EXPECT_EQ(app.call({{"op", "answer_dialogs"}}), 1);
  // While the page loads afresh, a script may find no page to run in.
  const auto reloaded = [&] {
    try {
      return app.eval("return document.readyState === 'complete' && window.__thisLoad === undefined") == true;
    } catch (const std::runtime_error&) {
      return false;
    }
  };
  app.poll_until(reloaded, 30s, "leaving did not reload the page");
  EXPECT_TRUE(app.running());
}

}  // namespace
