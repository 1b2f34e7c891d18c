// How the page is drawn, how the web engine's processes hold their memory, and which of the
// engine's variables never reach it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace shell {

// Whether `dri` (normally /dev/dri) holds a GPU render node. Without one Mesa can only rasterise in
// software: compositing the page's layers with GL then buys no speed, while its buffers and the
// rasteriser's shader compiler cost the page's process a few hundred MiB.
bool gpu_render_node_present(const std::filesystem::path& dri = "/dev/dri");

// The C library's allocator settings for the processes this one starts (the web engine's web and
// network processes among them), as the value of GLIBC_TUNABLES, or nothing when `current` (the
// variable as the user set it, or null) already says what they want. With its defaults the
// allocator raises the size from which a block gets pages of its own each time such a block is
// freed, and then keeps freed memory up to twice that size: after the media player's buffers
// (a video's frames, a sound's decoded data) the web process kept them for the rest of the run.
// With both sizes fixed, large blocks go back to the system when freed, and the heap's free top
// beyond 128 KiB too. A process reads the variable once as it starts, so it only matters before
// the web engine starts its processes.
std::optional<std::string> child_malloc_tunables(const char* current);

// The media framework's decoder ranks for the processes this one starts, as the value of
// GST_PLUGIN_FEATURE_RANK: ours, then `current` (the variable as the user set it, or null), whose
// entries the framework applies last, so theirs win. Focus sounds are MP3. The framework's own MP3
// decoder and the general-purpose one built on libav rank alike, and the tie goes to the latter by
// its name; loading it maps libav and some eighty codec libraries behind it, about 15 MiB of the
// web process for the rest of the run, for one sound. Ours ranks the MP3 decoder above it; libav
// still decodes what nothing else can.
std::string child_decoder_ranks(const char* current);

// Whether `name` is one of the web engine's inspector or debugging variables: its remote
// inspector's servers (which list the page as a target that any local user can attach to and run
// script in, developer extras or not), code it loads into its web process, its debug log switch,
// and the script engine's options (JSC_*, among them switches that give page scripts debugging
// powers). None of them may come from outside: the page holds the user's session.
bool is_web_engine_debug_variable(std::string_view name);
// Removes every such variable from this process's environment and keeps the names removed for
// `cleared_web_engine_debug_variables` (the log is not open yet). Call while this is the only
// thread, before the web engine starts.
void clear_web_engine_debug_variables();
const std::vector<std::string>& cleared_web_engine_debug_variables();

}  // namespace shell
