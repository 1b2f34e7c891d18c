/*
 * Draws the program's windows with GTK and WebKitGTK, serves the page from the packed assets, and
 * carries messages between the page and the program. create() sets up the web context, the bridge
 * scripts and the windows in that order, then run() shows the windows and enters the main loop. A
 * page message travels from on_message() through the token check to a framework command or the
 * program's own handler, and the answer returns on the main thread. Impl holds the shared state,
 * and other threads reach it through post(). Closing, quit keys, signals and exit requests meet in
 * handle_exit_request(), which ends the process through finish().
 */
#include "shell/gtk_shell.h"

#include <gio/gio.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <libsoup/soup.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <list>
#include <map>
#include <optional>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "platform/posted_job.h"
#include "platform/self_exe.h"
#include "shell/exit_signals.h"
#include "shell/quit.h"
#include "shell/page_source.h"
#include "shell/render_policy.h"
#include "shell/test_control.h"
#include "shell/tooltip.h"
#include "shell/window_size.h"
#include "store/log.h"
#include "store/paths.h"

namespace shell {

namespace {

constexpr std::string_view kTarget = "kelvane_lib::shell";
// Registered as the message handler's name and also appended as the detail of the signal that
// handler raises; the two have to agree or no message arrives.
constexpr const char* kChannel = "kelvane";

// An empty string means the path is unknown, and restart() refuses on it. Impl reads the path as
// it is constructed, so a restart uses the one found at start-up.
std::string read_exe_path() {
  auto p = platform::self_exe();
  return p ? p->string() : std::string();
}

// Owns one reference to a GObject.
template <class T>
struct GRef {
  T* ptr = nullptr;
  GRef() = default;
  explicit GRef(T* p) : ptr(p) {}
  GRef(const GRef&) = delete;
  GRef& operator=(const GRef&) = delete;
  ~GRef() {
    if (ptr) g_object_unref(ptr);
  }
};

// Takes over the error and frees it, so the caller must not touch it afterwards. A null error, or
// one without a message, gives "unknown error".
std::string gerror_text(GError* error) {
  std::string text = error && error->message ? error->message : "unknown error";
  if (error) g_error_free(error);
  return text;
}

// Needed before execv and _exit: neither runs the destructors that would otherwise write out what
// the loggers still buffer.
void flush_logs() {
  spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& logger) { logger->flush(); });
}


}  // namespace

// Filled on the first call and unchanged after that, so the strings keep their addresses and
// restart() can point its argument array straight at them.
const std::vector<std::string>& process_args() {
  static const std::vector<std::string> args = platform::self_args();
  return args;
}

// ---- state -----------------------------------------------------------------------------------

class GtkWindowImpl;

// How long a quitting program leaves WebKit's network process to write the page's storage.
constexpr std::chrono::milliseconds kStorageFlushGrace{1500};

// The record of a dialog on screen, which the test operations list and answer. The widget is
// borrowed from GTK; the response handlers find their entry again by id, not by widget.
struct OpenDialog {
  std::uint64_t id;
  MessageDialog::Kind kind;
  std::string title, message;
  GtkWidget* widget;
};

// Signal handlers and posted jobs hold plain pointers to this object, so it has to stay at one
// address; create() moves the unique_ptr around it, never the object. Apart from loop_ended, the
// mutable state is meant for the main thread.
struct GtkShell::Impl {
  // Weak, so the shell does not keep the core alive by itself; handle() takes a strong reference
  // each time one is needed.
  std::weak_ptr<AppCore> core;
  ShellHandlers handlers;
  // Empty until run() sets it, which is why its callers test it first: an exit may be asked for
  // while no one is listening yet.
  RunEventFn on_run_event;
  // Taken from the thread that constructs Impl, so create() has to be called on the thread that
  // will later run the GTK loop.
  std::thread::id main_thread = std::this_thread::get_id();
  // Set by finish() and read by post() from whatever thread calls it, hence atomic.
  std::atomic<bool> loop_ended{false};
  // Made once per shell. create() writes it into the channel script and on_message() hands it to
  // the message check, so both sides must keep using this same value.
  std::string token = make_bridge_token();
  RefusalLog refusals;
  // One merged line per kind: a page can refuse itself in a loop.
  RefusalLog navigations{std::chrono::seconds(10), "navigation refused"};
  RefusalLog framings{std::chrono::seconds(10), "frame refused"};
  RefusalLog departures{std::chrono::seconds(10), "the main window left the page"};
  RefusalLog downloads{std::chrono::seconds(10), "download refused"};
  RefusalLog prints{std::chrono::seconds(10), "print refused"};
  const PageSource page = build_page_source();
  std::string content_policy;  // served with every file of the page
  std::string exe_path = read_exe_path();

  WebKitWebContext* web_context = nullptr;
  WebKitUserContentManager* content = nullptr;
  // Keyed by window label. Entries are shared pointers because window() gives them out and a
  // window can still be inside one of its own methods when its entry is erased.
  std::map<std::string, std::shared_ptr<GtkWindowImpl>, std::less<>> windows;

  std::list<OpenDialog> dialogs;
  // Counts up and is shared by both sorts of dialog, so an id names one entry of the list and is
  // not handed out again.
  std::uint64_t next_dialog = 1;

  AppIndicator* tray = nullptr;
  // Kept for as long as the tray stands: the menu entries call on_menu through this member rather
  // than through copies of their own.
  TraySpec tray_spec;

  // Ends the process when the core has gone, so callers get a usable handle or do not return.
  AppHandle handle() const {
    auto c = core.lock();
    if (!c) fatal("the application is gone");
    return AppHandle(c);
  }
  const Context& context() const { return handle().context(); }

  // Queues the function for the main loop, also when called on the main thread, so it never runs
  // inside the call. Success means queued, not done. The source owns the job and frees it through
  // the destroy function. After finish() has begun, the job is refused.
  Status post(std::function<void()> fn) {
    if (loop_ended.load()) return std::unexpected("the main loop has ended");
    g_idle_add_full(G_PRIORITY_DEFAULT, platform::PostedJob::runSource, new platform::PostedJob(std::move(fn)),
                    platform::PostedJob::destroy);
    return {};
  }

  void handle_close_request(GtkWindowImpl& window);
  void ask_before_unload(WebKitScriptDialog* request);
  void handle_exit_request(std::optional<int> code);
  // An exit asked from any thread: noted as a quit at once, decided on the main loop.
  void ask_exit(std::optional<int> code);
  [[noreturn]] void finish(int status);
  void on_window_destroyed(const std::string& label);
  void on_message(JSCValue* value, WebKitScriptMessageReply* reply);
  void serve(WebKitURISchemeRequest* request);
  void refuse_download(WebKitDownload* download);
  // The log decides whether a line is due now; a repeat it merges gives no line, and nothing is
  // written for it.
  void log_refusal(RefusalLog& log, std::string_view reason) {
    if (auto line = log.note(reason, RefusalLog::Clock::now())) klog::warn(kTarget, "{}", *line);
  }
  Status create_window(const WindowConfig& config);
  void register_test_ops();
};

// ---- windows ---------------------------------------------------------------------------------

class GtkWindowImpl final : public Window {
 public:
  // Takes no reference on either widget. GTK owns the toplevel until it is destroyed, and forget()
  // then clears both pointers, after which the operations report that the window is gone.
  GtkWindowImpl(GtkShell::Impl& shell, const WindowConfig& config, GtkWidget* window, WebKitWebView* view)
      : shell_(shell), config_(config), window_(window), view_(view) {}

  const std::string& label() const override { return config_.label; }

