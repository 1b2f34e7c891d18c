#include "shell/tooltip.h"

#include <vector>

#include "shell/bridge.h"

namespace shell {
namespace {

constexpr const char* kHandler = "kelvaneTitle";
constexpr const char* kHidden = "kelvane-tooltip-hidden";

// Posts the title under the pointer (or "" for none) when a change of the page, not a move of the
// pointer, changed it. After a move of the pointer, the title found is WebKit's answer too. At most
// one look per frame.
constexpr const char* kWatcher = R"JS((() => {
  let x = -1, y = -1, shown = '', moved = false, queued = false;
  const titleAt = () => {
    for (let e = document.elementFromPoint(x, y); e; e = e.parentElement) {
      const t = e.getAttribute('title');
      if (t) return t;
    }
    return '';
  };
  const look = () => {
    queued = false;
    if (x < 0) return;
    const now = titleAt();
    if (moved) {
      moved = false;
      shown = now;
    } else if (now !== shown) {
      shown = now;
      window.webkit.messageHandlers.kelvaneTitle.postMessage(now);
    }
  };
  const soon = () => {
    if (!queued) {
      queued = true;
      requestAnimationFrame(look);
    }
  };
  addEventListener('mousemove', (ev) => { x = ev.clientX; y = ev.clientY; moved = true; soon(); }, { capture: true, passive: true });
  document.addEventListener('mouseout', (ev) => { if (!ev.relatedTarget) x = y = -1; }, { capture: true, passive: true });
  new MutationObserver(() => { if (x >= 0) soon(); })
    .observe(document, { subtree: true, childList: true, attributes: true, attributeFilter: ['title', 'class', 'style', 'hidden'] });
})();)JS";

std::vector<WebKitWebView*>& followers() {
  static std::vector<WebKitWebView*> views;
  return views;
}

// Set on each view while its tooltip is held hidden.
void hold_hidden(WebKitWebView* view, bool hidden) {
  g_object_set_data(G_OBJECT(view), kHidden, hidden ? GINT_TO_POINTER(1) : nullptr);
}

void on_title_changed(WebKitUserContentManager*, WebKitJavascriptResult*, gpointer) {
  for (WebKitWebView* view : followers()) {
    hold_hidden(view, true);
    gtk_widget_trigger_tooltip_query(GTK_WIDGET(view));
  }
}

// Runs before WebKit's own handler, which answers with the title it last saw: while the tooltip is
// held hidden, the answer is no tooltip.
gboolean on_query_tooltip(GtkWidget* widget, gint, gint, gboolean, GtkTooltip*, gpointer) {
  if (g_object_get_data(G_OBJECT(widget), kHidden) == nullptr) return FALSE;
  g_signal_stop_emission_by_name(widget, "query-tooltip");
  return FALSE;
}

gboolean on_pointer(GtkWidget* widget, GdkEvent*, gpointer) {
  hold_hidden(WEBKIT_WEB_VIEW(widget), false);
  return FALSE;
}

void on_view_gone(gpointer, GObject* gone) {
  auto& views = followers();
  std::erase(views, reinterpret_cast<WebKitWebView*>(gone));
}

}  // namespace

void watch_page_titles(WebKitUserContentManager* content, const std::string& origin) {
  webkit_user_content_manager_register_script_message_handler_in_world(content, kHandler, kBridgeWorld);
  g_signal_connect(content, (std::string("script-message-received::") + kHandler).c_str(), G_CALLBACK(on_title_changed), nullptr);
  const std::string allow = origin + "/*";
  const gchar* allow_list[] = {allow.c_str(), nullptr};
  WebKitUserScript* script =
      webkit_user_script_new_for_world(kWatcher, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                       WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kBridgeWorld, allow_list, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
}

void follow_page_titles(WebKitWebView* view) {
  followers().push_back(view);
  g_object_weak_ref(G_OBJECT(view), on_view_gone, nullptr);
  g_signal_connect(view, "query-tooltip", G_CALLBACK(on_query_tooltip), nullptr);
  g_signal_connect(view, "motion-notify-event", G_CALLBACK(on_pointer), nullptr);
  g_signal_connect(view, "leave-notify-event", G_CALLBACK(on_pointer), nullptr);
}

}  // namespace shell
