/*
 * Collects the shell's options through chained setters, then turns them into an App in a fixed
 * order: store the context, claim the single instance, register URL schemes, create the GTK shell,
 * and connect the main-loop callbacks. The claim comes before the shell so that a later start can
 * leave without creating a window. One AppCore, made with the Builder, is shared by the shell and
 * the handle. A failed claim, an unreachable socket or a failed scheme registration is only
 * reported, while an unanswered lock or a failed shell creation makes the build return an error.
 */
#include "shell/builder.h"

#include <unistd.h>

#include <cstdio>
#include <fstream>

#include <fmt/format.h>

#include "platform/input_file.h"
#include "platform/self_exe.h"
#include "shell/runtime.h"
#include "shell/single_instance.h"
#include "store/log.h"

namespace shell {

namespace {

// Held for the life of the process: the lock and the socket of the first instance.
std::unique_ptr<single_instance::Primary>& primary_instance() {
  // Stays null when no claim was made or the claim failed; build tests for that before it starts
  // listening.
  static std::unique_ptr<single_instance::Primary> primary;
  return primary;
}

// The whole line goes out in one write to standard error, because the log is not running yet
// during build. A failed write is ignored.
void note(std::string_view message) {
  const std::string line = fmt::format("kelvane: {}\n", message);
  [[maybe_unused]] auto n = ::write(STDERR_FILENO, line.data(), line.size());
}

// The error-code overload keeps a deleted working directory from throwing; the first instance then
// receives an empty path.
std::string current_dir() {
  std::error_code ec;
  auto cwd = fs::current_path(ec);
  return ec ? std::string() : cwd.string();
}

// Writes the file only when its bytes differ, so starts do not keep touching the desktop's files.
std::expected<void, std::string> write_if_changed(const fs::path& path, const std::string& bytes) {
  std::error_code ec;
  // Whatever stands there but a readable file (a folder too) is not the same bytes: the write
  // below then says what is wrong.
  if (platform::readInputText(path, {.followLinks = true}) == bytes) return {};
  fs::create_directories(path.parent_path(), ec);
  if (ec) return std::unexpected(ec.message());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  // Closing before the test flushes the buffered bytes, so an error such as a full disk shows in
  // the stream state. Testing earlier could miss it.
  out.close();
  if (!out) return std::unexpected("cannot write " + path.string());
  return {};
}

}  // namespace

std::string url_scheme_desktop_entry(std::string_view name, const fs::path& exe, const std::vector<std::string>& schemes) {
  // A quoted Exec argument: the desktop-entry string escapes apply before the quoting rule, so a
  // backslash is written as four and the quoting specials as a doubled backslash before them.
  std::string quoted = "\"";
  for (char c : exe.string()) {
    // A line break would end the Exec line early, so such a path gives an empty entry, which build
    // takes as nothing to register.
    if (c == '\n' || c == '\r') return {};
    if (c == '\\') {
      // The literal yields four backslashes: the string escapes halve them to two, and the quoting
      // rule halves those to the one in the path.
      quoted += "\\\\\\\\";
    } else if (c == '"' || c == '`' || c == '$') {
      quoted += "\\\\";
      quoted += c;
    } else if (c == '%') {
      // A single percent sign starts a field code in Exec, so /opt/50% is written as /opt/50%%.
      quoted += "%%";
    } else {
      quoted += c;
    }
  }
  quoted += "\"";
  std::string mime;
  for (const std::string& s : schemes) mime += "x-scheme-handler/" + s + ";";
  return fmt::format(
      "[Desktop Entry]\nType=Application\nName={}\nExec={} %u\nTerminal=false\nMimeType={}\n", name, quoted, mime);
}

Builder::Builder() : core_(std::make_shared<AppCore>()) {}

Builder& Builder::single_instance(SecondStartFn on_second_start) {
  single_instance_ = true;
  on_second_start_ = std::move(on_second_start);
  return *this;
}
Builder& Builder::deep_link() {
  deep_link_ = true;
  return *this;
}
Builder& Builder::dialogs() {
  dialogs_ = true;
  return *this;
}
Builder& Builder::updater() {
  updater_ = true;
  return *this;
}
Builder& Builder::process() {
  process_ = true;
  return *this;
}
Builder& Builder::page_settings(json::Ordered values) {
  page_settings_ = std::move(values);
  return *this;
}
Builder& Builder::trust_host(HostTrust trust) {
  // Repeated calls add hosts, whereas a second call of setup or page_settings replaces the earlier
  // value.
  trusted_hosts_.push_back(std::move(trust));
  return *this;
}
Builder& Builder::setup(SetupFn setup) {
  setup_ = std::move(setup);
  return *this;
}
Builder& Builder::on_window_event(WindowEventFn handler) {
  on_window_event_ = std::move(handler);
  return *this;
}
Builder& Builder::invoke_handler(InvokeHandler handler) {
  invoke_ = std::move(handler);
  return *this;
}

std::expected<App, std::string> Builder::build(Context context) {
  // Must come first: config below refers into this context, which the shared core keeps alive.
  core_->context = std::make_shared<const Context>(std::move(context));
  const AppConfig& config = core_->context->config;
  const auto home = home_dir();
  std::vector<std::string> start_warnings;

  if (single_instance_ && home) {
    const auto lock = app_data_dir_in(*home, config.identifier) / "kelvane.lock";
    const auto& args = process_args();
    // Drops the program name, so "kelvane a b" hands over {a, b}; the empty check keeps the start
    // iterator from passing the end.
    single_instance::Handover mine{std::vector<std::string>(args.begin() + (args.empty() ? 0 : 1), args.end()),
                                   current_dir()};
    auto claimed = single_instance::claim(lock, mine);
    if (!claimed) {
      // The program still runs; only a second start would not find it.
      const std::string why = fmt::format("running without the single-instance lock: {}", claimed.error());
      note(why);
      start_warnings.push_back(why);
    } else if (claimed->role == single_instance::Claim::Role::handed_over) {
      ::_exit(0);
    } else if (claimed->role == single_instance::Claim::Role::unanswered) {
      return std::unexpected("another kelvane holds the single-instance lock but does not answer");
    } else {
      if (!claimed->primary->listen_error().empty()) {
        const std::string why =
            fmt::format("a later start cannot reach this one (single-instance socket: {})", claimed->primary->listen_error());
        note(why);
        start_warnings.push_back(why);
      }
      // Moved to process-wide storage because the local claim ends with this block, and the lock
      // has to outlast the build.
      primary_instance() = std::move(claimed->primary);
    }
  }

  if (deep_link_ && home && !config.url_schemes.empty()) {
    const auto exe = platform::self_exe();
    const std::string entry = !exe ? std::string() : url_scheme_desktop_entry(config.product_name, *exe, config.url_schemes);
    if (!entry.empty()) {
      const auto file = *home / ".local" / "share" / "applications" / (config.identifier + ".desktop");
      if (auto r = write_if_changed(file, entry); !r) note(fmt::format("url schemes not registered: {}", r.error()));
    }
  }

  auto shell = GtkShell::create(core_, ShellHandlers{on_window_event_, invoke_, dialogs_, process_, page_settings_, trusted_hosts_});
  if (!shell) return std::unexpected(shell.error());
  core_->backend = *shell;
  AppHandle handle(core_);
  // Tasks of the runtime reach the window through the main loop.
  rt::set_main_dispatcher([handle](rt::Job job) {
    // The shared pointer keeps the lambda copyable even if the job itself can only be moved. The
    // returned bool tells the runtime whether the main loop accepted the job.
    auto shared = std::make_shared<rt::Job>(std::move(job));
    return handle.run_on_main_thread([shared] { (*shared)(); }).has_value();
  });

  if (auto& primary = primary_instance()) {
    // Listening starts only once the shell exists to run the callback. The lambda holds its own
    // copies of the handle and handler, so it does not depend on the Builder's lifetime.
    primary->listen([handle, on_second_start = on_second_start_](single_instance::Handover h) {
      (void)handle.run_on_main_thread([handle, on_second_start, h = std::move(h)] {
        if (on_second_start) on_second_start(handle, h.args, h.cwd);
      });
    });
  }
  return App(handle, *shell, setup_, std::move(start_warnings));
}

void App::run(RunEventFn on_run_event) {
  if (setup_) {
    if (auto r = setup_(handle_); !r) fatal(fmt::format("start-up failed: {}", r.error()));
  }
  for (const std::string& warning : start_warnings_) klog::warn("kelvane_lib::shell", "{}", warning);
  shell_->run(std::move(on_run_event));
}

}  // namespace shell
