// The application context: the configuration fixed at build time (identity, the one window, URL
// schemes, updater settings, the framework commands granted to the page), the default window icon
// and the page's compressed assets, all packed into the executable by tools/pack_context.cpp from
// config/ and the page's build output.
//
// The context is built once, before any window exists, on a thread of its own with an 8 MiB stack;
// afterwards it is immutable and may be read from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "shell/assets.h"

namespace shell {

struct WindowConfig {
  std::string label;
  std::string entry;  // asset path of the page, without the leading slash
  std::string title;
  int width = 0, height = 0, min_width = 0, min_height = 0;
  bool resizable = true, maximizable = true, minimizable = true, closable = true;
  bool decorations = true, visible = true, focus = true, drag_drop = true;
  // Title-bar style and window-button position only a macOS window can draw. Kept so the
  // configuration stays whole; this shell draws a plain decorated window.
  std::string macos_title_bar;
  bool macos_hidden_title = false;
  int macos_buttons_x = 0, macos_buttons_y = 0;
};

struct UpdaterConfig {
  std::string endpoint_path;  // with {{target}}, {{arch}}, {{current_version}}
  // Empty until the update signing key is configured; once set, a minisign public key file
  // (comment line, then the key line) in standard Base64, 152 characters.
  std::string public_key;
};

// A named group of framework commands granted together ("windows, actions": minimise, close, ...).
struct PermissionGroup {
  std::string name;
  std::vector<std::string> commands;
};

struct AppConfig {
  std::string product_name, version, identifier, description;
  std::vector<WindowConfig> windows;
  std::vector<std::string> url_schemes;
  UpdaterConfig updater;
  // Window label → framework command ids ("plugin:window|minimize") granted to the program's own
  // page in that window, in their configured groups and as one set. The program's own commands are
  // not listed: they are not gated here.
  std::map<std::string, std::vector<PermissionGroup>, std::less<>> permission_groups;
  std::map<std::string, std::set<std::string>, std::less<>> permissions;

  const WindowConfig* window(std::string_view label) const;
  bool granted(std::string_view window_label, std::string_view command) const;
};

inline constexpr int kIconSide = 32;
using IconRgba = std::array<std::uint8_t, kIconSide * kIconSide * 4>;

struct Context {
  AppConfig config;
  std::optional<IconRgba> default_icon;
  AssetTable assets;
};

// What the packer puts into the executable.
struct ContextData {
  std::span<const unsigned char> blob;
  std::size_t config_offset, config_size;
  std::size_t icon_offset, icon_size;
  std::span<const PackedAsset> assets;
  std::string_view packed_from;  // the page folder the assets came from (for tests)
};

// The packed data of this build (generated source).
const ContextData& generated_context_data();

// Reads and validates the packed data. Fails on a configuration that does not parse or lacks a
// field, a window without positive sizes or with a minimum above its size, no window "main", a
// permission that is not a framework command id or is granted twice to one window, an updater
// public key that is set but malformed (see check_update_public_key), an icon that is not 32 x 32
// RGBA, asset ranges outside the blob, duplicate asset paths or a window entry that is not among
// the assets.
std::expected<Context, std::string> build_context(const ContextData& data);

// The product version packed into this build ("0.0.0" when the packed configuration has none).
// Read once; any thread.
const std::string& generated_version();

// Checks a configured updater public key: 152 characters of standard Base64 encoding a minisign
// public-key file of two lines (a trailing line break allowed) — an "untrusted comment:" line
// naming the key id in 16 hexadecimal digits, then the Base64 of 42 bytes: the algorithm tag "Ed"
// (Ed25519), the 8-byte key id and the 32-byte public key. The error says what is wrong.
std::expected<void, std::string> check_update_public_key(std::string_view key);

// Runs `build` on a new thread with an 8 MiB stack and waits for it. When the thread cannot be
// created the process stops with the fatal error "unable to create thread with 8MiB stack"; when
// `build` fails, one line goes to standard error and the process exits with status 101.
Context build_context_on_deep_stack(const std::function<std::expected<Context, std::string>()>& build);

inline constexpr std::size_t kContextStackBytes = 8 * 1024 * 1024;
inline constexpr int kFatalExitStatus = 101;

// Ends the process at once with status 101 after writing "kelvane: {message}" to standard error.
// Used for the start-up failures that leave the program unable to run.
[[noreturn]] void fatal(std::string_view message);

}  // namespace shell
