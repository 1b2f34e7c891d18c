// Keeps the desktop program to one process per user and support directory. The first start holds
// an exclusive lock on a lock file for its whole life and listens on a local socket; a later start
// finds the lock taken, hands its arguments and working directory to the first over the socket and
// ends. Both descriptors are closed on exec, so a restart in place can claim them again.
//
// The socket is a file in a private folder beside the lock file ("instance", made 0700 and
// refused when it belongs to someone else), so no other user can take its name before us; the
// first instance replaces a socket file that an earlier run left behind. Both ends check that the
// peer runs as the same user.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace shell::single_instance {

namespace fs = std::filesystem;

struct Handover {
  std::vector<std::string> args;
  std::string cwd;
};

// The running first instance: owns the lock and the listening socket.
class Primary {
 public:
  Primary(int lock_fd, int listen_fd, std::string listen_error = {})
      : lock_fd_(lock_fd), listen_fd_(listen_fd), listen_error_(std::move(listen_error)) {}
  Primary(const Primary&) = delete;
  Primary& operator=(const Primary&) = delete;
  ~Primary();
  // Starts a thread that answers later starts and calls `on_handover` on that thread for each.
  void listen(std::function<void(Handover)> on_handover);
  // Why the socket could not be made (empty when it listens): later starts then wait and give up.
  const std::string& listen_error() const { return listen_error_; }

 private:
  int lock_fd_;
  int listen_fd_;
  std::string listen_error_;
  bool listening_ = false;
};

struct Claim {
  enum class Role { primary, handed_over, unanswered };
  Role role;
  // Set for the primary role.
  std::unique_ptr<Primary> primary;
};

// Becomes the first instance, or hands `mine` to the running one. Waits at most `wait` for a
// running instance that holds the lock but is not yet listening (role `unanswered` when it never
// answers). Error: the lock file cannot be opened or locked.
std::expected<Claim, std::string> claim(const fs::path& lock_path, const Handover& mine,
                                        std::chrono::milliseconds wait = std::chrono::seconds(5));

// The socket file used with a lock file: "instance/kelvane.sock" beside it.
fs::path socket_path(const fs::path& lock_path);

}  // namespace shell::single_instance
