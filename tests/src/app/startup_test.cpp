// The quit guard, the tray and bringing the window forward, over an in-memory shell.
#include "app/startup.h"

#include <gtest/gtest.h>

#include <thread>

#include "app/commands.h"
#include "shell/bridge.h"
#include "src/fake_shell.h"

namespace {

using lib::CloseDecision;
using lib::ExitDecision;
using lib::TrayQuitDecision;

// A room-lock check that counts how often it was asked.
struct RoomLock {
  bool active;
  int asked = 0;
  // The returned function captures this, so the count lands in the object the test holds. Keep the
  // RoomLock alive for as long as the function may be called, and call it on the same object whose
  // asked is read afterwards.
  std::function<bool()> fn() {
    return [this] {
      ++asked;
      return active;
    };
  }
};

// room_asked pins the order of the checks as well as the result: 0 means an earlier rule settled
// the case before the room lock was consulted, 1 means it was consulted exactly once.
struct ExitCase {
  std::optional<int> code;
  bool guard, room, tray;
  ExitDecision expected;
  int room_asked;
};

// With no code, guard off, room and tray both on, the room lock is asked once and answers true, so
// the result is refuse and not hide: an active room outranks the tray. With code 0 and the same
// room active, the exit proceeds and the room is not asked at all.
TEST(QuitGuard, ExitRequestTable) {
  const ExitCase cases[] = {
      // No explicit code: guard first, then the room lock, then the tray.
      {std::nullopt, true, false, false, ExitDecision::refuse, 0},
      {std::nullopt, true, true, true, ExitDecision::refuse, 0},
      {std::nullopt, false, true, false, ExitDecision::refuse, 1},
      {std::nullopt, false, true, true, ExitDecision::refuse, 1},
      {std::nullopt, false, false, true, ExitDecision::hide, 1},
      {std::nullopt, false, false, false, ExitDecision::proceed, 1},
      // An explicit code always exits, whatever holds.
      {0, true, true, true, ExitDecision::proceed, 0},
      {0, false, true, false, ExitDecision::proceed, 0},
      {3, false, false, true, ExitDecision::proceed, 0},
      {0, false, false, false, ExitDecision::proceed, 0},
  };
  for (const ExitCase& c : cases) {
    // A fresh RoomLock for each row starts asked at 0, so the count checked below belongs to this
    // row alone.
    RoomLock room{c.room};
    SCOPED_TRACE(testing::Message() << "code=" << (c.code ? std::to_string(*c.code) : "none") << " guard=" << c.guard
                                    << " room=" << c.room << " tray=" << c.tray);
    // This call has to come before the check of room.asked, since the count changes while the
    // decision is being made.
    EXPECT_EQ(lib::decide_exit(c.code, c.guard, room.fn(), c.tray), c.expected);
    EXPECT_EQ(room.asked, c.room_asked);
  }
}

// The tray comes first here, unlike in the exit table: with it armed, even an active guard and
// room lead to hide with 0 room checks. Without it, the guard refuses first and the room lock is
// asked only when the guard is off.
struct CloseCase {
  bool tray, guard, room;
  CloseDecision expected;
  int room_asked;
};

TEST(QuitGuard, CloseRequestTable) {
  const CloseCase cases[] = {
      // With the tray armed a close only hides, and nothing is consulted.
      {true, true, true, CloseDecision::hide, 0},
      {true, false, false, CloseDecision::hide, 0},
      {false, true, true, CloseDecision::refuse, 0},
      {false, true, false, CloseDecision::refuse, 0},
      {false, false, true, CloseDecision::refuse, 1},
      {false, false, false, CloseDecision::close, 1},
  };
  for (const CloseCase& c : cases) {
    RoomLock room{c.room};
    SCOPED_TRACE(testing::Message() << "tray=" << c.tray << " guard=" << c.guard << " room=" << c.room);
    EXPECT_EQ(lib::decide_close(c.tray, c.guard, room.fn()), c.expected);
    EXPECT_EQ(room.asked, c.room_asked);
  }
}

// There is no tray input, because this decision has no hide outcome: the quit is either refused or
// carried out. The guard again short-circuits the room lock, so asked stays 0 in both guarded
// rows.
TEST(QuitGuard, TrayQuitTable) {
  struct Case {
    bool guard, room;
    TrayQuitDecision expected;
    int room_asked;
  };
  const Case cases[] = {
      {true, true, TrayQuitDecision::refuse, 0},
      {true, false, TrayQuitDecision::refuse, 0},
      {false, true, TrayQuitDecision::refuse, 1},
      {false, false, TrayQuitDecision::exit, 1},
  };
  for (const Case& c : cases) {
    RoomLock room{c.room};
    EXPECT_EQ(lib::decide_tray_quit(c.guard, room.fn()), c.expected);
    EXPECT_EQ(room.asked, c.room_asked);
  }
}

// The handlers as the shell calls them: guard and tray from the managed state.
class ShellGlue : public testing::Test {
 protected:
  // TRAY_READY is a global that outlives each fixture, so it is reset here and again in TearDown
  // to keep one test's armed tray out of the next. The guard is shared with the app, which is how
  // a store through the fixture's pointer reaches the handlers.
  void SetUp() override {
    lib::TRAY_READY.store(false);
    guard = std::make_shared<lib::CloseGuard>();
    fake.app.manage<lib::CloseGuard>(guard);
  }
  void TearDown() override { lib::TRAY_READY.store(false); }

