// The study-room screen in the real window: it renders and binds to the page's user; the program
// itself has nobody signed in, so its room view belongs to no account and the screen asks to sign
// in again, without a console error.
#include <gtest/gtest.h>

#include "program.h"
#include "test_support.h"

namespace {

using e2e::Json;
using e2e::Program;
using namespace std::chrono_literals;

class StudyRoomE2E : public testing::Test {
 protected:
  Program::Options options() { return Program::Options{tmp.path() / "home", true, out.path(), "kelvane"}; }
  static Json heading(Program& app) { return app.eval("return document.querySelector('h1')?.textContent ?? null"); }
  static Json text_of(Program& app, const std::string& selector) {
    return app.eval("return document.querySelector('" + selector + "')?.textContent ?? null");
  }

  testsupport::TempDir tmp;
  testsupport::TempDir out;
};

TEST_F(StudyRoomE2E, TheScreenRendersAndAsksToSignInAgainWithoutANativeAccount) {
  Program app(options());
  app.wait_rendered();
  app.poll_until([&] { return heading(app) == "Hey, I’m Quorb."; }, 30s, "onboarding never showed");
  // The tutorial counts as seen: its frame is on the product's web site, which tests never reach.
  app.eval(R"JS(localStorage.setItem('kelvane.tuto.home.v1', '1');
               [...document.querySelectorAll('button')].find((b) => b.textContent === 'Login').click();)JS");
  app.poll_until([&] { return heading(app) == "Welcome back"; }, 30s, "the sign-in screen never showed");
  app.eval("window.__KELVANE_TEST__.stores.auth.setState({ user: { id: 'user-a', email: 'a@example.com' } })");
  app.poll_until([&] { return app.eval("return !!document.querySelector('nav[aria-label=Sidebar]')") == true; }, 30s,
                 "the workspace never showed");
  app.eval("location.hash = '#/study-room'");
  app.poll_until([&] { return heading(app) == "Focus with friends"; }, 30s, "the study room never showed");
  EXPECT_EQ(app.eval("return window.__KELVANE_TEST__.stores.studyRoom.getState().identity"), "user-a");
  // The program's empty view names no account: the error box, above the entry card.
  app.poll_until([&] { return !text_of(app, ".sr-error").is_null(); }, 30s, "the room error never showed");
  EXPECT_NE(text_of(app, ".sr-error").get<std::string>().find("Sign in again to load the study room for this account."),
            std::string::npos)
      << text_of(app, ".sr-error");
  EXPECT_EQ(app.eval("return [...document.querySelectorAll('.sr-error button')].map((b) => b.textContent)"),
            Json::array({"Retry sync"}));
  EXPECT_EQ(app.eval("return !!document.querySelector('section[aria-label=\"Enter a study room\"]')"), true);
  EXPECT_EQ(text_of(app, ".sr-eyebrow"), "STUDY TOGETHER");
  EXPECT_EQ(app.eval("return !!document.querySelector('.sr-page svg')"), true);
  EXPECT_EQ(app.eval("return !!document.querySelector('.sr-page').closest('.app-root')"), true);
  EXPECT_EQ(app.eval("return window.__KELVANE_TEST__.consoleErrors"), Json::array());
}

}  // namespace
