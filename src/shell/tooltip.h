// The web view's tooltip (the page's `title` attributes, which WebKit shows as GTK tooltips) kept
// true to the element under the pointer. WebKit refreshes it only when the pointer moves, so a
// titled element that goes away or changes its title under a still pointer (a dialog that closes
// by itself or from a script, a delete button that disarms) would leave its old tooltip on screen.
// A watcher in the bridge's script world reports when the page changes the title under the
// pointer; the view then shows no tooltip until the pointer moves again, when WebKit's own answer,
// fresh from that move, holds once more. GTK main thread only.
#pragma once

#include <webkit2/webkit2.h>

#include <string>

namespace shell {

// The watcher script (in kBridgeWorld, top frame of `origin`) and its message handler, once per
// content manager.
void watch_page_titles(WebKitUserContentManager* content, const std::string& origin);
// Makes `view` follow the watcher's reports (the view must use a watched content manager).
void follow_page_titles(WebKitWebView* view);

}  // namespace shell
