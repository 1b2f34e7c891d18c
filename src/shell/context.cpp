/*
 * Turns a packed blob of configuration JSON, icon and page assets into a checked Context, stopping
 * at the first inconsistency with a message. build_context cuts ranges out of the blob, has
 * parse_config check the JSON, and then checks the parts against each other, such as each window's
 * entry against the assets. Errors travel upwards as std::expected values.
 * build_context_on_deep_stack runs such a build on a thread with a chosen stack size and ends the
 * process if it fails, while generated_version parses the configuration separately to get the
 * version.
 */
#include "shell/context.h"

#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "lib/base64.h"
#include "platform/json.h"

namespace shell {

namespace {

using json::Value;

// The range is checked on the 64-bit value before narrowing, so the cast loses nothing: 1 and
// 100000 pass, 0 and 100001 are refused.
std::expected<int, std::string> positive_int(const Value& obj, std::string_view key) {
  auto v = json::field::get_i64(obj, key);
  if (!v) return std::unexpected(v.error());
  if (*v <= 0 || *v > 100000) return std::unexpected(fmt::format("{} must be a positive size", key));
  return static_cast<int>(*v);
}

// The fallback applies only when the read succeeds without a value; a read error is passed on
// instead of being hidden by the default.
std::expected<bool, std::string> flag(const Value& obj, std::string_view key, bool fallback) {
  auto v = json::field::optional_bool(obj, key);
  if (!v) return std::unexpected(v.error());
  return v->value_or(fallback);
}

// One entry that is not a string rejects the whole list. Order and duplicates are kept.
std::expected<std::vector<std::string>, std::string> string_list(const Value& obj, std::string_view key) {
  auto arr = json::field::get_array(obj, key);
  if (!arr) return std::unexpected(arr.error());
  std::vector<std::string> out;
  for (const Value& v : **arr) {
    if (!v.is_string()) return std::unexpected(fmt::format("{} must hold only strings", key));
    out.push_back(v.get<std::string>());
  }
  return out;
}

// "plugin:<name>|<command>", both parts non-empty.
bool is_framework_command_id(std::string_view id) {
  constexpr std::string_view prefix = "plugin:";
  if (!id.starts_with(prefix)) return false;
  const std::string_view rest = id.substr(prefix.size());
  const std::size_t bar = rest.find('|');
  // For "plugin:app|version" the rest is "app|version" and bar is 3, which passes. "plugin:|x"
  // fails on bar 0, "plugin:app|" on the empty command, and "plugin:a|b|c" on the second bar.
  return bar != std::string_view::npos && bar > 0 && bar + 1 < rest.size() && rest.find('|', bar + 1) == std::string_view::npos;
}

// Evaluates the expression once, returns its error from the enclosing function, or moves the value
// into a new variable. It expands to several statements and declares two names, so it needs a
// braced scope and a name not yet used there.
#define KV_TRY(var, expr)                                   \
  auto var##_r = (expr);                                     \
  if (!var##_r) return std::unexpected(var##_r.error());     \
  auto var = std::move(*var##_r)

std::expected<WindowConfig, std::string> parse_window(const Value& w) {
  if (!w.is_object()) return std::unexpected("a window must be an object");
  WindowConfig c;
  KV_TRY(label, json::field::get_string(w, "label"));
  KV_TRY(entry, json::field::get_string(w, "entry"));
  KV_TRY(title, json::field::get_string(w, "title"));
  KV_TRY(width, positive_int(w, "width"));
  KV_TRY(height, positive_int(w, "height"));
  KV_TRY(min_width, positive_int(w, "minWidth"));
  KV_TRY(min_height, positive_int(w, "minHeight"));
  c.label = label;
  c.entry = entry;
  c.title = title;
  c.width = width;
  c.height = height;
  c.min_width = min_width;
  c.min_height = min_height;
  // Equal sizes are allowed: with a width of 800, a minimum of 800 passes and 801 is refused.
  if (c.min_width > c.width || c.min_height > c.height) {
    return std::unexpected(fmt::format("window {}: minimum size larger than its size", c.label));
  }
  // Pairs a JSON key with the member it sets, so the eight booleans share one loop. The pointers
  // refer to the local c and are not kept beyond it.
  struct Flag {
    const char* key;
    bool* out;
  };
  for (const Flag& f : {Flag{"resizable", &c.resizable}, Flag{"maximizable", &c.maximizable},
                        Flag{"minimizable", &c.minimizable}, Flag{"closable", &c.closable},
                        Flag{"decorations", &c.decorations}, Flag{"visible", &c.visible}, Flag{"focus", &c.focus},
                        Flag{"dragDrop", &c.drag_drop}}) {
    // The member's current value is the fallback, so a key left out keeps the default that
    // WindowConfig gives it.
    KV_TRY(value, flag(w, f.key, *f.out));
    *f.out = value;
  }
  if (auto it = w.find("macos"); it != w.end()) {
    const Value& m = *it;
    if (!m.is_object()) return std::unexpected("macos must be an object");
    KV_TRY(bar, json::field::optional_string(m, "titleBar"));
    KV_TRY(hidden, json::field::optional_bool(m, "hiddenTitle"));
    c.macos_title_bar = bar.value_or("");
    c.macos_hidden_title = hidden.value_or(false);
    // The button position may be left out as a whole, but once windowButtons is present a failed
    // read of either coordinate rejects the window.
    if (auto b = m.find("windowButtons"); b != m.end()) {
      KV_TRY(x, json::field::get_i64(*b, "x"));
      KV_TRY(y, json::field::get_i64(*b, "y"));
      c.macos_buttons_x = static_cast<int>(x);
      c.macos_buttons_y = static_cast<int>(y);
    }
  }
  return c;
}

std::expected<AppConfig, std::string> parse_config(std::string_view text) {
  auto doc = json::parse_strict(text);
  if (!doc) return std::unexpected("configuration: " + doc.error());
  const Value& root = *doc;
  if (!root.is_object()) return std::unexpected("configuration: not an object");
  AppConfig c;

  KV_TRY(product, json::field::get_object(root, "product"));
  KV_TRY(name, json::field::get_string(*product, "name"));
  KV_TRY(version, json::field::get_string(*product, "version"));
  KV_TRY(identifier, json::field::get_string(*product, "identifier"));
  KV_TRY(description, json::field::get_string(*product, "description"));
  c.product_name = name;
  c.version = version;
  c.identifier = identifier;
  c.description = description;
  if (c.product_name.empty() || c.version.empty() || c.identifier.empty()) {
    return std::unexpected("configuration: product name, version and identifier must not be empty");
  }

  // Windows are read before permissions because the permission labels are checked against this
  // list.
  KV_TRY(windows, json::field::get_array(root, "windows"));
  for (const Value& w : *windows) {
    KV_TRY(window, parse_window(w));
    // The lookup runs before the push, as the window would otherwise find itself and count as a
    // duplicate.
    if (c.window(window.label)) return std::unexpected("configuration: duplicate window " + window.label);
    c.windows.push_back(std::move(window));
  }
  if (!c.window("main")) return std::unexpected("configuration: no window \"main\"");

  KV_TRY(schemes, string_list(root, "urlSchemes"));
  c.url_schemes = std::move(schemes);
  for (const std::string& s : c.url_schemes) {
    if (s == kPageScheme) return std::unexpected("configuration: the page's own scheme cannot be a URL scheme");
  }

  KV_TRY(updater, json::field::get_object(root, "updater"));
  KV_TRY(endpoint, json::field::get_string(*updater, "endpointPath"));
  KV_TRY(pubkey, json::field::get_string(*updater, "publicKey"));
  c.updater = UpdaterConfig{endpoint, pubkey};
  // Empty until the update signing key exists; once set it must be usable.
  if (!c.updater.public_key.empty()) {
    // Handled without KV_TRY so that the message can name the setting; the checker's errors are
    // worded to continue that sentence.
    if (auto key = check_update_public_key(c.updater.public_key); !key) {
      return std::unexpected("configuration: the updater's public key " + key.error());
    }
  }

  KV_TRY(perms, json::field::get_object(root, "permissions"));
  for (const auto& [label, groups] : perms->items()) {
    if (!c.window(label)) return std::unexpected("configuration: permissions for unknown window " + label);
    if (!groups.is_array()) return std::unexpected("configuration: permissions of " + label + " must be a list of groups");
    // Indexing creates both entries, so a window with an empty group list still appears in the two
    // maps. One holds the flat set that granted() searches, the other keeps the grouping.
    auto& granted = c.permissions[label];
    auto& listed = c.permission_groups[label];
    for (const Value& g : groups) {
      if (!g.is_object()) return std::unexpected("configuration: a permission group must be an object");
      KV_TRY(group, json::field::get_string(g, "group"));
      KV_TRY(ids, json::field::get_string_array(g, "commands"));
      if (group.empty()) return std::unexpected("configuration: a permission group needs a name");
      // Group names must be unique within one window only; two windows may use the same name.
      for (const PermissionGroup& seen : listed) {
        if (seen.name == group) return std::unexpected("configuration: duplicate permission group " + group);
      }
      for (const std::string& id : ids) {
        if (!is_framework_command_id(id)) {
          return std::unexpected("configuration: permission " + id + " is not a framework command id");
        }
        // The set spans all groups of the window, so a command listed in two of its groups is
        // refused, while another window may list it again.
        if (!granted.insert(id).second) return std::unexpected("configuration: duplicate permission " + id);
      }
      // The ids are moved only now, after the loop above has finished reading them.
      listed.push_back(PermissionGroup{group, std::move(ids)});
    }
  }
  return c;
}

#undef KV_TRY

}  // namespace

// Unwraps two layers of Base64: the outer text holds a comment line and a key line, and the key
// line holds a two-byte tag, an eight-byte key id and the remaining 32 key bytes. Errors are
// phrases without a subject, such as "must hold exactly two lines", for the caller to put the
// subject in front.
std::expected<void, std::string> check_update_public_key(std::string_view key) {
  constexpr std::size_t kKeyChars = 152;
  constexpr std::string_view kCommentPrefix = "untrusted comment:";
  if (key.size() != kKeyChars) {
    return std::unexpected(fmt::format("must be {} characters, not {}", kKeyChars, key.size()));
  }
  auto file = base64::decode(key);
  if (!file) return std::unexpected("is not Base64: " + file.error());
  std::string_view text = *file;
  // One final newline is dropped before counting, so the text passes with or without it; a second
  // one would count as an extra line.
  if (text.ends_with('\n')) text.remove_suffix(1);
  const std::size_t newline = text.find('\n');
  if (newline == std::string_view::npos || text.find('\n', newline + 1) != std::string_view::npos) {
    return std::unexpected("must hold exactly two lines");
  }
  const std::string_view comment = text.substr(0, newline);
  const std::string_view key_line = text.substr(newline + 1);
  if (!comment.starts_with(kCommentPrefix)) return std::unexpected("must start with an untrusted comment line");
  auto raw = base64::decode(key_line);
  if (!raw) return std::unexpected("key line is not Base64: " + raw.error());
  if (raw->size() != 42) return std::unexpected(fmt::format("key line must hold 42 bytes, not {}", raw->size()));
  // The size check above has to come first: it guarantees that the tag and the id bytes at 2 to 9
  // exist.
  if (raw->compare(0, 2, "Ed") != 0) return std::unexpected("is not an Ed25519 key");
  // The comment names the key id as one 64-bit number; signing tools write its bytes from the
  // last to the first. Either reading is accepted: the comment is informative only.
  std::string id_le, id_be;
  // For id bytes 01 02 03 04 05 06 07 08, id_be becomes "0102030405060708" and id_le
  // "0807060504030201".
  for (std::size_t i = 0; i < 8; ++i) {
    id_be += fmt::format("{:02X}", static_cast<unsigned char>((*raw)[2 + i]));
    id_le += fmt::format("{:02X}", static_cast<unsigned char>((*raw)[2 + 7 - i]));
  }
  // Some signing tools write the number without its leading zeros.
  auto unpadded = [](const std::string& id) {
    // "00AB000000000001" is searched for as "AB000000000001", which also matches a comment with
    // the padded form. An id of zeros becomes "0", since an empty string would be found in every
    // comment.
    const auto first = id.find_first_not_of('0');
    return first == std::string::npos ? std::string("0") : id.substr(first);
  };
  std::string upper(comment);
  // The ids are formatted in upper-case hex, so the comment is raised to match. Only ASCII letters
  // change, whatever the locale.
  for (char& ch : upper) ch = (ch >= 'a' && ch <= 'z') ? static_cast<char>(ch - 'a' + 'A') : ch;
  if (upper.find(unpadded(id_le)) == std::string::npos && upper.find(unpadded(id_be)) == std::string::npos) {
    return std::unexpected("comment does not name the key id");
  }
  return {};
}

// Returns null for an unknown label, which parse_config uses as its duplicate test. The pointer
// refers into the windows vector, so adding a window can invalidate it.
const WindowConfig* AppConfig::window(std::string_view label) const {
  for (const WindowConfig& w : windows) {
    if (w.label == label) return &w;
  }
  return nullptr;
}

// Denies by default: a window without an entry and a command not listed both give false. The
// command must match exactly.
bool AppConfig::granted(std::string_view window_label, std::string_view command) const {
  auto it = permissions.find(window_label);
  return it != permissions.end() && it->second.contains(std::string(command));
}

std::expected<Context, std::string> build_context(const ContextData& data) {
  auto slice = [&data](std::size_t offset, std::size_t size) -> std::optional<std::span<const unsigned char>> {
    // Comparing with the space left avoids a sum that could wrap, and testing the offset first
    // keeps the subtraction from going below zero. In a blob of 100 bytes, offset 90 with size 10
    // passes and size 11 does not.
    if (offset > data.blob.size() || size > data.blob.size() - offset) return std::nullopt;
    return data.blob.subspan(offset, size);
  };
  auto config_bytes = slice(data.config_offset, data.config_size);
  if (!config_bytes) return std::unexpected("configuration lies outside the packed data");
  auto config = parse_config(
      std::string_view(reinterpret_cast<const char*>(config_bytes->data()), config_bytes->size()));
  if (!config) return std::unexpected(config.error());

  Context ctx{std::move(*config), std::nullopt, {}};
  // Size zero means that no icon was packed, and default_icon stays empty. Otherwise the size must
  // be exact, 32 x 32 x 4 = 4096 bytes, so the copy fills the array.
  if (data.icon_size != 0) {
    auto icon = slice(data.icon_offset, data.icon_size);
    if (!icon || icon->size() != IconRgba{}.size()) return std::unexpected("the window icon is not 32 x 32 RGBA");
    IconRgba rgba;
    std::memcpy(rgba.data(), icon->data(), rgba.size());
    ctx.default_icon = rgba;
  }

  std::vector<AssetView> views;
  for (const PackedAsset& a : data.assets) {
    auto bytes = slice(a.offset, a.size);
    if (!bytes) return std::unexpected(fmt::format("asset {} lies outside the packed data", a.path));
    if (!a.path.starts_with('/')) return std::unexpected(fmt::format("asset path {} must start with /", a.path));
    views.push_back(AssetView{a.path, *bytes, a.raw_size});
  }
  ctx.assets = AssetTable(std::move(views));
  const auto& all = ctx.assets.all();
  // Comparing neighbours finds duplicates only if the table keeps equal paths next to each other,
  // so this check depends on its order. Starting at 1 skips tables with fewer than two assets.
  for (std::size_t i = 1; i < all.size(); ++i) {
    if (all[i].path == all[i - 1].path) return std::unexpected(fmt::format("duplicate asset {}", all[i].path));
  }
  for (const WindowConfig& w : ctx.config.windows) {
    // Entries are written without the leading slash that asset paths must have, so "index.html" is
    // looked up as "/index.html".
    if (!ctx.assets.find("/" + w.entry)) {
      return std::unexpected(fmt::format("window {} shows {}, which is not among the page's files", w.label, w.entry));
    }
  }
  return ctx;
}

// Does not return. _exit skips destructors, exit handlers and stdio flushing, so nothing tears
// down state that other threads still use.
void fatal(std::string_view message) {
  const std::string line = fmt::format("kelvane: {}\n", message);
  // write(2) rather than stdio: this may run while other threads still print.
  [[maybe_unused]] auto n = ::write(STDERR_FILENO, line.data(), line.size());
  ::_exit(kFatalExitStatus);
}

namespace {

// Shared between the starting thread and the worker. It borrows the build function, and result
// stays empty until the worker stores an outcome.
struct DeepStackJob {
  const std::function<std::expected<Context, std::string>()>* build;
  std::optional<std::expected<Context, std::string>> result;
};

// An exception leaving a thread's entry function would terminate the process without the message,
// so standard exceptions become an error result.
void* deep_stack_main(void* arg) {
  auto* job = static_cast<DeepStackJob*>(arg);
  try {
    job->result = (*job->build)();
  } catch (const std::exception& e) {
    job->result = std::unexpected(std::string(e.what()));
  }
  return nullptr;
}

}  // namespace

// Parsed on the first call and kept, so the reference stays valid until the process ends. The
// whole configuration is checked, so an error in any section gives "0.0.0", not just a bad
// version.
const std::string& generated_version() {
  static const std::string version = [] {
    const ContextData& data = generated_context_data();
    if (data.config_offset + data.config_size > data.blob.size()) return std::string("0.0.0");
    const std::string_view text(reinterpret_cast<const char*>(data.blob.data()) + data.config_offset, data.config_size);
    auto config = parse_config(text);
    return config ? config->version : std::string("0.0.0");
  }();
  return version;
}

Context build_context_on_deep_stack(const std::function<std::expected<Context, std::string>()>& build) {
  DeepStackJob job{&build, std::nullopt};
  pthread_attr_t attr;
  pthread_t thread;
  // The order matters: the attributes must be initialised before the stack size is set, and both
  // must be done before the thread starts. As fatal does not return, the join below always has a
  // thread to wait for.
  if (pthread_attr_init(&attr) != 0 || pthread_attr_setstacksize(&attr, kContextStackBytes) != 0 ||
      pthread_create(&thread, &attr, deep_stack_main, &job) != 0) {
    fatal("unable to create thread with 8MiB stack");
  }
  pthread_attr_destroy(&attr);
  // The job lives on this stack frame, so the worker must finish before the frame ends; the join
  // also makes its result visible here.
  pthread_join(thread, nullptr);
  if (!job.result || !*job.result) {
    const std::string why = job.result ? job.result->error() : "no result";
    const std::string line = fmt::format("kelvane: the generated context failed during creation: {}\n", why);
    [[maybe_unused]] auto n = ::write(STDERR_FILENO, line.data(), line.size());
    ::_exit(kFatalExitStatus);
  }
  // The first dereference opens the optional, the second the expected; the test above has ruled
  // out both empty cases.
  return std::move(**job.result);
}

}  // namespace shell
