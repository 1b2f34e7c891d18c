// A control socket through which end-to-end tests drive the real program: run script in the page,
// read and change the window's state, raise close and exit requests, list open dialogs. It exists
// only in builds made with KELVANE_TEST_HOOKS and listens only when the program is started with
// `--test-control=<socket path>`; a build without the hooks ignores that argument.
//
// Protocol: one JSON object per line, {"op": name, ...}; one JSON line back per request,
// {"ok": true, "value": ...} or {"ok": false, "error": text}. Operations run on the main thread.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "shell/app.h"

namespace shell::test_control {

// Completes one request; call exactly once, from the main thread.
using Reply = std::function<void(std::expected<Json, std::string>)>;
using Op = std::function<void(const Json& request, Reply reply)>;

// True when the hooks are compiled into this build.
bool compiled_in();
// The socket path given on the command line, when the hooks are compiled in.
std::optional<std::filesystem::path> requested_socket(const std::vector<std::string>& args);
// An origin the page may frame besides its own hosts (`--test-frame-source=<origin>`), when the
// hooks are compiled in and the control socket is asked for: how tests put a page of another
// origin beside the program's page, which its policy would otherwise keep out.
std::optional<std::string> requested_frame_source(const std::vector<std::string>& args);
// Registers an operation; call before `start`.
void add_op(std::string name, Op op);
// Listens on `socket_path` (created 0600; the peer must be the same user). Requests are posted to
// the main thread through `post`.
Status start(const std::filesystem::path& socket_path, std::function<Status(std::function<void()>)> post);

}  // namespace shell::test_control