  Status show() override {
    if (!window_) return gone();
    // From here on a hide() is an ordinary hide and no longer counts as a wish to start hidden.
    shown_once_ = true;
    gtk_widget_show(window_);
    return {};
  }
  Status hide() override {
    if (!window_) return gone();
    // Remembers a hide that came before run() has shown anything; show_at_start() then leaves the
    // window hidden even though its configuration says visible.
    if (!shown_once_) hidden_before_first_show_ = true;
    gtk_widget_hide(window_);
    return {};
  }
  Status minimize() override {
    if (!window_) return gone();
    if (!config_.minimizable) return std::unexpected("the window cannot be minimised");
    gtk_window_iconify(GTK_WINDOW(window_));
    return {};
  }
  Status unminimize() override {
    if (!window_) return gone();
    gtk_window_deiconify(GTK_WINDOW(window_));
    return {};
  }
  Status set_focus() override {
    if (!window_) return gone();
    // Presenting a hidden window would also show it, so the check keeps a focus request from
    // bringing back a window that was hidden on purpose.
    if (!gtk_widget_get_visible(window_)) return std::unexpected("the window is not shown");
    gtk_window_present_with_time(GTK_WINDOW(window_), GDK_CURRENT_TIME);
    // Moves the keyboard focus to the page inside the window, so typing goes there straight away.
    gtk_widget_grab_focus(GTK_WIDGET(view_));
    return {};
  }
  // The direction follows the window's state at the moment of the call. A window of fixed size is
  // refused as well, even if it is marked maximizable.
  Status toggle_maximize() override {
    if (!window_) return gone();
    if (!config_.maximizable || !config_.resizable) return std::unexpected("the window cannot be maximised");
    if (gtk_window_is_maximized(GTK_WINDOW(window_))) {
      gtk_window_unmaximize(GTK_WINDOW(window_));
    } else {
      gtk_window_maximize(GTK_WINDOW(window_));
    }
    return {};
  }
  Status start_dragging() override {
    if (!window_) return gone();
    // The window manager takes over a drag from a pointer press and needs its button, root
    // position and time. Without a remembered press there is nothing to hand over.
    if (!press_) return std::unexpected("no pointer button is down on the window");
    gtk_window_begin_move_drag(GTK_WINDOW(window_), static_cast<gint>(press_->button),
                               static_cast<gint>(press_->x_root), static_cast<gint>(press_->y_root), press_->time);
    return {};
  }
  Status close() override {
    if (!window_) return gone();
    if (!config_.closable) return std::unexpected("the window cannot be closed");
    // Takes the same path as the window manager's close button, so the event handler may prevent
    // it. The success returned below means the request was made, not that the window has closed.
    shell_.handle_close_request(*this);
    return {};
  }
  // Zero and no value both mean no badge: a count of 5 is stored as 5, while 0 is stored as
  // nothing.
  Status set_badge_count(std::optional<std::int64_t> count) override {
    if (!window_) return gone();
    // There is no Dock here: the count is kept so that the window state can report it.
    badge_ = count && *count != 0 ? count : std::nullopt;
    return {};
  }
  bool is_visible() const override { return window_ && gtk_widget_get_visible(window_); }
  // Follows the last window-state event, so it changes when the window system reports the new
  // state and not yet when minimize() returns.
  bool is_minimized() const override { return window_ && iconified_; }

  // For the shell.
  GtkWidget* widget() const { return window_; }
  WebKitWebView* view() const { return view_; }
  // Asked by run(): a window starts on screen when its configuration says so and nobody hid it
  // beforehand.
  bool show_at_start() const { return config_.visible && !hidden_before_first_show_; }
  std::optional<std::int64_t> badge() const { return badge_; }
  // GTK emits "destroy" during this call, which leads to on_window_destroyed() and forget(), so
  // window_ is null on return. When this was the last window, the exit that follows may end the
  // process before the call returns.
  void destroy() {
    if (window_) gtk_widget_destroy(window_);
  }
  // Run once the widgets are going away. Holders of a shared pointer to this window then get an
  // error from its operations instead of reaching freed widgets.
  void forget() {
    window_ = nullptr;
    view_ = nullptr;
  }
  void set_iconified(bool value) { iconified_ = value; }
  void remember_press(const GdkEventButton& e) {
    // GDK reports a double click as extra events after the plain press. Those are passed over, so
    // the press kept here is an ordinary one.
    if (e.type == GDK_BUTTON_PRESS) press_ = Press{e.button, e.x_root, e.y_root, e.time};
  }
  void forget_press() { press_.reset(); }

 private:
  static Status gone() { return std::unexpected("the window no longer exists"); }

  // What begin_move_drag needs of the press. The position is relative to the screen's root, not to
  // the window.
  struct Press {
    guint button;
    double x_root, y_root;
    guint32 time;
  };
  GtkShell::Impl& shell_;
  WindowConfig config_;
  GtkWidget* window_;
  WebKitWebView* view_;
  bool shown_once_ = false;
  bool hidden_before_first_show_ = false;
  bool iconified_ = false;
  std::optional<std::int64_t> badge_;
  std::optional<Press> press_;
};

namespace {

// Carries the label rather than a window pointer: a signal that comes after the window has left
// the map finds nothing and does no harm.
struct WindowSignals {
  GtkShell::Impl* shell;
  std::string label;
};

// Returns a borrowed pointer, or null for an unknown label. Use it within the current main-loop
// turn; a destroyed window is kept only until the loop comes round again.
GtkWindowImpl* find_window(GtkShell::Impl* shell, const std::string& label) {
  auto it = shell->windows.find(label);
  return it == shell->windows.end() ? nullptr : it->second.get();
}

gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer data) {
  auto* s = static_cast<WindowSignals*>(data);
  if (GtkWindowImpl* w = find_window(s->shell, s->label)) s->shell->handle_close_request(*w);
  return TRUE;  // handle_close_request destroys the window itself when the close goes ahead
}

void on_destroy(GtkWidget*, gpointer data) {
  auto* s = static_cast<WindowSignals*>(data);
  s->shell->on_window_destroyed(s->label);
}

gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
  auto* s = static_cast<WindowSignals*>(data);
  if (GtkWindowImpl* w = find_window(s->shell, s->label)) {
    w->set_iconified((event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0);
  }
  // FALSE lets GTK go on with its own handling of the state change.
  return FALSE;
}

gboolean on_button(GtkWidget*, GdkEventButton* event, gpointer data) {
  auto* s = static_cast<WindowSignals*>(data);
  if (GtkWindowImpl* w = find_window(s->shell, s->label)) {
    // A release ends the chance to drag; press events go on to remember_press(). FALSE is returned
    // either way, so the page still receives the click.
    if (event->type == GDK_BUTTON_RELEASE) {
      w->forget_press();
    } else {
      w->remember_press(*event);
    }
  }
  return FALSE;
}

gboolean on_key(GtkWidget*, GdkEventKey* event, gpointer data) {
  // Ctrl+Q asks to quit, as the application menu's Quit would; the quit guard may refuse.
  auto* s = static_cast<WindowSignals*>(data);
  // Both key values are tested because Shift or Caps Lock turns the key into a capital Q.
  if ((event->state & GDK_CONTROL_MASK) && (event->keyval == GDK_KEY_q || event->keyval == GDK_KEY_Q)) {
    // Lives until the handler returns, so the quit counts as asked for while the run-event handler
    // decides about it.
    const quit::Ask ask;
    s->shell->handle_exit_request(std::nullopt);
    return TRUE;
  }
  return FALSE;
}

void free_window_signals(gpointer data, GClosure*) { delete static_cast<WindowSignals*>(data); }

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                           gpointer data) {
  static_cast<GtkShell::Impl*>(data)->on_message(value, reply);
  // TRUE tells WebKit that the reply is dealt with here, although the answer itself may come much
  // later.
  return TRUE;
}

