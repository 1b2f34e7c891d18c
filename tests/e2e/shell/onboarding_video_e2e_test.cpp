// The onboarding's shock video in the real window: the build made it, the page ships it, and the
// web view's media stack (GStreamer with its H.264 decoder) plays it muted, as the shock scene does,
// without a console error.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "program.h"
#include "test_support.h"

namespace {

using e2e::Json;
using e2e::Program;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Plays the page's video in an element like the scene's; answers how far it got.
constexpr const char* kPlay = R"JS(
  const v = document.createElement('video');
  v.muted = true;
  v.playsInline = true;
  v.src = '/onboarding/bonhomme-choque.mp4';
  document.body.appendChild(v);
  const outcome = await new Promise((ok) => {
    v.addEventListener('timeupdate', () => { if (v.currentTime > 0) ok('playing'); });
    v.addEventListener('error', () => ok('error ' + (v.error?.code ?? '?') + ' ' + (v.error?.message ?? '')));
    setTimeout(() => ok('stalled at readyState ' + v.readyState), 20000);
    v.play().catch((e) => ok('refused: ' + e.name));
  });
  const size = [v.videoWidth, v.videoHeight];
  v.remove();
  return { outcome, size, mp4: v.canPlayType('video/mp4'), h264: v.canPlayType('video/mp4; codecs="avc1.4D401E"') };)JS";

TEST(OnboardingVideoE2E, TheShockVideoShipsAndPlaysInTheWebView) {
  ASSERT_TRUE(fs::exists(fs::path(KELVANE_SOURCE_DIR) / "web/public/onboarding/bonhomme-choque.mp4"))
      << "the build made no shock video (is ffmpeg installed?)";
  testsupport::TempDir tmp;
  testsupport::TempDir out;
  fs::create_directories(tmp.path() / "home");
  Program app(Program::Options{tmp.path() / "home", true, out.path(), "kelvane"});
  app.wait_rendered();
  app.poll_until([&] { return app.eval("return document.querySelector('h1')?.textContent ?? null") == "Hey, I’m Quorb."; },
                 60s, "onboarding never showed");
  const Json played = app.eval(kPlay);
  EXPECT_EQ(played["outcome"], "playing") << played << app.err().substr(app.err().size() > 6000 ? app.err().size() - 6000 : 0);
  EXPECT_EQ(played["size"], Json::array({300, 300})) << played;
  EXPECT_EQ(app.eval("return window.__KELVANE_TEST__.consoleErrors"), Json::array());
}

}  // namespace
