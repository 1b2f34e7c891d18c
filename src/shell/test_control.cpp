/*
 * Answers requests from a Unix socket by running named operations through the caller's post
 * function. start binds the socket and runs an accepting thread, which gives each connection of
 * the same user a thread in serve_connection. That thread looks up the operation in the table
 * filled by add_op, posts it and blocks on a future until the Reply is called, so requests on one
 * connection are answered in order. Without KELVANE_TEST_HOOKS the same functions are stubs that
 * find, store and start nothing.
 */
#include "shell/test_control.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace shell::test_control {

#if KELVANE_TEST_HOOKS

namespace {

// Guards the table of ops(), which connection threads read while add_op may write.
std::mutex g_mutex;
// Built on first use, so registering doesn't depend on the order in which static objects are set
// up.
std::map<std::string, Op>& ops() {
  static std::map<std::string, Op> table;
  return table;
}

bool send_line(int fd, const std::string& line) {
  std::string_view rest = line;
  while (!rest.empty()) {
    const ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Indent -1 keeps the answer on one line, as the protocol needs; text that isn't valid UTF-8 gets
// replacement characters, where the default would throw.
std::string answer_line(const std::expected<Json, std::string>& result) {
  Json doc = result ? Json{{"ok", true}, {"value", *result}} : Json{{"ok", false}, {"error", result.error()}};
  return doc.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
}

// Owns `fd` and closes it on both ways out: the peer is done or fails, or an answer can't be sent.
void serve_connection(int fd, std::function<Status(std::function<void()>)> post) {
  std::string buffer;
  char chunk[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    buffer.append(chunk, static_cast<std::size_t>(n));
    // One read may bring several requests or part of one. After {"op":"a"}, a newline and {"o, the
    // first is answered and {"o waits in the buffer for the next read.
    for (auto nl = buffer.find('\n'); nl != std::string::npos; nl = buffer.find('\n')) {
      const std::string line = buffer.substr(0, nl);
      buffer.erase(0, nl + 1);
      auto request = json::parse_strict(line);
      // Stands as the answer unless the line is an object with a text "op".
      std::expected<Json, std::string> result = std::unexpected(std::string("bad request"));
      if (request && request->is_object() && request->contains("op") && (*request)["op"].is_string()) {
        // Copied out under the lock, so the lock is free again while the operation runs, which may
        // take long.
        Op op;
        {
          std::lock_guard lock(g_mutex);
          auto it = ops().find((*request)["op"].get<std::string>());
          if (it != ops().end()) op = it->second;
        }
        if (!op) {
          result = std::unexpected("unknown op");
        } else {
          // Shared with the Reply, because an operation may answer after this thread has stopped
          // waiting; the promise must still exist then.
          auto promise = std::make_shared<std::promise<std::expected<Json, std::string>>>();
          auto future = promise->get_future();
          // Setting a promise twice throws, so only the first reply counts. If an operation
          // replies and then throws, the error reply from the catch below is dropped.
          auto done = std::make_shared<std::once_flag>();
          Reply reply = [promise, done](std::expected<Json, std::string> r) {
            std::call_once(*done, [&] { promise->set_value(std::move(r)); });
          };
          // A request of the wrong shape is answered as an error; it never ends the program.
          auto posted = post([op, req = *request, reply] {
            try {
              op(req, reply);
            } catch (const std::exception& e) {
              reply(std::unexpected(std::string("bad request: ") + e.what()));
            }
          });
          if (!posted) {
            result = std::unexpected(posted.error());
          } else if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
            result = std::unexpected("timed out");
          } else {
            result = future.get();
          }
        }
      }
      if (!send_line(fd, answer_line(result))) {
        ::close(fd);
        return;
      }
    }
  }
  ::close(fd);
}

}  // namespace

bool compiled_in() { return true; }

// The first argument with a path after the flag wins; a bare "--test-control=" is passed over.
std::optional<std::filesystem::path> requested_socket(const std::vector<std::string>& args) {
  constexpr std::string_view kFlag = "--test-control=";
  for (const std::string& a : args) {
    if (a.starts_with(kFlag) && a.size() > kFlag.size()) return std::filesystem::path(a.substr(kFlag.size()));
  }
  return std::nullopt;
}

std::optional<std::string> requested_frame_source(const std::vector<std::string>& args) {
  constexpr std::string_view kFlag = "--test-frame-source=";
  if (!requested_socket(args)) return std::nullopt;
  for (const std::string& a : args) {
    // substr throws when it starts past the end, so the start is capped: for "-x" it is 2 rather
    // than 20, and the empty rest is then refused.
    const std::string_view origin = std::string_view(a).substr(std::min(a.size(), kFlag.size()));
    // An origin and nothing else: it goes into the policy as one source.
    if (a.starts_with(kFlag) && origin.starts_with("http://127.0.0.1:") &&
        origin.find_first_of(" ;,'\"") == std::string_view::npos) {
      return std::string(origin);
    }
  }
  return std::nullopt;
}

// A name registered again replaces the earlier operation.
void add_op(std::string name, Op op) {
  std::lock_guard lock(g_mutex);
  ops()[std::move(name)] = std::move(op);
}

Status start(const std::filesystem::path& socket_path, std::function<Status(std::function<void()>)> post) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string path = socket_path.string();
  // An equal size is refused too, since the closing zero needs a byte: with Linux's 108 bytes the
  // longest path is 107.
  if (path.size() >= sizeof addr.sun_path) return std::unexpected("test control socket path too long");
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(std::string("socket: ") + std::strerror(errno));
  ::unlink(path.c_str());
  // bind creates the file under this mask, so group and others get no access from the start. The
  // mask belongs to the whole process and is put back at once.
  const mode_t old = ::umask(0077);
  const int bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::umask(old);
  if (bound != 0 || ::listen(fd, 4) != 0) {
    const std::string why = std::strerror(errno);
    ::close(fd);
    return std::unexpected("test control socket: " + why);
  }
  std::thread([fd, post = std::move(post)] {
    for (;;) {
      const int conn = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) {
        if (errno == EINTR) continue;
        return;
      }
      ucred cred{};
      socklen_t len = sizeof cred;
      if (getsockopt(conn, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != getuid()) {
        ::close(conn);
        continue;
      }
      // A thread of its own, so that a connection waiting on a slow operation doesn't block new
      // ones.
      std::thread(serve_connection, conn, post).detach();
    }
  }).detach();
  return {};
}

#else

bool compiled_in() { return false; }
std::optional<std::filesystem::path> requested_socket(const std::vector<std::string>&) { return std::nullopt; }
std::optional<std::string> requested_frame_source(const std::vector<std::string>&) { return std::nullopt; }
void add_op(std::string, Op) {}
Status start(const std::filesystem::path&, std::function<Status(std::function<void()>)>) {
  return std::unexpected("test hooks are not part of this build");
}

#endif

}  // namespace shell::test_control