void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  static_cast<GtkShell::Impl*>(data)->serve(request);
}

// The page a window shows: its entry, and the address it loads it from.
struct PageHome {
  GtkShell::Impl* shell;
  std::string entry;
  std::string uri;
};

// Compares only the start of the header, ignoring case and leading blanks: " ATTACHMENT;
// filename=a.txt" counts, while "inline" with its 6 characters is already too short for the 10 of
// "attachment". A response without headers, or without this one, is no attachment.
bool is_attachment(WebKitURIResponse* response) {
  SoupMessageHeaders* headers = webkit_uri_response_get_http_headers(response);
  const char* disposition = headers ? soup_message_headers_get_one(headers, "Content-Disposition") : nullptr;
  if (!disposition) return false;
  std::string_view value(disposition);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  constexpr std::string_view kAttachment = "attachment";
  return value.size() >= kAttachment.size() &&
         g_ascii_strncasecmp(value.data(), kAttachment.data(), kAttachment.size()) == 0;
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  auto* home = static_cast<PageHome*>(data);
  GtkShell::Impl* shell = home->shell;
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    // The program has one window; links to the outside open through the link opener.
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  // Navigation actions pass here undecided. The judgement waits for the response, when the headers
  // and the content type are known; loads that never get a response decision are caught by
  // on_load_changed().
  if (type != WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
  const char* uri = webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response));
  const ResponseFacts facts{
      .main_frame = webkit_response_policy_decision_is_main_frame_main_resource(response) != FALSE,
      .url = uri ? uri : "",
      .attachment = is_attachment(webkit_response_policy_decision_get_response(response)),
      .shown_inline = webkit_response_policy_decision_is_mime_type_supported(response) != FALSE,
  };
  // Only a response that may be shown leaves with FALSE. The refused verdicts each log to a record
  // of their own, then fall to the shared ignore below.
  switch (judge_response(facts, shell->page, home->entry)) {
    case ResponseVerdict::show:
      return FALSE;  // WebKit's own decision: it shows what it can show
    case ResponseVerdict::refuse_download:
      shell->log_refusal(shell->downloads, facts.main_frame ? "a file for the main window" : "a file for a frame");
      break;
    case ResponseVerdict::refuse_navigation:
      // Anything else in the top frame would sit where the bridge lives, or leave the window
      // parked on one of the page's files with no way back.
      shell->log_refusal(shell->navigations, "the main window shows the page's document only");
      break;
    case ResponseVerdict::refuse_framing:
      shell->log_refusal(shell->framings, "the page is never shown in a frame");
      break;
  }
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

// Loads that no response decision covers (about:blank, a data: document) can still take the top
// frame away from the page: once one is committed (or has finished), the window goes back to its
// page, from the main loop rather than inside WebKit's own signal. The bridge never works outside
// the page, so this is about a window left blank until a restart.
void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  // The earlier load events come before the new document has taken the frame, so acting on them
  // would be too soon.
  if (event != WEBKIT_LOAD_COMMITTED && event != WEBKIT_LOAD_FINISHED) return;
  auto* home = static_cast<PageHome*>(data);
  const char* uri = webkit_web_view_get_uri(view);
  // No address at all counts as having left the page.
  if (uri && is_page_document(uri, home->shell->page, home->entry)) return;
  home->shell->log_refusal(home->shell->departures, "it goes back to the page");
  // Holds its own copies and a reference on the view, because the window and its PageHome may be
  // gone before the idle job runs.
  struct Return {
    WebKitWebView* view;
    PageSource page;
    std::string entry, uri;
  };
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        auto* r = static_cast<Return*>(p);
        const char* now = webkit_web_view_get_uri(r->view);
        // Looks again, since the window may have gone back in the meantime. One stray load can
        // queue this job twice, at commit and at finish, and the second run then has nothing left
        // to do.
        if (!now || !is_page_document(now, r->page, r->entry)) webkit_web_view_load_uri(r->view, r->uri.c_str());
        return G_SOURCE_REMOVE;
      },
      new Return{WEBKIT_WEB_VIEW(g_object_ref(view)), home->shell->page, home->entry, home->uri},
      [](gpointer p) {
        auto* r = static_cast<Return*>(p);
        g_object_unref(r->view);
        delete r;
      });
}

// The length in UTF-8 bytes of a string value, counted in its own script context, without a copy
// of it; counting stops past `limit`. The channel script counts the same way.
std::size_t utf8_size(JSCValue* value, std::size_t limit) {
  // Borrowed from the value, so it is not released at the end, unlike the two values made below.
  JSCContext* js = jsc_value_get_context(value);
  const std::string_view source = utf8_length_function();
  JSCValue* measure = jsc_context_evaluate(js, source.data(), static_cast<gssize>(source.size()));
  JSCValue* counted = measure && jsc_value_is_function(measure)
                          ? jsc_value_function_call(measure, JSC_TYPE_VALUE, value, G_TYPE_DOUBLE,
                                                    static_cast<double>(limit), G_TYPE_NONE)
                          : nullptr;
  // Anything unmeasurable counts as too large.
  std::size_t size = limit + 1;
  if (counted && jsc_value_is_number(counted)) {
    const double n = jsc_value_to_double(counted);
    // Both comparisons are false for NaN, which leaves the size at limit + 1. With a limit of 100,
    // a count of 40 gives 40, while 101, -1 or NaN gives 101.
    if (n >= 0 && n <= static_cast<double>(limit)) size = static_cast<std::size_t>(n);
  }
  if (counted) g_object_unref(counted);
  if (measure) g_object_unref(measure);
  return size;
}

// Every download, whoever asked for it (a link's download attribute, a frame, page script): the
// only files the program writes for the page are the images the user exports.
void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer data) {
  static_cast<GtkShell::Impl*>(data)->refuse_download(download);
}

// Null refuses the new view a script asks for; the policy handler turns away new-window
// navigations separately.
GtkWidget* on_create_web_view(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

// A page that asks before it is left (a hard lock-in still running) gets its question in a dialog of
// the shell, which end-to-end tests can see and answer; other script dialogs keep WebKit's own.
gboolean on_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer data) {
  // FALSE leaves alerts, confirmations and prompts to WebKit.
  if (webkit_script_dialog_get_dialog_type(dialog) != WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM) return FALSE;
  static_cast<GtkShell::Impl*>(data)->ask_before_unload(dialog);
  return TRUE;
}

// Nothing of the program prints: a print request of the page (window.print(), with or without a
// gesture) opens no dialog and writes no file.
gboolean on_print(WebKitWebView*, WebKitPrintOperation*, gpointer data) {
  auto* shell = static_cast<GtkShell::Impl*>(data);
  shell->log_refusal(shell->prints, "the program prints nothing");
  // TRUE marks the request as handled, which keeps WebKit from opening its print dialog.
  return TRUE;
}

gboolean on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer) {
  klog::warn(kTarget, "the page's web process ended ({}) — reloading the page", static_cast<int>(reason));
  // The widget outlives its web process but has nothing left to draw; the reload starts a new
  // process on the same address.
  webkit_web_view_reload(view);
  return FALSE;
}

// The work area (the monitor less panels and docks) of the primary monitor, else the first one; the
// window opens there.
std::optional<WindowSize> primary_work_area() {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr) return std::nullopt;
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  if (monitor == nullptr && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
  // No monitor gives no value instead of an area of 0 x 0, so first_window_size() can tell a
  // missing work area from a real one.
  if (monitor == nullptr) return std::nullopt;
  GdkRectangle area{};
  gdk_monitor_get_workarea(monitor, &area);
  return WindowSize{area.width, area.height};
}

}  // namespace

