// The executable copied into test bundles of the simulated Mac: it only waits to be ended, so a
// test or demo can have an "application" that runs until it is quit or force-quit.
//
// Options, for tests:
//   --ignore-sigterm               keeps running on SIGTERM (only SIGKILL ends it)
//   --exec-on-usr1 PROGRAM [ARGS]  replaces itself with PROGRAM on SIGUSR1, turning a listed
//                                  application into a process that no longer runs its bundle
#include <signal.h>
#include <unistd.h>

#include <cstring>

namespace {
void onUsr1(int) {}
}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "--ignore-sigterm") == 0) ::signal(SIGTERM, SIG_IGN);
  if (argc >= 3 && std::strcmp(argv[1], "--exec-on-usr1") == 0) {
    // SIGUSR1 is taken synchronously (sigwaitinfo) and the exec happens here, not inside a
    // handler: a sanitizer's runtime may hold an asynchronous signal back until its next
    // intercepted call, which never comes for a program that only waits. The signal is blocked
    // before the handler goes in, so a test that sees the handler (SigCgt) knows the signal will
    // wait for the program rather than end it; the handler itself is never run.
    sigset_t usr1;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    sigset_t before;
    ::sigprocmask(SIG_BLOCK, &usr1, &before);
    struct sigaction sa {};
    sa.sa_handler = onUsr1;
    ::sigaction(SIGUSR1, &sa, nullptr);
    for (;;) {
      if (::sigwaitinfo(&usr1, nullptr) != SIGUSR1) continue;
      // The next program starts with the mask this one started with, SIGUSR1 unblocked.
      sigdelset(&before, SIGUSR1);
      ::sigprocmask(SIG_SETMASK, &before, nullptr);
      ::execv(argv[2], argv + 2);
      ::sigprocmask(SIG_BLOCK, &usr1, nullptr);  // the exec failed: wait for the next signal
    }
  }
  for (;;) ::pause();
}