  // count is the total since the fixture was built, not the number added by the last step, because
  // nothing here clears the dialog list. The ASSERT on the size ends only this helper, so the
  // calling test carries on after a mismatch.
  void expect_refusal_dialogs(std::size_t count) {
    ASSERT_EQ(fake.backend->dialogs.size(), count);
    for (const auto& d : fake.backend->dialogs) {
      EXPECT_EQ(d.kind, shell::MessageDialog::Kind::warning);
      EXPECT_EQ(d.title, "You can't quit Kelvane while a blocking session is active");
      EXPECT_EQ(d.message, "Kelvane needs to run in order to block your distracting apps and websites.");
    }
  }

  testsupport::FakeApp fake;
  std::shared_ptr<lib::CloseGuard> guard;
};

TEST_F(ShellGlue, CloseWithTrayHidesWithoutDialogEvenWhenGuarded) {
  lib::TRAY_READY.store(true);
  guard->value.store(true);
  shell::CloseRequest request{*fake.backend->main_window};
  lib::on_window_event(fake.app, request);
  EXPECT_TRUE(request.prevented);
  EXPECT_FALSE(fake.backend->main_window->visible);
  expect_refusal_dialogs(0);
}

TEST_F(ShellGlue, CloseWithoutTrayRefusedWhileGuardedEachTimeWithItsOwnDialog) {
  guard->value.store(true);
  // Two requests must give two dialogs, so a refusal may not be remembered and silenced the second
  // time.
  for (int i = 0; i < 2; ++i) {
    shell::CloseRequest request{*fake.backend->main_window};
    lib::on_window_event(fake.app, request);
    EXPECT_TRUE(request.prevented);
  }
  EXPECT_TRUE(fake.backend->main_window->visible);
  expect_refusal_dialogs(2);
}

TEST_F(ShellGlue, CloseWithoutTrayOrGuardLetsTheWindowClose) {
  shell::CloseRequest request{*fake.backend->main_window};
  lib::on_window_event(fake.app, request);
  EXPECT_FALSE(request.prevented);
  expect_refusal_dialogs(0);
}

// The steps build on each other. The guard set first is still on for the coded exit, and the tray
// armed there is still on for the last request. The dialog total stays at 1 after the first step,
// which shows that neither proceeding nor hiding raises one.
TEST_F(ShellGlue, ExitRequestOutcomes) {
  // Guard set, no code: refused with a dialog.
  guard->value.store(true);
  shell::RunEvent refused{shell::RunEvent::Kind::exit_requested, std::nullopt};
  lib::on_run_event(fake.app, refused);
  EXPECT_TRUE(refused.prevented);
  expect_refusal_dialogs(1);

  // An explicit code goes through even while guarded and with the tray armed.
  lib::TRAY_READY.store(true);
  // The 0 is a present code, distinct from std::nullopt. A test for a non-zero value instead of a
  // present one would treat this request as having no code and refuse it.
  shell::RunEvent coded{shell::RunEvent::Kind::exit_requested, 0};
  lib::on_run_event(fake.app, coded);
  EXPECT_FALSE(coded.prevented);
  expect_refusal_dialogs(1);

  // Nothing guarded, tray armed: the request only hides the window.
  guard->value.store(false);
  shell::RunEvent hidden{shell::RunEvent::Kind::exit_requested, std::nullopt};
  lib::on_run_event(fake.app, hidden);
  EXPECT_TRUE(hidden.prevented);
  EXPECT_FALSE(fake.backend->main_window->visible);
  expect_refusal_dialogs(1);
}

TEST_F(ShellGlue, TrayBuildFailureLeavesCloseToTrayOff) {
  // The error has to be set before build_tray runs, as it stands in for the shell failing to
  // create the tray. If the flag were armed despite the failure, a close would hide the window
  // with no tray icon to bring it back.
  fake.backend->tray_error = "no system tray host is running";
  auto built = lib::build_tray(fake.app);
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error(), "no system tray host is running");
  EXPECT_FALSE(lib::TRAY_READY.load());
  // A close then follows the rules without a tray: it goes ahead.
  shell::CloseRequest request{*fake.backend->main_window};
  lib::on_window_event(fake.app, request);
  EXPECT_FALSE(request.prevented);
}

