// Where window "main" takes its page from: the embedded assets on the page's own origin, or — in a
// development build configured with KELVANE_DEV_SERVER (off by default, refused for a release
// build) — the page's development server on this machine, so page changes show without a rebuild.
// The bridge answers the one origin the window shows and no other. Pure; any thread.
#pragma once

#include <string>
#include <string_view>

#include "shell/assets.h"

namespace shell {

// The development server of the page (`npm run dev` in web/).
inline constexpr std::string_view kDevServerOrigin = "http://127.0.0.1:5173";

struct PageSource {
  std::string_view origin;  // the only origin the bridge answers
  bool dev_server = false;
  // The address the window loads for the configured entry ("index.html").
  std::string url_of(std::string_view entry) const;
};

PageSource page_source(bool dev_server);

// Whether this build shows the development server (the KELVANE_DEV_SERVER build option).
bool dev_server_build();

// The page source of this build.
inline PageSource build_page_source() { return page_source(dev_server_build()); }

// Whether `url` is the page's document itself (the window's entry on the page's origin, with any
// query or fragment), not another file of the origin: the only thing the main frame may show.
bool is_page_document(std::string_view url, const PageSource& page, std::string_view entry);

// What a response the web view is about to take is, for the decision on it. `attachment`: its
// Content-Disposition asks for a download; `shown_inline`: the web view can show its type.
struct ResponseFacts {
  bool main_frame = false;
  std::string_view url;
  bool attachment = false;
  bool shown_inline = true;
};

enum class ResponseVerdict {
  show,
  refuse_download,    // the program writes no file for the page but the images the user exports
  refuse_navigation,  // the main frame shows the page's document and nothing else
  refuse_framing,     // no frame shows the page's origin: the bridge's window is never framed
};

ResponseVerdict judge_response(const ResponseFacts& facts, const PageSource& page, std::string_view entry);

// The host settings the page loads from, as the page reads them: a host ("kelvane.app",
// "127.0.0.1:8443") is reached over https.
struct PageHosts {
  std::string_view web_domain;    // help and tutorial pages, in a frame
  std::string_view favicon_host;  // site icons
  std::string_view sound_host;    // focus sounds
  std::string_view test_frames;   // a test build's extra frame origin, else empty
};

// The Content-Security-Policy the page's files are served with: its scripts and styles only from
// its own origin, images, media and frames only from where the page takes them, no plug-ins, forms
// or base changes, and never shown inside a frame (`frame-ancestors 'none'`).
std::string page_content_policy(const PageSource& page, const PageHosts& hosts);

}  // namespace shell
