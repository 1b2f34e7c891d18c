#include "shell/page_source.h"

#include <fmt/format.h>

#include "shell/bridge.h"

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

bool is_page_document(std::string_view url, const PageSource& page, std::string_view entry) {
  const std::string document = page.url_of(entry);
  if (!url.starts_with(document)) return false;
  const std::string_view rest = url.substr(document.size());
  return rest.empty() || rest.front() == '?' || rest.front() == '#';
}

ResponseVerdict judge_response(const ResponseFacts& facts, const PageSource& page, std::string_view entry) {
  // Whatever frame asked: the web engine would otherwise save it on its own, unasked.
  if (facts.attachment || !facts.shown_inline) return ResponseVerdict::refuse_download;
  if (facts.main_frame) {
    return is_page_document(facts.url, page, entry) ? ResponseVerdict::show : ResponseVerdict::refuse_navigation;
  }
  return is_page_url(facts.url, page.origin) ? ResponseVerdict::refuse_framing : ResponseVerdict::show;
}

namespace {

// A host the page reaches over https as a source, or nothing when the setting is empty.
std::string https_origin(std::string_view host) { return host.empty() ? std::string() : fmt::format(" https://{}", host); }

}  // namespace

std::string page_content_policy(const PageSource& page, const PageHosts& hosts) {
  // 'self' and the origin spelt out: the page's scheme is one of ours, and engines have differed
  // on whether 'self' covers a scheme they do not know.
  const std::string self = fmt::format("'self' {}", page.origin);
  std::string web = https_origin(hosts.web_domain);
  if (!hosts.test_frames.empty()) web += fmt::format(" {}", hosts.test_frames);
  return fmt::format(
      "default-src 'none'; script-src {0}; style-src {0}; font-src {0} data:; img-src {0} data: blob:{1}; "
      "media-src {0} data: blob:{2}; connect-src {0}{3}; frame-src{4}; object-src 'none'; base-uri 'none'; "
      "form-action 'none'; frame-ancestors 'none'",
      self, https_origin(hosts.favicon_host), https_origin(hosts.sound_host), web, web.empty() ? " 'none'" : web);
}

}  // namespace shell
