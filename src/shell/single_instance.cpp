/*
 * Uses a file lock to decide which process is the first instance, and a Unix socket to pass a
 * later start's arguments to it. claim tries the lock in a loop: the holder binds the socket,
 * while the others connect, send one JSON line and wait for "ok". Nobody is answered until
 * Primary::listen starts the accepting thread; connections made earlier wait in the socket's
 * backlog. The socket file may be replaced only while the lock is held, so the lock has to come
 * first.
 */
#include "shell/single_instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "platform/json.h"

namespace shell::single_instance {

namespace {

// Checked before each read, so a line may pass it by one buffer: at 65536 bytes read_line still
// takes up to 4096 more.
constexpr std::size_t kMaxMessage = 64 * 1024;

std::string errno_text(int err) { return std::strerror(err); }

// The private folder of the socket: made 0700 when missing; an existing one must be a folder of
// this user (not a link), and is tightened to 0700. Answers an open descriptor of it.
std::expected<int, std::string> open_private_dir(const fs::path& dir) {
  // EEXIST is no failure here: whatever already has the name is judged below through its
  // descriptor.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return std::unexpected(fmt::format("cannot create {}: {}", dir.string(), errno_text(errno)));
  }
  // O_DIRECTORY and O_NOFOLLOW refuse a plain file or a link. The later checks use this
  // descriptor, so they concern the folder opened here even if the path is renamed meanwhile.
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(fmt::format("cannot open {}: {}", dir.string(), errno_text(errno)));
  struct stat st{};
  if (::fstat(fd, &st) != 0 || st.st_uid != ::getuid()) {
    ::close(fd);
    return std::unexpected(fmt::format("{} does not belong to this user", dir.string()));
  }
  // 077 selects the bits of group and others: a folder of mode 0755 gives 055 and is tightened,
  // one of 0700 gives 0 and is left alone.
  if ((st.st_mode & 077) != 0 && ::fchmod(fd, 0700) != 0) {
    // Taken before close, which may change errno.
    const std::string why = errno_text(errno);
    ::close(fd);
    return std::unexpected(fmt::format("cannot make {} private: {}", dir.string(), why));
  }
  return fd;
}

// The address of the socket file, reached through the folder's descriptor when the full path is
// too long for a socket address.
socklen_t make_address(const fs::path& socket, int dir_fd, sockaddr_un& addr) {
  // The zeroes also end the path, since at most one byte less than the array is copied below.
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  std::string path = socket.string();
  // On Linux the array holds 108 bytes, so a path of 108 or more goes through /proc. With
  // descriptor 7 that is "/proc/self/fd/7/kelvane.sock", 28 characters. The descriptor must stay
  // open until bind or connect has used the address.
  if (path.size() >= sizeof addr.sun_path) {
    path = fmt::format("/proc/self/fd/{}/{}", dir_fd, socket.filename().string());
  }
  const std::size_t len = std::min(path.size(), sizeof(addr.sun_path) - 1);
  std::memcpy(addr.sun_path, path.data(), len);
  // Counts the family field, the path and its closing zero: 2 + 28 + 1 = 31 for the short form
  // above.
  return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + len + 1);
}

bool peer_is_same_user(int fd) {
  // The kernel recorded these credentials, so they don't depend on anything the peer sends.
  ucred cred{};
  socklen_t len = sizeof cred;
  return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == getuid();
}

// Splits the time into whole seconds and microseconds: 1500 ms becomes 1 s and 500000 us. The
// limit holds for each single send or recv, not for the whole exchange.
void set_timeouts(int fd, std::chrono::milliseconds timeout) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed peer into
    // an error return; otherwise SIGPIPE could end the process.
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads up to the first newline; nothing on timeout, error or an oversized message.
std::optional<std::string> read_line(int fd) {
  std::string out;
  char buf[4096];
  while (out.size() <= kMaxMessage) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    // Covers a timeout, another error and a peer that closes before its newline.
    if (n <= 0) return std::nullopt;
    out.append(buf, static_cast<std::size_t>(n));
    if (auto nl = out.find('\n'); nl != std::string::npos) return out.substr(0, nl);
  }
  return std::nullopt;
}

// All or nothing: a missing field or a single argument that isn't a string rejects the whole
// message, and the sender then gets no "ok".
std::optional<Handover> decode(std::string_view line) {
  auto doc = json::parse_strict(line);
  if (!doc || !doc->is_object()) return std::nullopt;
  auto args = doc->find("args");
  auto cwd = doc->find("cwd");
  if (args == doc->end() || !args->is_array() || cwd == doc->end() || !cwd->is_string()) return std::nullopt;
  Handover h;
  for (const auto& a : *args) {
    if (!a.is_string()) return std::nullopt;
    h.args.push_back(a.get<std::string>());
  }
  h.cwd = cwd->get<std::string>();
  return h;
}

// Indent -1 keeps the document on one line and JSON escapes newlines inside strings, so the one
// added here is the only one, as read_line needs. Arguments that aren't valid UTF-8 get
// replacement characters; the default handler would throw.
std::string encode(const Handover& h) {
  json::Value doc = {{"args", h.args}, {"cwd", h.cwd}};
  return doc.dump(-1, ' ', false, json::Value::error_handler_t::replace) + "\n";
}

