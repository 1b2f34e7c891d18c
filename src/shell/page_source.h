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

}  // namespace shell