// Builds the view and its toplevel, connects the signals, enters the window in the map and starts
// the load. The toplevel stays hidden here: run() shows it, so the page can begin loading before
// anything is on screen.
Status GtkShell::Impl::create_window(const WindowConfig& config) {
  const Context& ctx = context();
  // Each window shares the one web context and the one content manager, and with them the page
  // scheme, the content policy and the bridge scripts that create() set up.
  WebKitWebView* view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context, "user-content-manager", content, nullptr));
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_enable_javascript(settings, TRUE);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  // Only a GPU makes composited layers worth their memory; animations and video play either way.
  if (!gpu_render_node_present()) {
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), config.title.c_str());
  const WindowSize first = first_window_size({config.width, config.height}, {config.min_width, config.min_height},
                                       primary_work_area());
  gtk_window_set_default_size(GTK_WINDOW(window), first.width, first.height);
  GdkGeometry hints{};
  hints.min_width = config.min_width;
  hints.min_height = config.min_height;
  // The default size above only sets how the window opens; this hint is what stops the user from
  // shrinking it below the configured minimum.
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_window_set_resizable(GTK_WINDOW(window), config.resizable);
  gtk_window_set_decorated(GTK_WINDOW(window), config.decorations);
  gtk_window_set_deletable(GTK_WINDOW(window), config.closable);
  gtk_window_set_accept_focus(GTK_WINDOW(window), TRUE);
  gtk_window_set_focus_on_map(GTK_WINDOW(window), config.focus);
  if (ctx.default_icon) {
    // The pixbuf takes over the buffer and frees it with g_free, so it gets a copy and never frees
    // the context's own array. A row is 32 * 4 = 128 bytes, the whole icon 32 * 128 = 4096.
    auto* pixels = static_cast<guchar*>(g_memdup2(ctx.default_icon->data(), ctx.default_icon->size()));
    GdkPixbuf* icon = gdk_pixbuf_new_from_data(
        pixels, GDK_COLORSPACE_RGB, TRUE, 8, kIconSide, kIconSide, kIconSide * 4,
        [](guchar* p, gpointer) { g_free(p); }, nullptr);
    gtk_window_set_icon(GTK_WINDOW(window), icon);
    // The window holds its own reference to the icon, so ours can go.
    g_object_unref(icon);
  }
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  gtk_widget_show(GTK_WIDGET(view));

  // Gives each connection a WindowSignals of its own, freed together with that connection. Sharing
  // one between connections would free it several times.
  auto connect = [&](gpointer instance, const char* signal, GCallback cb) {
    g_signal_connect_data(instance, signal, cb, new WindowSignals{this, config.label}, free_window_signals,
                          GConnectFlags{});
  };
  connect(window, "delete-event", G_CALLBACK(on_delete_event));
  connect(window, "destroy", G_CALLBACK(on_destroy));
  connect(window, "window-state-event", G_CALLBACK(on_window_state));
  connect(window, "key-press-event", G_CALLBACK(on_key));
  // Connected to the view and not the toplevel, because the view fills the window and is where the
  // pointer events land.
  connect(view, "button-press-event", G_CALLBACK(on_button));
  connect(view, "button-release-event", G_CALLBACK(on_button));
  g_signal_connect(view, "create", G_CALLBACK(on_create_web_view), this);
  g_signal_connect(view, "script-dialog", G_CALLBACK(on_script_dialog), this);
  g_signal_connect(view, "print", G_CALLBACK(on_print), this);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);
  follow_page_titles(view);

  // Has to be in the map before the load starts: the signal handlers look windows up here by
  // label, and on_message() drops messages when it finds no "main".
  windows[config.label] = std::make_shared<GtkWindowImpl>(*this, config, window, view);
  const std::string uri = page.url_of(config.entry);
  auto* home = new PageHome{this, config.entry, uri};
  // Two handlers share this PageHome. No free function is given here because the load-changed
  // connection below owns it; giving one to both would free it twice.
  g_signal_connect_data(view, "decide-policy", G_CALLBACK(on_decide_policy), home, nullptr, GConnectFlags{});
  g_signal_connect_data(view, "load-changed", G_CALLBACK(on_load_changed), home,
                        [](gpointer data, GClosure*) { delete static_cast<PageHome*>(data); }, GConnectFlags{});
  webkit_web_view_load_uri(view, uri.c_str());
  return {};
}

