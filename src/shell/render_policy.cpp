#include "shell/render_policy.h"

#include <optional>
#include <string>
#include <system_error>

namespace shell {

bool gpu_render_node_present(const std::filesystem::path& dri) {
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dri, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().starts_with("renderD")) return true;
  }
  return false;
}

std::optional<std::string> child_malloc_tunables(const char* current) {
  if (current != nullptr && *current != '\0') return std::nullopt;
  return std::string("glibc.malloc.mmap_threshold=131072:glibc.malloc.trim_threshold=131072");
}

std::string child_decoder_ranks(const char* current) {
  std::string ranks = "mpg123audiodec:SECONDARY";
  if (current != nullptr && *current != '\0') ranks.append(",").append(current);
  return ranks;
}

}  // namespace shell