// Hands `mine` to the instance listening for `lock_path`. False when nobody answered.
bool hand_over(const fs::path& lock_path, const Handover& mine) {
  const fs::path socket = socket_path(lock_path);
  auto dir = open_private_dir(socket.parent_path());
  if (!dir) return false;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  bool ok = false;
  if (fd >= 0) {
    sockaddr_un addr;
    const socklen_t len = make_address(socket, *dir, addr);
    // connect succeeds once the socket listens, even if nobody accepts yet. Only the "ok" proves
    // an answer; without it read_line gives up after 2 seconds.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0 && peer_is_same_user(fd)) {
      set_timeouts(fd, std::chrono::seconds(2));
      ok = write_all(fd, encode(mine)) && read_line(fd) == std::optional<std::string>("ok");
    }
    ::close(fd);
  }
  ::close(*dir);
  return ok;
}

// Binds the listening socket, in place of a socket file an earlier run left behind (the lock is
// ours, so no other instance listens there).
std::expected<int, std::string> bind_listener(const fs::path& lock_path) {
  const fs::path socket = socket_path(lock_path);
  auto dir = open_private_dir(socket.parent_path());
  if (!dir) return std::unexpected(dir.error());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    const std::string why = errno_text(errno);
    ::close(*dir);
    return std::unexpected(fmt::format("cannot make a socket: {}", why));
  }
  (void)::unlinkat(*dir, socket.filename().c_str(), 0);
  sockaddr_un addr;
  // The folder stays open until bind is done, because the address may lead through its descriptor.
  const socklen_t len = make_address(socket, *dir, addr);
  const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0;
  // Keeps the error of bind, which closing the folder could overwrite.
  const int err = errno;
  ::close(*dir);
  if (!bound || ::listen(fd, 8) != 0) {
    ::close(fd);
    return std::unexpected(fmt::format("cannot listen on {}: {}", socket.string(), errno_text(bound ? errno : err)));
  }
  return fd;
}

}  // namespace

fs::path socket_path(const fs::path& lock_path) { return lock_path.parent_path() / "instance" / "kelvane.sock"; }

Primary::~Primary() {
  if (listen_fd_ >= 0) {
    // A listening thread closes the socket itself once accept fails; otherwise close it here.
    if (listening_) {
      ::shutdown(listen_fd_, SHUT_RDWR);
    } else {
      ::close(listen_fd_);
    }
  }
  // Closed last: this releases the lock and lets another start become the first instance, which
  // then replaces the socket file.
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

void Primary::listen(std::function<void(Handover)> on_handover) {
  // Does nothing when the socket could not be made or the thread already runs.
  if (listen_fd_ < 0 || listening_) return;
  listening_ = true;
  // The thread is detached and captures copies, not `this`, so it may outlive the Primary.
  // Whatever on_handover refers to must allow for that.
  std::thread([fd = listen_fd_, on_handover = std::move(on_handover)] {
    for (;;) {
      const int conn = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) {
        // These errors concern one call or one client; any other ends the thread.
        if (errno == EINTR || errno == ECONNABORTED) continue;
        ::close(fd);  // shut down by ~Primary
        return;
      }
      if (peer_is_same_user(conn)) {
        // Connections are served one after another, so a silent client must not hold up the rest
        // for long.
        set_timeouts(conn, std::chrono::seconds(2));
        if (auto line = read_line(conn)) {
          if (auto handover = decode(*line)) {
            // Answered before the callback runs, so "ok" means the message was understood, not
            // that it was acted on, and the sender needn't wait for the callback.
            write_all(conn, "ok\n");
            ::close(conn);
            on_handover(std::move(*handover));
            continue;
          }
        }
      }
      ::close(conn);
    }
  }).detach();
}

std::expected<Claim, std::string> claim(const fs::path& lock_path, const Handover& mine,
                                        std::chrono::milliseconds wait) {
  // The result isn't checked: if the folder is missing, the open below fails and reports it.
  std::error_code ec;
  fs::create_directories(lock_path.parent_path(), ec);
  const int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock_fd < 0) return std::unexpected(fmt::format("cannot open {}: {}", lock_path.string(), errno_text(errno)));

  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    if (::flock(lock_fd, LOCK_EX | LOCK_NB) == 0) {
      // Without the socket this instance still runs; later starts then wait and give up.
      auto listener = bind_listener(lock_path);
      // The Primary takes over the lock descriptor; every other way out of the loop closes it.
      return Claim{Claim::Role::primary, listener ? std::make_unique<Primary>(lock_fd, *listener)
                                                  : std::make_unique<Primary>(lock_fd, -1, listener.error())};
    }
    if (errno != EWOULDBLOCK && errno != EINTR) {
      const std::string why = errno_text(errno);
      ::close(lock_fd);
      return std::unexpected(fmt::format("cannot lock {}: {}", lock_path.string(), why));
    }
    // The lock is held elsewhere. A failed hand-over leads to another try at the lock, so this
    // start becomes the first instance if the holder ends meanwhile.
    if (hand_over(lock_path, mine)) {
      ::close(lock_fd);
      return Claim{Claim::Role::handed_over, nullptr};
    }
    // Tested after the attempt, so even a wait of zero makes one.
    if (std::chrono::steady_clock::now() >= deadline) {
      ::close(lock_fd);
      return Claim{Claim::Role::unanswered, nullptr};
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace shell::single_instance
