// A click on a notification, which the system reports on a thread of its own, brings the main
// window forward on the main thread, the way the setup step wires it.
#include <gtest/gtest.h>

#include <thread>

#include "app/startup.h"
#include "platform/fake/fake_bundles.h"
#include "platform/fake/fake_notification_center.h"
#include "platform/fake/manual_clock.h"
#include "shell/notify.h"
#include "src/fake_shell.h"

namespace {

TEST(NotificationClick, BringsTheWindowForwardOnTheMainThread) {
  testsupport::FakeApp fake;
  fake.backend->main_window->visible = false;
  fake.backend->main_window->minimized = true;

  auto bundle = std::make_shared<platform::fake::FakeMainBundle>();
  bundle->info = json::Value{{"CFBundleIdentifier", "in.kelvane.desktop"}};
  auto center = std::make_shared<platform::fake::FakeNotificationCenter>();
  platform::fake::ManualClock clock;
  notify::Notifier notifier(bundle, center, clock);
  notifier.install_delegate();
  notifier.set_on_click([app = fake.app] { lib::show_main(app); });

  std::thread system([&] { EXPECT_TRUE(center->click("kelvane-1")); });
  system.join();
  EXPECT_FALSE(fake.backend->main_window->visible) << "nothing happens off the main thread";
  fake.backend->drain();
  EXPECT_TRUE(fake.backend->main_window->visible);
  EXPECT_FALSE(fake.backend->main_window->minimized);
  EXPECT_EQ(fake.backend->off_main_thread_calls.load(), 0);
}

}  // namespace
