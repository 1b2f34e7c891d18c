/*
 * Takes the lock in the constructor and drops it by closing the descriptor.
 */
#include "helper/instance_lock.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace helper {

InstanceLock::InstanceLock(const std::filesystem::path& lockPath) {
  fd_ = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd_ < 0) {
    struct stat st {};
    // ELOOP can also come from links among the parent directories, so lstat confirms that the name
    // itself is a link.
    state_ = errno == ELOOP && ::lstat(lockPath.c_str(), &st) == 0 && S_ISLNK(st.st_mode) ? State::link
                                                                                         : State::unavailable;
    return;
  }
  state_ = ::flock(fd_, LOCK_EX | LOCK_NB) == 0 ? State::held : State::heldElsewhere;
}

InstanceLock::~InstanceLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace helper
