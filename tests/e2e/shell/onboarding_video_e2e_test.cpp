// The onboarding's shock scene in the real window: the build made its video, the page ships it,
// and the web view's media stack (GStreamer with its VP9 decoder) plays it while the scene shows,
// reached from the first screen through the steps before it, without a console error.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>

#include "program.h"
#include "test_support.h"

namespace {

using e2e::Json;
using e2e::Program;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Notes the first moment the scene's video has played a frame, whatever step shows by the time the
// test looks (the scene moves on by itself after five seconds).
constexpr const char* kWatchTheVideo = R"JS(
  window.__shockVideo = null;
  new MutationObserver(() => {
    const v = document.querySelector('video[data-testid=shock-video]');
    if (!v || v.__watched) return;
    v.__watched = true;
    const note = (outcome) => { window.__shockVideo ??= { outcome, src: v.src.slice(0, 5), size: [v.videoWidth, v.videoHeight] }; };
    v.addEventListener('timeupdate', () => { if (v.currentTime > 0) note('playing'); });
    v.addEventListener('error', () => note('error ' + (v.error?.code ?? '?')));
  }).observe(document.body, { childList: true, subtree: true });
  return true;)JS";

// One move on the current step, as a user would make it; answers the step. Moves made while a
// transition runs are ignored by the page, so this is called until the step changes.
constexpr const char* kMoveOn = R"JS(
  const step = document.querySelector('[data-screen=onboarding]')?.dataset.step ?? null;
  const buttons = [...document.querySelectorAll('button')];
  const button = (text) => buttons.find((b) => b.textContent.trim() === text || b.getAttribute('aria-label') === text);
  const press = (key) => window.dispatchEvent(new KeyboardEvent('keydown', { key, bubbles: true, cancelable: true }));
  if (step === 'intro') button('Click to continue')?.click();
  if (step === 'name') {
    const field = document.querySelector('input[aria-label="Your name"]');
    if (field && field.value !== 'Ada') {
      Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(field, 'Ada');
      field.dispatchEvent(new Event('input', { bubbles: true }));
    } else if (field) button('Continue')?.click();
  }
  if (step === 'age') { press('3'); press('0'); press('Enter'); }
  if (step === 'profile') buttons.find((b) => b.textContent.trim() === 'Working')?.click();
  if (step === 'screentime') button('Continue')?.click();
  return step;)JS";

TEST(OnboardingVideoE2E, TheShockScenePlaysItsVideoInTheWebView) {
  ASSERT_TRUE(fs::exists(fs::path(KELVANE_SOURCE_DIR) / "web/public/onboarding/bonhomme-choque.mp4"))
      << "the build made no shock video (is ffmpeg installed?)";
  testsupport::TempDir tmp;
  testsupport::TempDir out;
  fs::create_directories(tmp.path() / "home");
  Program app(Program::Options{tmp.path() / "home", true, out.path(), "kelvane"});
  app.wait_rendered();
  app.poll_until([&] { return app.eval("return document.querySelector('h1')?.textContent ?? null") == "Hey, I’m Quorb."; },
                 60s, "onboarding never showed");
  ASSERT_EQ(app.eval(kWatchTheVideo), true);

  const auto until = e2e::Clock::now() + 120s;
  Json step;
  while ((step = app.eval(kMoveOn)) != "shock" && app.eval("return window.__shockVideo") == nullptr) {
    ASSERT_LT(e2e::Clock::now(), until) << "onboarding stopped at " << step;
    std::this_thread::sleep_for(400ms);
  }
  app.poll_until([&] { return app.eval("return window.__shockVideo") != nullptr; }, 30s, "the scene's video never played");
  EXPECT_EQ(app.eval("return window.__shockVideo"), (Json{{"outcome", "playing"}, {"src", "blob:"}, {"size", {300, 300}}}));
  // The video is VP9, played by the media framework's own decoder: the codec library family
  // H.264 would need stays mapped in the page's process for the rest of the run.
  int web_processes = 0;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string stat = e2e::read_proc_file(entry.path() / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos || !stat.substr(0, close).contains("(WebKitWebProc")) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    long ppid = 0, pgrp = 0;
    rest >> state >> ppid >> pgrp;
    if (pgrp != app.pid()) continue;
    ++web_processes;
    EXPECT_FALSE(e2e::read_proc_file(entry.path() / "maps").contains("libavcodec")) << entry.path();
  }
  EXPECT_EQ(web_processes, 1);
  EXPECT_EQ(app.eval("return window.__KELVANE_TEST__.consoleErrors"), Json::array());
}

}  // namespace
