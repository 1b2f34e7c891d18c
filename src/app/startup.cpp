#include "app/startup.h"

#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "app/commands.h"
#include "cloud/device.h"
#include "cloud/invite_poll.h"
#include "friend_focus/friend_focus.h"
#include "installation/installation.h"
#include "installation/persistence.h"
#include "installation/update/update.h"
#include "shell/builder.h"
#include "shell/notify.h"
#include "shell/quit.h"
#include "shell/render_policy.h"
#include "shell/test_control.h"
#include "store/db.h"
#include "store/log.h"
#include "store/settings.h"

namespace lib {

namespace {

constexpr std::string_view kTarget = "kelvane_lib";

bool guard_set(const shell::AppHandle& app) {
  return app.state<CloseGuard>().value.load(std::memory_order_relaxed);
}

std::function<bool()> room_lock_of(const shell::AppHandle& app) {
  return [&app] { return friend_focus::hard_lock_active(app); };
}

void hide_main(const shell::AppHandle& app) {
  if (auto window = app.get_window("main")) (void)window->hide();
}

}  // namespace

// ---- decisions ---------------------------------------------------------------------------------

ExitDecision decide_exit(std::optional<int> code, bool guard, const std::function<bool()>& room_lock, bool tray_ready) {
  if (code) return ExitDecision::proceed;
  if (guard || room_lock()) return ExitDecision::refuse;
  return tray_ready ? ExitDecision::hide : ExitDecision::proceed;
}

CloseDecision decide_close(bool tray_ready, bool guard, const std::function<bool()>& room_lock) {
  // With the tray armed a close never shows the dialog: the program keeps running in the tray.
  if (tray_ready) return CloseDecision::hide;
  if (guard || room_lock()) return CloseDecision::refuse;
  return CloseDecision::close;
}

TrayQuitDecision decide_tray_quit(bool guard, const std::function<bool()>& room_lock) {
  return guard || room_lock() ? TrayQuitDecision::refuse : TrayQuitDecision::exit;
}

// ---- handlers ----------------------------------------------------------------------------------

void on_window_event(const shell::AppHandle& app, shell::CloseRequest& request) {
  switch (decide_close(TRAY_READY.load(std::memory_order_relaxed), guard_set(app), room_lock_of(app))) {
    case CloseDecision::hide:
      (void)request.window.hide();
      request.prevent_close();
      break;
    case CloseDecision::refuse:
      request.prevent_close();
      refuse_quit(app);
      break;
    case CloseDecision::close:
      break;
  }
}

void on_run_event(const shell::AppHandle& app, shell::RunEvent& event) {
  switch (event.kind) {
    case shell::RunEvent::Kind::ready:
    case shell::RunEvent::Kind::reopen:
      // Reopen (the Dock icon) does not show the window.
      installation::cleanup_after_launch();
      break;
    case shell::RunEvent::Kind::exit_requested:
      switch (decide_exit(event.code, guard_set(app), room_lock_of(app), TRAY_READY.load(std::memory_order_relaxed))) {
        case ExitDecision::refuse:
          event.prevent_exit();
          refuse_quit(app);
          break;
        case ExitDecision::hide:
          event.prevent_exit();
          hide_main(app);
          break;
        case ExitDecision::proceed:
          break;
      }
      break;
    case shell::RunEvent::Kind::exit:
      // The quit is confirmed: no update restarts the program (a bundle already swapped in runs at
      // the next start). The update thread is stopped first, so that its folder never goes from
      // under a running unpack; a thread that does not stop in time can no longer swap anything in.
      update::begin_exit();
      update::remove_work_in_progress(std::chrono::seconds(3));
      break;
  }
}

void on_second_start(const shell::AppHandle& app, std::vector<std::string>, std::string) {
  show_main(app);
  installation::cleanup_after_launch();
}

shell::Status build_tray(const shell::AppHandle& app) {
  shell::TraySpec spec;
  spec.id = "main";
  spec.tooltip = "Kelvane";
  spec.items = {{"show", "Open Kelvane", true}, {"quit", "Quit Kelvane", true}};
  spec.icon = app.default_window_icon();
  spec.menu_on_left_click = false;
  spec.on_menu = [app](const std::string& id) { on_tray_menu(app, id); };
  spec.on_pointer = [app](const shell::TrayPointerEvent& event) { on_tray_pointer(app, event); };
  auto built = app.build_tray(std::move(spec));
  if (built) TRAY_READY.store(true, std::memory_order_relaxed);
  return built;
}

void on_tray_menu(const shell::AppHandle& app, const std::string& item_id) {
  if (item_id == "show") {
    show_main(app);
  } else if (item_id == "quit") {
    // Asked from here: no update restarts the program while the quit is decided.
    const shell::quit::Ask ask;
    if (decide_tray_quit(guard_set(app), room_lock_of(app)) == TrayQuitDecision::refuse) {
      refuse_quit(app);
    } else {
      app.exit(0);  // an explicit code: the run-event handler never refuses it
    }
  }
}

void on_tray_pointer(const shell::AppHandle& app, const shell::TrayPointerEvent& event) {
  if (event.button == shell::TrayPointerEvent::Button::left && event.state == shell::TrayPointerEvent::State::up) {
    show_main(app);
  }
}

void refuse_quit(const shell::AppHandle& app) {
  app.message_dialog(shell::MessageDialog{shell::MessageDialog::Kind::warning, kRefusalTitle, kRefusalMessage, {}});
}

void show_main(const shell::AppHandle& app) {
  if (!app.on_main_thread()) {
    // A notification click or a task: window work belongs to the main thread.
    if (auto posted = app.run_on_main_thread([app] { show_main(app); }); !posted) {
      klog::warn(kTarget, "show_main: could not activate the app ({})", posted.error());
    }
    return;
  }
  auto window = app.get_window("main");
  if (!window) {
    klog::warn(kTarget, "show_main: no 'main' window to bring forward — activation skipped");
    return;
  }
  (void)window->unminimize();
  (void)window->show();
  if (auto focused = window->set_focus(); !focused) {
    klog::warn(kTarget, "show_main: set_focus failed ({}) — the app may stay behind the browser", focused.error());
  }
  if (auto posted = app.run_on_main_thread([app] { activate_app(app); }); !posted) {
    klog::warn(kTarget, "show_main: could not activate the app ({})", posted.error());
  }
}

void activate_app(const shell::AppHandle& app) {
  if (auto activated = app.activate(); !activated) {
    klog::warn(kTarget, "show_main: could not activate the app ({})", activated.error());
  }
}

// ---- start-up ----------------------------------------------------------------------------------

shell::Status setup(const shell::AppHandle& app) {
  // Logging comes first, ahead of update reconciliation, so that what reconciliation logs after
  // an update is kept. Without HOME there is no log folder: lines go to the console, and opening
  // the store below ends start-up with the missing HOME.
  if (auto dir = app.app_log_dir()) {
    if (auto logging = klog::init(klog::Options{*dir}); !logging) return std::unexpected(logging.error());
  }
  if (const auto& cleared = shell::cleared_web_engine_debug_variables(); !cleared.empty()) {
    std::string names;
    for (const std::string& n : cleared) names += (names.empty() ? "" : ", ") + n;
    klog::warn(kTarget, "cleared the web engine's inspector and debugging variables from the environment: {}", names);
  }

  // The page's first render waits for this Mac's description: its tools start now, beside the
  // page's loading.
  device::look_ahead();

  const update::Reconciled reconciled = update::reconcile(app);
  if (reconciled.start_hidden) {
    hide_main(app);
    klog::info(kTarget, "started hidden after an update restart");
  }

  auto store = db::open_store(app.app_data_dir());
  if (!store) return std::unexpected(store.error());
  app.manage<db::Db>(*store);

  try {
    std::thread([app, just_updated = reconciled.just_updated] {
      persistence::startup(just_updated, [&app] { update::refresh_helper_after_update(app); });
    }).detach();
  } catch (const std::system_error&) {
    shell::fatal("failed to spawn thread");
  }

  notify::install_delegate();
  notify::set_on_click([app] { show_main(app); });

  invite_poll::remove_poll_agent();
  invite_poll::spawn_poll_loop(app);
  friend_focus::spawn_poll_loop(app);

  if (auto tray = build_tray(app); tray) {
    klog::info(kTarget, "system tray ready — close-to-tray armed");
  } else {
    klog::warn(kTarget, "system tray not built ({}) — window will close normally", tray.error());
  }

  auto update_state = app.try_state<update::UpdateState>();
  if (!update_state) shell::fatal("state not managed: update state");
  update::spawn_update_loop(app, std::move(update_state));
  return {};
}

void run() {
  if (installation::handle_installer_launch()) return;

  shell::Builder builder;
  builder.single_instance(on_second_start).deep_link().dialogs().updater().process();
  const auto loaded = settings::load();
  builder.page_settings(settings::page_settings(loaded));
  // The local cloud service also serves the focus sounds, under the authority the cloud client
  // already trusts for it.
  if (auto trust = settings::sound_host_trust(loaded))
    builder.trust_host(shell::HostTrust{loaded.sound_host, *trust});
  builder.manage(std::make_shared<friend_focus::RoomRuntime>());
  builder.manage(std::make_shared<CloseGuard>());
  builder.manage(std::make_shared<update::UpdateState>());
  auto table = std::make_shared<shell::CommandTable>(commands::make_table());
  builder.setup(setup).on_window_event(on_window_event).invoke_handler(
      [table](const shell::Invocation& invocation) { return table->dispatch(invocation); });

  shell::Context context =
      shell::build_context_on_deep_stack([] { return shell::build_context(shell::generated_context_data()); });
  auto app = builder.build(std::move(context));
  if (!app) shell::fatal(fmt::format("error while building the application: {}", app.error()));
  // For end-to-end tests (only in builds with test hooks, only when asked for on the command line).
  shell::test_control::add_op("state", [handle = app->handle()](const shell::Json&, shell::test_control::Reply reply) {
    reply(shell::Json{{"trayReady", TRAY_READY.load()}, {"closeGuard", guard_set(handle)}});
  });
  app->run(on_run_event);
}

}  // namespace lib