// Answers a request for one of the page's files from the packed assets. An address that yields no
// path and a path that does not load both end as a 404 with a short text body, and the policy
// headers go out with that answer too.
void GtkShell::Impl::serve(WebKitURISchemeRequest* request) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  auto path = uri ? asset_path_for_url(uri) : std::nullopt;
  std::expected<std::string, std::string> body = std::unexpected(std::string("not found"));
  if (path) body = context().assets.load(*path);
  const bool found = body.has_value();
  // On the heap because the stream reads from it after this function has returned. The GBytes
  // around it deletes the string when its last user lets go, so the body is not copied again.
  auto* bytes = new std::string(found ? std::move(*body) : std::string("not found"));
  const auto size = bytes->size();
  GBytes* owned = g_bytes_new_with_free_func(bytes->data(), size,
                                             [](gpointer p) { delete static_cast<std::string*>(p); }, bytes);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(owned);
  g_bytes_unref(owned);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  // Reading the path is sound when found is true: the body can only hold a value if the path did.
  const std::string type = found ? std::string(mime_for(*path)) : std::string("text/plain");
  webkit_uri_scheme_response_set_content_type(response, type.c_str());
  // The headers given replace those the web view would make: the type is among them again.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", type.c_str());
  soup_message_headers_append(headers, "Content-Security-Policy", content_policy.c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  if (!found) webkit_uri_scheme_response_set_status(response, 404, "Not Found");
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

void GtkShell::Impl::refuse_download(WebKitDownload* download) {
  // Set before the cancel: with overwriting off, a download fails on a file that already exists
  // rather than replacing it.
  webkit_download_set_allow_overwrite(download, FALSE);
  webkit_download_cancel(download);
  log_refusal(downloads, "the program saves no file for the page");
}

void GtkShell::Impl::on_message(JSCValue* value, WebKitScriptMessageReply* reply) {
  // Every message must come from the main window's top frame while it shows the page, and carry
  // the token only the injected bridge knows. Anything else gets no answer and runs nothing.
  GtkWindowImpl* main = find_window(this, "main");
  // Read from the view and not from the message, so the page has no say in where it claims to be.
  // A missing window, view or address becomes an empty string for the check.
  const char* uri = main && main->view() ? webkit_web_view_get_uri(main->view()) : nullptr;
  IncomingMessage message;
  if (jsc_value_is_string(value)) {
    // The size is measured in place and the text offered as a function, so the check can turn a
    // message down by its size before any copy is made. A value that is not a string leaves both
    // unset.
    message.utf8_bytes = utf8_size(value, kMaxBridgeMessageBytes);
    // Borrows the value, which is good only during this signal; the function must not be kept for
    // later.
    message.copy = [value] {
      gchar* text = jsc_value_to_string(value);
      std::string out = text ? text : "";
      g_free(text);
      return out;
    };
  }
  auto request = accept_page_message(uri ? uri : "", message, page.origin, token);
  if (!request) {
    log_refusal(refusals, request.error());
    // The page gets the wording refusal_reply() picks for the reason, while the reason itself goes
    // to the log.
    webkit_script_message_reply_return_error_message(reply, std::string(refusal_reply(request.error())).c_str());
    return;
  }

  // The answer may come after this handler has returned, so the script context and the reply are
  // each held by a reference. complete() gives both back, which means it has to run exactly once
  // per accepted message.
  JSCContext* js = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
  webkit_script_message_reply_ref(reply);
  // Completes the page's promise on the main thread, whichever thread answers.
  auto complete = [js, reply](bool ok, const Reply& answer) {
    const std::string text = reply_text(ok, answer);
    JSCValue* v = jsc_value_new_string(js, text.c_str());
    webkit_script_message_reply_return_value(reply, v);
    g_object_unref(v);
    webkit_script_message_reply_unref(reply);
    g_object_unref(js);
  };
  // Script values and the reply belong to the main thread. An answer given there goes out at once;
  // one from another thread is posted, and is dropped if the loop has already ended.
  Invocation::Sender send = [this, complete](bool ok, Reply answer) {
    if (std::this_thread::get_id() == main_thread) {
      complete(ok, answer);
    } else {
      (void)post([complete, ok, answer = std::move(answer)] { complete(ok, answer); });
    }
  };
  Invocation invocation(request->command, std::move(request->payload), handle(), "main", std::move(send));
  // Framework commands are tried first, so a command of the program's own cannot take over one of
  // their names.
  if (handle_framework_command(invocation)) return;
  // With no handler, or one that does not know the command, the page's promise is rejected instead
  // of being left waiting.
  if (!handlers.invoke || !handlers.invoke(invocation)) invocation.reject(Json(ipc_error::not_found(invocation.command())));
}

void GtkShell::Impl::handle_close_request(GtkWindowImpl& window) {
  // Closing the last window quits: asked from here until the close is decided.
  const quit::Ask ask;
  // The handler vetoes the close by setting prevented on this object. Without a handler the window
  // closes.
  CloseRequest request{window};
  if (handlers.on_window_event) handlers.on_window_event(handle(), request);
  if (!request.prevented) window.destroy();
}

void GtkShell::Impl::ask_before_unload(WebKitScriptDialog* request) {
  static constexpr const char* kTitle = "Leave this page?";
  static constexpr const char* kMessage = "Your hard lock-in keeps running whatever you choose.";
  GtkWindowImpl* main = find_window(this, "main");
  // A hidden window is no use as a parent, so the dialog then stands alone.
  GtkWindow* parent = main && main->is_visible() ? GTK_WINDOW(main->widget()) : nullptr;
  GtkWidget* widget =
      gtk_message_dialog_new(parent, GTK_DIALOG_DESTROY_WITH_PARENT, GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE, "%s", kTitle);
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(widget), "%s", kMessage);
  gtk_dialog_add_buttons(GTK_DIALOG(widget), "Stay", GTK_RESPONSE_CANCEL, "Leave", GTK_RESPONSE_OK, nullptr);
  // Pressing Enter stays on the page; leaving takes a deliberate choice.
  gtk_dialog_set_default_response(GTK_DIALOG(widget), GTK_RESPONSE_CANCEL);
  gtk_window_set_title(GTK_WINDOW(widget), kTitle);
  gtk_window_set_modal(GTK_WINDOW(widget), TRUE);

  // WebKit waits for the answer until the request is closed; only "Leave" lets the page go.
  struct Pending {
    Impl* shell;
    std::uint64_t id;
    WebKitScriptDialog* request;
  };
  const std::uint64_t id = next_dialog++;
  // Listed as info, which the "dialogs" test operation reports as "other".
  dialogs.push_back(OpenDialog{id, MessageDialog::Kind::info, kTitle, kMessage, widget});
  g_signal_connect_data(
      widget, "response",
      G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
        auto* p = static_cast<Pending*>(data);
        p->shell->dialogs.remove_if([p](const OpenDialog& o) { return o.id == p->id; });
        // Closing the dialog by its title bar or with Escape sends a different response from OK,
        // so it counts as staying.
        webkit_script_dialog_confirm_set_confirmed(p->request, response == GTK_RESPONSE_OK);
        webkit_script_dialog_close(p->request);
        // Comes last because destroying the dialog also lets go of the handler and of the Pending
        // it works with.
        gtk_widget_destroy(GTK_WIDGET(d));
      }),
      new Pending{this, id, webkit_script_dialog_ref(request)},
      [](gpointer data, GClosure*) {
        // Also reached when the dialog goes away with its parent and no button was pressed, so the
        // entry is removed here as well. After an ordinary answer that removal finds nothing.
        auto* p = static_cast<Pending*>(data);
        p->shell->dialogs.remove_if([p](const OpenDialog& o) { return o.id == p->id; });
        webkit_script_dialog_unref(p->request);
        delete p;
      },
      GConnectFlags{});
  gtk_widget_show(widget);
}

void GtkShell::Impl::on_window_destroyed(const std::string& label) {
  auto it = windows.find(label);
  // A second notice for the same label ends here, so the exit below is asked for once.
  if (it == windows.end()) return;
  // The window object may be running one of its own methods (close): keep it alive until the
  // main loop comes round again.
  std::shared_ptr<GtkWindowImpl> keep = it->second;
  // Cleared before the erase, because others may hold this window through window() and would
  // otherwise keep using dead widgets.
  keep->forget();
  windows.erase(it);
  (void)post([keep] {});
  // Asked without a code, so the handler may prevent it; the program then runs on with no window.
  if (windows.empty()) handle_exit_request(std::nullopt);
}

// Asks first, then confirms, announces the exit and ends the process. Without a code the handler
// can stop it at the first step, and only then does this function return. With code 3 a prevented
// request still goes through and the status is 3; with no code the status is 0.
void GtkShell::Impl::handle_exit_request(std::optional<int> code) {
  const AppHandle app = handle();
  RunEvent requested{RunEvent::Kind::exit_requested, code};
  if (on_run_event) on_run_event(app, requested);
  if (requested.prevented && !code) return;  // an exit with a code cannot be prevented
  quit::confirm();
  // A notice only: nothing looks at prevented on this event any more.
  RunEvent exiting{RunEvent::Kind::exit, code};
  if (on_run_event) on_run_event(app, exiting);
  finish(code.value_or(0));
}

void GtkShell::Impl::finish(int status) {
  // Set first, so jobs posted by other threads during the wait below are refused instead of queued
  // for a loop that will not run again.
  loop_ended.store(true);
  // The page's local storage reaches the disk from WebKit's network process a little after each
  // write, on a timer of its own; leaving at once would lose what the page wrote just before the
  // quit (a block list saved, then the program stopped). The windows go away first, so the quit
  // still looks immediate.
  if (web_context) {
    for (auto& [label, window] : windows) gtk_widget_hide(window->widget());
    // The main loop no longer turns, so the hide requests have to be pushed to the display server
    // by hand before this thread sleeps.
    if (GdkDisplay* display = gdk_display_get_default()) gdk_display_flush(display);
    std::this_thread::sleep_for(kStorageFlushGrace);
  }
  flush_logs();
  // _exit leaves the stdio buffers unwritten, so they are flushed by hand.
  std::fflush(stdout);
  std::fflush(stderr);
  // _exit rather than exit: detached threads (loops of the runtime) may still run, and static
  // destructors must not pull their state away underneath them.
  ::_exit(status);
}

// ---- the shell -------------------------------------------------------------------------------

