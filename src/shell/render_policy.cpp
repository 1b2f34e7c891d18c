#include "shell/render_policy.h"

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

}  // namespace shell
