#include "shell/page_source.h"

#ifndef KELVANE_DEV_SERVER
#define KELVANE_DEV_SERVER 0
#endif

namespace shell {

std::string PageSource::url_of(std::string_view entry) const {
  std::string url(origin);
  url += '/';
  url += entry;
  return url;
}

PageSource page_source(bool dev_server) {
  if (dev_server) return PageSource{kDevServerOrigin, true};
  return PageSource{kPageOrigin, false};
}

bool dev_server_build() { return KELVANE_DEV_SERVER != 0; }

}  // namespace shell