TEST_F(ShellGlue, TrayIsBuiltAsSpecifiedAndItsItemsAct) {
  ASSERT_TRUE(lib::build_tray(fake.app));
  EXPECT_TRUE(lib::TRAY_READY.load());
  // Checked with ASSERT because the next line dereferences it. The callbacks are then called
  // straight from the stored spec, as the shell would on a click.
  ASSERT_TRUE(fake.backend->tray);
  const shell::TraySpec& tray = *fake.backend->tray;
  EXPECT_EQ(tray.id, "main");
  EXPECT_EQ(tray.tooltip, "Kelvane");
  EXPECT_FALSE(tray.menu_on_left_click);
  ASSERT_EQ(tray.items.size(), 2u);
  EXPECT_EQ(tray.items[0].id, "show");
  EXPECT_EQ(tray.items[0].label, "Open Kelvane");
  EXPECT_EQ(tray.items[1].id, "quit");
  EXPECT_EQ(tray.items[1].label, "Quit Kelvane");
  EXPECT_TRUE(tray.items[0].enabled && tray.items[1].enabled);
  EXPECT_EQ(tray.icon, fake.app.default_window_icon());

  // "quit" while guarded: a dialog per click, no exit.
  guard->value.store(true);
  tray.on_menu("quit");
  tray.on_menu("quit");
  expect_refusal_dialogs(2);
  EXPECT_TRUE(fake.backend->exit_requests.empty());

  // "quit" with nothing guarded: exit with status 0.
  guard->value.store(false);
  tray.on_menu("quit");
  ASSERT_EQ(fake.backend->exit_requests.size(), 1u);
  // The explicit 0 matters because the tray is armed at this point: by the exit rules a request
  // without a code would hide the window, while one with a code proceeds.
  EXPECT_EQ(fake.backend->exit_requests[0], std::optional<int>(0));

  // "show", a left click (on release) bring the window back; other ids and clicks do nothing.
  fake.backend->main_window->visible = false;
  // The window is hidden first, so if any of these three inputs were acted on, visible would turn
  // true and the check after them would fail.
  tray.on_menu("elsewhere");
  tray.on_pointer({shell::TrayPointerEvent::Button::right, shell::TrayPointerEvent::State::up});
  tray.on_pointer({shell::TrayPointerEvent::Button::left, shell::TrayPointerEvent::State::down});
  EXPECT_FALSE(fake.backend->main_window->visible);
  tray.on_pointer({shell::TrayPointerEvent::Button::left, shell::TrayPointerEvent::State::up});
  EXPECT_TRUE(fake.backend->main_window->visible);
  // Hidden again so that the check after "show" cannot pass on the strength of the earlier left
  // click.
  fake.backend->main_window->visible = false;
  tray.on_menu("show");
  EXPECT_TRUE(fake.backend->main_window->visible);
}

TEST_F(ShellGlue, ShowMainBringsAHiddenMinimisedWindowForward) {
  auto& window = *fake.backend->main_window;
  window.visible = false;
  window.minimized = true;
  lib::show_main(fake.app);
  fake.backend->drain();
  EXPECT_TRUE(window.visible);
  EXPECT_FALSE(window.minimized);
  // The whole call list is compared, so an extra, missing or reordered call fails the test even if
  // the window ends up visible.
  EXPECT_EQ(window.calls, (std::vector<std::string>{"unminimize", "show", "set_focus"}));
  EXPECT_EQ(fake.backend->activations, 1);
}

TEST_F(ShellGlue, ShowMainGoesOnWhenFocusFails) {
  fake.backend->main_window->visible = false;
  // Focus is the last of the window steps, and its failure must not stop the activation that is
  // still counted below.
  fake.backend->main_window->focus_error = "refused by the window manager";
  lib::show_main(fake.app);
  fake.backend->drain();
  EXPECT_TRUE(fake.backend->main_window->visible);
  EXPECT_EQ(fake.backend->activations, 1);
}