GtkShell::GtkShell(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here, where Impl is a complete type, as the unique_ptr to it requires.
GtkShell::~GtkShell() = default;

// The order matters: the scheme, policy and scripts are in place before the first window starts
// loading, and the test socket opens last, when there is a window to act on.
std::expected<std::shared_ptr<GtkShell>, std::string> GtkShell::create(std::shared_ptr<AppCore> core,
                                                                        ShellHandlers handlers) {
  // This variant reports a missing display by its result, where gtk_init would end the process.
  if (!gtk_init_check(nullptr, nullptr)) return std::unexpected("cannot open a display");
  auto impl = std::make_unique<Impl>();
  impl->core = core;
  impl->handlers = std::move(handlers);
  // Stays valid after the unique_ptr moves into the shell at the end, so the handlers connected
  // below can keep it.
  Impl* self = impl.get();
  const Context& ctx = *core->context;

  // The page's data (local storage) lives in fixed folders so it survives restarts and builds.
  WebKitWebsiteDataManager* data = nullptr;
  if (auto home = home_dir()) {
    const fs::path base_dir = *home / "Library" / "WebKit" / ctx.config.identifier;
    const fs::path cache_dir = app_cache_dir_in(*home, ctx.config.identifier) / "WebKit";
    // The page's storage holds the user's sessions and lists: folders of the user's alone.
    for (const fs::path& dir : {base_dir, cache_dir}) {
      std::error_code ec;
      fs::create_directories(dir, ec);
      paths::make_private(dir);
    }
    const std::string base = base_dir.string();
    const std::string cache = cache_dir.string();
    data = webkit_website_data_manager_new("base-data-directory", base.c_str(), "base-cache-directory",
                                           cache.c_str(), nullptr);
  } else {
    // Without a home folder the page still works, but what it stores is gone when the program
    // ends.
    data = webkit_website_data_manager_new_ephemeral();
  }
  self->web_context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  const std::string scheme(kPageScheme);
  webkit_web_context_register_uri_scheme(self->web_context, scheme.c_str(), on_scheme_request, self, nullptr);
  g_signal_connect(self->web_context, "download-started", G_CALLBACK(on_download_started), self);
  {
    // A setting that is missing or is not a string reads as empty, so page_content_policy() gets a
    // string in each case.
    const auto setting = [&](const char* key) {
      auto it = self->handlers.page_settings.find(key);
      return it != self->handlers.page_settings.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    const std::string web = setting("webDomain"), icons = setting("faviconHost"), sounds = setting("soundHost");
    const std::string test_frames = test_control::requested_frame_source(process_args()).value_or("");
    self->content_policy = page_content_policy(self->page, PageHosts{web, icons, sounds, test_frames});
  }
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(self->web_context);
  // WebKit knows nothing about a custom scheme. These two calls have it treat the page's files as
  // secure content and accept cross-origin requests to them under the usual CORS rules.
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  for (const auto& trust : self->handlers.trusted_hosts) trust_host_certificate(self->web_context, trust);

  self->content = webkit_user_content_manager_new();
  // The channel exists only in the bridge's own script world, where nothing of the page runs.
  webkit_user_content_manager_register_script_message_handler_with_reply(self->content, kChannel, kBridgeWorld);
  const std::string signal = std::string("script-message-with-reply-received::") + kChannel;
  g_signal_connect(self->content, signal.c_str(), G_CALLBACK(on_script_message), self);
  const std::string allow = std::string(self->page.origin) + "/*";
  const gchar* allow_list[] = {allow.c_str(), nullptr};
  // The token goes into this script alone, and it runs in the bridge's world. It is injected at
  // document start, ahead of the page's scripts.
  const std::string channel = channel_script(self->token, self->page.origin);
  WebKitUserScript* script =
      webkit_user_script_new_for_world(channel.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                       WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kBridgeWorld, allow_list, nullptr);
  webkit_user_content_manager_add_script(self->content, script);
  webkit_user_script_unref(script);
  watch_page_titles(self->content, std::string(self->page.origin));
  // Runs in the page's ordinary script world, so it is built from the origin and the page settings
  // and is not given the token.
  const std::string api = page_script(self->page.origin, self->handlers.page_settings);
  script = webkit_user_script_new(api.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                  WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
  webkit_user_content_manager_add_script(self->content, script);
  webkit_user_script_unref(script);
  // Under the test control socket the page also sets up its test handle (its stores, console errors
  // and the time of its first render); a program started without the socket never shows it.
  if (test_control::requested_socket(process_args())) {
    // defineProperty leaves the flag read-only, and injecting it at document start puts it there
    // before the page's code looks for it.
    WebKitUserScript* flag = webkit_user_script_new(
        "Object.defineProperty(window, '__KELVANE_TEST_CONTROL__', {value: true});", WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
    webkit_user_content_manager_add_script(self->content, flag);
    webkit_user_script_unref(flag);
  }

  if (self->page.dev_server) {
    klog::warn(kTarget, "development build: the page comes from the development server at {}", self->page.origin);
  }
  // Comes after the scripts were added, so the first load of each window already has them.
  for (const WindowConfig& w : ctx.config.windows) {
    if (auto r = self->create_window(w); !r) return std::unexpected(r.error());
  }
  // The session is ending (or the program was told to stop): exit at once. This is never refused;
  // the helper keeps enforcing on its own.
  exit_signals::watch([self] { self->handle_exit_request(0); });

  if (auto socket = test_control::requested_socket(process_args())) {
    // Registered before the socket starts, so the first request finds its operation.
    self->register_test_ops();
    auto started = test_control::start(*socket, [self](std::function<void()> fn) { return self->post(std::move(fn)); });
    if (!started) return std::unexpected(started.error());
  }
  return std::shared_ptr<GtkShell>(new GtkShell(std::move(impl)));
}

void GtkShell::run(RunEventFn on_run_event) {
  impl_->on_run_event = std::move(on_run_event);
  for (auto& [label, window] : impl_->windows) {
    if (window->show_at_start()) {
      (void)window->show();
      gtk_window_present(GTK_WINDOW(window->widget()));
    }
  }
  Impl* self = impl_.get();
  (void)impl_->post([self] {
    // Queued before the loop starts and delivered from inside it, so the handler can already rely
    // on a running main loop.
    RunEvent ready{RunEvent::Kind::ready, std::nullopt};
    if (self->on_run_event) self->on_run_event(self->handle(), ready);
  });
  gtk_main();
  // finish() does not return, so neither does run(): an ended loop leaves the process with status
  // 0.
  impl_->finish(0);
}

bool GtkShell::on_main_thread() const { return std::this_thread::get_id() == impl_->main_thread; }

Status GtkShell::post_to_main(std::function<void()> fn) { return impl_->post(std::move(fn)); }

// The caller shares ownership, so the object stays usable after the window is destroyed; its
// operations then report that the window is gone. An unknown label gives null.
std::shared_ptr<Window> GtkShell::window(std::string_view label) {
  auto it = impl_->windows.find(label);
  if (it == impl_->windows.end()) return nullptr;
  return it->second;
}

Status GtkShell::emit(std::string_view event, const Json& payload) {
  Impl* self = impl_.get();
  // Built on the calling thread, so the payload need not outlive this call and the main thread has
  // only to run the finished text.
  std::string script = event_script(event, payload);
  return impl_->post([self, script = std::move(script)] {
    for (auto& [label, window] : self->windows) {
      WebKitWebView* view = window->view();
      const char* uri = view ? webkit_web_view_get_uri(view) : nullptr;
      // Events carry account data: only the page itself may hear them.
      if (!uri || !is_page_url(uri, self->page.origin)) continue;
      // With no world named it runs among the page's own scripts, and with no callback given a
      // failing script goes unreported.
      webkit_web_view_evaluate_javascript(view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
    }
  });
}

void GtkShell::message_dialog(MessageDialog dialog) {
  // Asking for a dialog without having enabled them ends the process rather than dropping the
  // message.
  if (!impl_->handlers.dialogs) fatal("message dialogs are not enabled");
  GtkWindowImpl* main = find_window(impl_.get(), "main");
  GtkWindow* parent = main && main->is_visible() ? GTK_WINDOW(main->widget()) : nullptr;
  GtkMessageType type = dialog.kind == MessageDialog::Kind::warning ? GTK_MESSAGE_WARNING
                        : dialog.kind == MessageDialog::Kind::error ? GTK_MESSAGE_ERROR
                                                                    : GTK_MESSAGE_INFO;
  GtkWidget* widget =
      gtk_message_dialog_new(parent, GTK_DIALOG_DESTROY_WITH_PARENT, type, GTK_BUTTONS_OK, "%s", dialog.title.c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(widget), "%s", dialog.message.c_str());
  gtk_window_set_title(GTK_WINDOW(widget), dialog.title.c_str());
  gtk_window_set_modal(GTK_WINDOW(widget), FALSE);

  struct Answer {
    Impl* shell;
    std::uint64_t id;
    std::function<void()> on_answer;
  };
  const std::uint64_t id = impl_->next_dialog++;
  impl_->dialogs.push_back(OpenDialog{id, dialog.kind, dialog.title, dialog.message, widget});
  g_signal_connect_data(
      widget, "response",
      G_CALLBACK(+[](GtkDialog* d, gint, gpointer data) {
        auto* a = static_cast<Answer*>(data);
        // Removed before the callback runs, so a callback that opens another dialog or asks for
        // the list does not meet this one. Any response counts as the answer, closing the dialog
        // included.
        a->shell->dialogs.remove_if([a](const OpenDialog& o) { return o.id == a->id; });
        if (a->on_answer) a->on_answer();
        gtk_widget_destroy(GTK_WIDGET(d));
      }),
      new Answer{impl_.get(), id, std::move(dialog.on_answer)},
      [](gpointer data, GClosure*) { delete static_cast<Answer*>(data); }, GConnectFlags{});
  gtk_widget_show(widget);
}

// Raises the main window only if it is already on screen; a hidden one is left hidden and reported
// as an error.
Status GtkShell::activate() {
  GtkWindowImpl* main = find_window(impl_.get(), "main");
  if (!main || !main->is_visible()) return std::unexpected("no window is shown");
  gtk_window_present_with_time(GTK_WINDOW(main->widget()), GDK_CURRENT_TIME);
  return {};
}

void GtkShell::request_exit(std::optional<int> code) {
  impl_->ask_exit(code);
}

// The Ask travels inside the posted job through a shared pointer, so the quit counts as asked for
// without a gap, from the calling thread until the main loop has decided.
void GtkShell::Impl::ask_exit(std::optional<int> code) {
  // Noted here, on the asking thread, before the main loop comes round to it; an exit with a code
  // is never refused, so it is confirmed at once.
  auto ask = std::make_shared<quit::Ask>();
  if (code) quit::confirm();
  Impl* self = this;
  (void)post([self, code, ask] { self->handle_exit_request(code); });
}

// Returns only on failure: when execv succeeds, this code no longer exists. The program is started
// again with the arguments it was given.
Status GtkShell::restart() {
  if (!impl_->handlers.process) return std::unexpected("restart is not enabled");
  if (impl_->exe_path.empty()) return std::unexpected("the program's own path is unknown");
  const auto& args = process_args();
  std::vector<char*> argv;
  // execv wants pointers to non-const characters but does not write through them. The strings are
  // those of process_args(), which stay put.
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  // The new image expects its own name as the first argument, so an empty list gets the program's
  // path.
  if (argv.empty()) argv.push_back(const_cast<char*>(impl_->exe_path.c_str()));
  // The array must end with a null pointer: two arguments make three entries.
  argv.push_back(nullptr);
  klog::info(kTarget, "restarting");
  flush_logs();
  // In place: the process keeps its id, and the single-instance lock (closed on exec) is free
  // for the new image to take again.
  ::execv(impl_->exe_path.c_str(), argv.data());
  return std::unexpected(fmt::format("restart failed: {}", std::strerror(errno)));
}

// ---- tray ------------------------------------------------------------------------------------

namespace {

// A status-notifier icon is only seen when a host watches for it; without one the icon would be
// built but invisible, and a window hidden to it could not come back.
Status tray_host_present() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) return std::unexpected(fmt::format("no session bus: {}", gerror_text(error)));
  // Asks the bus whether the name has an owner, which does not start a service. The wait is at
  // most 2000 ms, so a bus that does not answer cannot hold up the caller for long.
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", "org.kde.StatusNotifierWatcher"), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000,
      nullptr, &error);
  g_object_unref(bus);
  if (!reply) return std::unexpected(fmt::format("cannot ask the session bus: {}", gerror_text(error)));
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  if (!owned) return std::unexpected("no system tray host is running");
  return {};
}

// What one menu entry needs when it is chosen. Each entry has its own, freed with its signal
// connection.
struct TrayItemSignal {
  GtkShell::Impl* shell;
  std::string id;
};

}  // namespace

// Checks come first, then the icon file, the menu and the indicator. The tray members are set at
// the very end, so a failure on the way leaves the tray counted as not built and a later call may
// try again.
Status GtkShell::build_tray(TraySpec spec) {
  if (impl_->tray) return std::unexpected("the tray is already built");
  if (auto host = tray_host_present(); !host) return host;

  std::string icon_dir, icon_name;
  if (spec.icon) {
    auto home = home_dir();
    if (!home) return std::unexpected("HOME is not set");
    const auto dir = app_cache_dir_in(*home, impl_->context().config.identifier) / "tray";
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return std::unexpected(fmt::format("cannot create {}: {}", dir.string(), ec.message()));
    // Borrows the pixels from spec without a copy or a free function, so the pixbuf has to be
    // released before spec is moved away below.
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(spec.icon->data(), GDK_COLORSPACE_RGB, TRUE, 8, kIconSide, kIconSide,
                                                 kIconSide * 4, nullptr, nullptr);
    GError* error = nullptr;
    const std::string file = (dir / "kelvane-tray.png").string();
    const gboolean saved = gdk_pixbuf_save(pixbuf, file.c_str(), "png", &error, nullptr);
    g_object_unref(pixbuf);
    if (!saved) return std::unexpected(fmt::format("cannot write the tray icon: {}", gerror_text(error)));
    icon_dir = dir.string();
    // The file name without its extension: the indicator looks icons up by name inside the folder
    // it is given.
    icon_name = "kelvane-tray";
  }

  GtkWidget* menu = gtk_menu_new();
  for (const TrayItem& item : spec.items) {
    GtkWidget* entry = gtk_menu_item_new_with_label(item.label.c_str());
    gtk_widget_set_sensitive(entry, item.enabled);
    g_signal_connect_data(
        entry, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
          auto* s = static_cast<TrayItemSignal*>(data);
          // Reads the stored spec, which is filled after the menu is built but before the main
          // loop can deliver a click.
          if (s->shell->tray_spec.on_menu) s->shell->tray_spec.on_menu(s->id);
        }),
        new TrayItemSignal{impl_.get(), item.id}, [](gpointer data, GClosure*) { delete static_cast<TrayItemSignal*>(data); },
        GConnectFlags{});
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), entry);
  }
  gtk_widget_show_all(menu);

  const std::string id = impl_->context().config.identifier + "." + spec.id;
  AppIndicator* indicator =
      icon_dir.empty()
          ? app_indicator_new(id.c_str(), "", APP_INDICATOR_CATEGORY_APPLICATION_STATUS)
          : app_indicator_new_with_path(id.c_str(), icon_name.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                        icon_dir.c_str());
  if (!indicator) return std::unexpected("the tray icon could not be created");
  // The status-notifier host decides how clicks open the menu; hosts show the title as tooltip.
  app_indicator_set_title(indicator, spec.tooltip.c_str());
  // The menu goes in before the status turns active, so the icon does not appear without one.
  app_indicator_set_menu(indicator, GTK_MENU(menu));
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
  impl_->tray = indicator;
  impl_->tray_spec = std::move(spec);
  return {};
}

