/*
 * Checks for a GPU render node, builds environment values for child processes, and strips
 * debugging variables from this process's own environment; only that last step changes anything,
 * keeping the removed names in a file-wide list.
 */
#include "shell/render_policy.h"

#include <stdlib.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <system_error>

namespace shell {

bool gpu_render_node_present(const std::filesystem::path& dri) {
  std::error_code ec;
  // A missing or unreadable directory sets ec, which ends the loop and answers false instead of
  // throwing.
  for (std::filesystem::directory_iterator it(dri, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().starts_with("renderD")) return true;
  }
  return false;
}

std::optional<std::string> child_malloc_tunables(const char* current) {
  // An empty value counts as unset; any other is left whole, not merged with ours.
  if (current != nullptr && *current != '\0') return std::nullopt;
  return std::string("glibc.malloc.mmap_threshold=131072:glibc.malloc.trim_threshold=131072");
}

std::string child_decoder_ranks(const char* current) {
  std::string ranks = "mpg123audiodec:SECONDARY";
  // A current value of "x:MAX" gives "mpg123audiodec:SECONDARY,x:MAX".
  if (current != nullptr && *current != '\0') ranks.append(",").append(current);
  return ranks;
}

bool is_web_engine_debug_variable(std::string_view name) {
  static constexpr std::string_view kNames[] = {"WEBKIT_INSPECTOR_SERVER", "WEBKIT_INSPECTOR_HTTP_SERVER",
                                                "WEBKIT_INJECTED_BUNDLE_PATH", "WEBKIT_DEBUG"};
  for (std::string_view n : kNames) {
    if (name == n) return true;
  }
  return name.starts_with("JSC_");
}

namespace {
std::vector<std::string> cleared_names;
}  // namespace

void clear_web_engine_debug_variables() {
  std::vector<std::string>& names = cleared_names;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry(*e);
    const std::string_view name = entry.substr(0, entry.find('='));
    if (is_web_engine_debug_variable(name)) names.emplace_back(name);
  }
  // Unset only after the walk, because unsetenv shifts the entries of the array being walked.
  for (const std::string& n : names) ::unsetenv(n.c_str());
}

const std::vector<std::string>& cleared_web_engine_debug_variables() { return cleared_names; }

}  // namespace shell