TEST_F(ShellGlue, ShowMainWithoutAWindowDoesNothing) {
  // With no main window the app must not be activated either, and the absence is silent: no dialog
  // is raised.
  fake.backend->main_window = nullptr;
  lib::show_main(fake.app);
  fake.backend->drain();
  EXPECT_EQ(fake.backend->activations, 0);
  EXPECT_TRUE(fake.backend->dialogs.empty());
}

TEST_F(ShellGlue, ShowMainFromAnotherThreadTouchesTheWindowOnlyOnTheMainThread) {
  auto& window = *fake.backend->main_window;
  window.visible = false;
  // Joining at once means the thread has finished before the window is read, so the checks below
  // are free of a race. The work it queued waits until drain() runs it on the test's own thread,
  // which plays the main thread.
  std::thread([&] { lib::show_main(fake.app); }).join();
  EXPECT_FALSE(window.visible);  // nothing happened off the main thread
  EXPECT_TRUE(window.calls.empty());
  fake.backend->drain();
  EXPECT_TRUE(window.visible);
  EXPECT_EQ(fake.backend->activations, 1);
  EXPECT_EQ(fake.backend->off_main_thread_calls.load(), 0);
}

// The two commands that start-up and the tests need, through the table.
struct Answer {
  // done records that a reply came at all, which ok alone cannot show, since false is also its
  // starting value.
  bool done = false, ok = false;
  shell::Json value;
};

// The reply callback holds answer by reference, so the Answer must outlive the invocation and any
// reply it may still send.
shell::Invocation invocation(const shell::AppHandle& app, std::string cmd, shell::Payload payload, Answer& answer) {
  return shell::Invocation(std::move(cmd), std::move(payload), app, "main", [&answer](bool ok, shell::Json v) {
    answer = Answer{true, ok, std::move(v)};
  });
}

// The rows share one guard and must stay in this order. The first sets it to true, the refused
// string leaves it true, the third sets it to false, and the three refusals after that leave it
// false. The third row also shows that an unknown key beside locked is ignored.
TEST_F(ShellGlue, SetCloseGuardDecodesLockedStrictly) {
  const shell::CommandTable table = commands::make_table();
  struct Case {
    shell::Payload payload;
    bool ok;
    bool guard_after;
    std::string error_part;
  };
  const Case cases[] = {
      {shell::Json{{"locked", true}}, true, true, ""},
      {shell::Json{{"locked", "true"}}, false, true, "locked"},  // a string is refused, the flag keeps its value
      {shell::Json{{"locked", false}, {"guard", true}}, true, false, ""},
      {shell::Json::object(), false, false, "locked"},
      {shell::Json{{"locked", nullptr}}, false, false, "locked"},
      {shell::Bytes("\x01"), false, false, "byte payload"},
  };
  for (const Case& c : cases) {
    Answer answer;
    // dispatch returns true for the refused payloads too; whether the command succeeded is told by
    // answer.ok alone.
    ASSERT_TRUE(table.dispatch(invocation(fake.app, "set_close_guard", c.payload, answer)));
    ASSERT_TRUE(answer.done);
    EXPECT_EQ(answer.ok, c.ok);
    if (c.ok) {
      EXPECT_TRUE(answer.value.is_null());
    } else {
      ASSERT_TRUE(answer.value.is_string());
      // A refusal has to name both the cause and the command. The empty error_part of the
      // successful rows is not used, as they take the other branch.
      EXPECT_NE(answer.value.get<std::string>().find(c.error_part), std::string::npos) << answer.value;
      EXPECT_NE(answer.value.get<std::string>().find("set_close_guard"), std::string::npos) << answer.value;
    }
    // Checked for refused rows as well, so a payload that fails to decode cannot have changed the
    // flag on the way.
    EXPECT_EQ(guard->value.load(), c.guard_after);
  }
}

TEST_F(ShellGlue, ShowWindowIgnoresAnAppKeyAndBringsTheWindowForward) {
  const shell::CommandTable table = commands::make_table();
  fake.backend->main_window->visible = false;
  Answer answer;
  // The extra key carries a number, and the command must still succeed instead of trying to decode
  // it as an argument.
  ASSERT_TRUE(table.dispatch(invocation(fake.app, "show_window", shell::Json{{"app", 1}}, answer)));
  ASSERT_TRUE(answer.done);
  EXPECT_TRUE(answer.ok);
  EXPECT_TRUE(fake.backend->main_window->visible);
}

}  // namespace
