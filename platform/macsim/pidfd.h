// Thin wrappers over the pidfd system calls (a descriptor naming one process, immune to pid reuse).
// Any thread.
#pragma once

#include <sys/types.h>

namespace macsim::pidfd {

// A new descriptor (close-on-exec) or -1 with errno set.
int open(pid_t pid);
// 0 when the kernel accepted the signal, -1 with errno set otherwise.
int sendSignal(int fd, int signal);
// True once the process has exited (also while it is an unreaped zombie); waits up to `timeoutMs`
// (0: just look). A failing poll counts as exited.
bool waitExited(int fd, int timeoutMs);

}  // namespace macsim::pidfd