// ---- test operations -------------------------------------------------------------------------

void GtkShell::Impl::register_test_ops() {
  using test_control::Reply;
  Impl* self = this;
  // Looks the window up afresh for each operation, because it may have been closed since these
  // were registered.
  auto main_window = [self]() { return find_window(self, "main"); };

  // "timeoutMs" answers an error once that long has passed without the script's answer: a script
  // running while the page navigates may never be answered.
  test_control::add_op("eval", [main_window](const Json& req, Reply reply) {
    GtkWindowImpl* w = main_window();
    if (!w || !w->view() || !req.contains("js") || !req["js"].is_string()) {
      reply(std::unexpected(std::string("no page or no script")));
      return;
    }
    // Held by the script's callback and by the deadline, when there is one; answered once.
    struct PendingEval {
      Reply reply;
      guint deadline = 0;
      // One holder for the script's callback, a second for a deadline. If the deadline fires
      // first, it answers and goes from 2 to 1; the late callback finds no reply left and goes to
      // 0, which deletes this. If the script is first, it removes the timer and releases for it,
      // then answers and releases for itself.
      int holders = 1;
      void answer(std::expected<Json, std::string> result) {
        if (!reply) return;
        // Moved out before the call, so an answer that arrives while the reply is running finds
        // nothing to send.
        Reply once = std::move(reply);
        reply = nullptr;
        once(std::move(result));
      }
      void release() {
        if (--holders == 0) delete this;
      }
    };
    auto* pending = new PendingEval{std::move(reply)};
    // A negative, fractional or textual value is not an unsigned number and sets no deadline; the
    // operation then waits for as long as the script takes.
    if (req.contains("timeoutMs") && req["timeoutMs"].is_number_unsigned()) {
      ++pending->holders;
      pending->deadline = g_timeout_add(req["timeoutMs"].get<guint>(), [](gpointer data) -> gboolean {
        auto* p = static_cast<PendingEval*>(data);
        // Tells the script's callback that the timer is gone, so it neither removes the source
        // again nor releases on its behalf.
        p->deadline = 0;
        p->answer(std::unexpected(std::string("the page did not answer in time")));
        p->release();
        return G_SOURCE_REMOVE;
      }, pending);
    }
    const std::string body = req["js"].get<std::string>();
    webkit_web_view_call_async_javascript_function(
        w->view(), body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          auto* p = static_cast<PendingEval*>(data);
          if (p->deadline != 0) {
            g_source_remove(p->deadline);
            p->deadline = 0;
            p->release();
          }
          GError* error = nullptr;
          JSCValue* value =
              webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
          if (!value) {
            p->answer(std::unexpected(gerror_text(error)));
            p->release();
            return;
          }
          // Stays null when the script returns undefined or something that does not parse as JSON.
          Json out = nullptr;
          if (!jsc_value_is_undefined(value)) {
            gchar* text = jsc_value_to_json(value, 0);
            auto parsed = json::parse_strict(text ? text : "null");
            g_free(text);
            if (parsed) out = std::move(*parsed);
          }
          g_object_unref(value);
          p->answer(out);
          p->release();
        },
        pending);
  });
  test_control::add_op("window", [main_window](const Json&, Reply reply) {
    // This operation answers without a window too: "exists" is false, the flags are false, the
    // address is empty and the width and height are left out.
    GtkWindowImpl* w = main_window();
    Json state = {{"exists", w != nullptr},
                  {"visible", w && w->is_visible()},
                  {"minimized", w && w->is_minimized()},
                  {"uri", w && w->view() && webkit_web_view_get_uri(w->view()) ? webkit_web_view_get_uri(w->view()) : ""}};
    state["badge"] = w && w->badge() ? Json(*w->badge()) : Json(nullptr);
    if (w) {
      int width = 0, height = 0;
      gtk_window_get_size(GTK_WINDOW(w->widget()), &width, &height);
      state["width"] = width;
      state["height"] = height;
    }
    reply(state);
  });
  // Wraps a window method without arguments as a test operation, so hide, show and close share one
  // body.
  auto window_op = [main_window](Status (Window::*op)()) {
    return [main_window, op](const Json&, Reply reply) {
      GtkWindowImpl* w = main_window();
      if (!w) {
        reply(std::unexpected(std::string("no main window")));
        return;
      }
      auto r = (w->*op)();
      // A refusal by the window comes back as a successful reply holding the error text, and null
      // means it was accepted. Only a missing main window makes the operation itself fail.
      reply(r ? Json(nullptr) : Json(r.error()));
    };
  };
  test_control::add_op("hide", window_op(&Window::hide));
  test_control::add_op("show", window_op(&Window::show));
  // Closing the last window can end the process inside the call, and then no reply is sent.
  test_control::add_op("close", window_op(&Window::close));
  test_control::add_op("resize", [main_window](const Json& req, Reply reply) {
    GtkWindowImpl* w = main_window();
    // Accepts whole numbers from 1 to 100000: 800 passes, while 0, 100001 and 12.5 give no value.
    // The number is read as 64 bits before the range check, so 5000000000 is refused rather than
    // cut down to some other int.
    auto side = [&req](const char* key) -> std::optional<int> {
      auto it = req.find(key);
      if (it == req.end() || !it->is_number_integer()) return std::nullopt;
      const auto v = it->get<std::int64_t>();
      if (v < 1 || v > 100'000) return std::nullopt;
      return static_cast<int>(v);
    };
    const auto width = side("width"), height = side("height");
    if (!w || !width || !height) {
      reply(std::unexpected(std::string("no main window, or width and height are not whole numbers from 1 to 100000")));
      return;
    }
    // The configured minimum size still applies, so the window may end up larger than asked.
    gtk_window_resize(GTK_WINDOW(w->widget()), *width, *height);
    reply(Json(nullptr));
  });
  test_control::add_op("request_exit", [self](const Json&, Reply reply) {
    // Noted before the answer: a quit the test saw acknowledged is always one the program knows of.
    self->ask_exit(std::nullopt);
    reply(Json(nullptr));
  });
  test_control::add_op("dialogs", [self](const Json&, Reply reply) {
    Json list = Json::array();
    for (const OpenDialog& d : self->dialogs) {
      // Only warnings are told apart; information and error dialogs both read "other".
      list.push_back({{"kind", d.kind == MessageDialog::Kind::warning ? "warning" : "other"},
                      {"title", d.title},
                      {"message", d.message}});
    }
    reply(list);
  });
  // {"response": "cancel"} answers with the dialogs' cancel button; anything else with OK.
  test_control::add_op("answer_dialogs", [self](const Json& req, Reply reply) {
    const bool cancel = req.value("response", Json()) == "cancel";
    // Collected first because each response removes its entry from the list, which would break a
    // loop running over that list.
    std::vector<GtkWidget*> open;
    for (const OpenDialog& d : self->dialogs) open.push_back(d.widget);
    for (GtkWidget* w : open) gtk_dialog_response(GTK_DIALOG(w), cancel ? GTK_RESPONSE_CANCEL : GTK_RESPONSE_OK);
    // The number of dialogs that were open when the operation began, and 0 when there were none.
    reply(Json(open.size()));
  });
  test_control::add_op("tray", [self](const Json&, Reply reply) { reply(Json{{"built", self->tray != nullptr}}); });
  test_control::add_op("emit", [self](const Json& req, Reply reply) {
    if (!req.contains("event") || !req["event"].is_string()) {
      reply(std::unexpected(std::string("no event name")));
      return;
    }
    // Through the program's own path for events.
    auto sent = self->handle().emit(req["event"].get<std::string>(), req.value("payload", Json(nullptr)));
    if (!sent) {
      reply(std::unexpected(sent.error()));
      return;
    }
    reply(Json(nullptr));
  });
}

}  // namespace shell
