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
char** execArgv = nullptr;

void onUsr1(int) {
  if (execArgv != nullptr) ::execv(execArgv[0], execArgv);
}
}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "--ignore-sigterm") == 0) ::signal(SIGTERM, SIG_IGN);
  if (argc >= 3 && std::strcmp(argv[1], "--exec-on-usr1") == 0) {
    execArgv = argv + 2;
    struct sigaction sa {};
    sa.sa_handler = onUsr1;
    ::sigaction(SIGUSR1, &sa, nullptr);
    // The exec happens inside the handler, which runs with SIGUSR1 blocked, and the mask survives
    // exec: the next program would start with it blocked and could not be told to exec once more.
    // Unblocked only now that the handler is in place.
    sigset_t usr1;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    ::sigprocmask(SIG_UNBLOCK, &usr1, nullptr);
  }
  for (;;) ::pause();
}
