// How the page is drawn: its layers are composited with GL only where the machine has a GPU.
#pragma once

#include <filesystem>

namespace shell {

// Whether `dri` (normally /dev/dri) holds a GPU render node. Without one Mesa can only rasterise in
// software: compositing the page's layers with GL then buys no speed, while its buffers and the
// rasteriser's shader compiler cost the page's process a few hundred MiB.
bool gpu_render_node_present(const std::filesystem::path& dri = "/dev/dri");

}  // namespace shell
