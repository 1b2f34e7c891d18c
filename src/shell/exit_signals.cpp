#include "shell/exit_signals.h"

#include <fcntl.h>
#include <glib-unix.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <utility>

#include "shell/quit.h"

namespace shell::exit_signals {

namespace {

constexpr std::array kSignals{SIGTERM, SIGINT, SIGHUP};

// The pipe that carries a signal to the main loop; its write end is used inside the handler.
int pipe_in = -1;
int pipe_out = -1;
std::function<void()>* handler = nullptr;

extern "C" void on_signal(int sig) {
  const int saved = errno;
  if (!quit::note_signal()) {
    // A restart is replacing the image: the signal ends the process by its default action. Sent
    // to the process, it is still pending for the new image, which starts with the default.
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    ::sigaction(sig, &fallback, nullptr);
    ::kill(::getpid(), sig);
    errno = saved;
    return;
  }
  const char byte = 1;
  (void)!::write(pipe_in, &byte, 1);
  errno = saved;
}

gboolean on_readable(gint fd, GIOCondition, gpointer) {
  char bytes[64];
  ssize_t n = 0;
  while ((n = ::read(fd, bytes, sizeof bytes)) > 0) {
    for (ssize_t i = 0; i < n; ++i) (*handler)();
  }
  return G_SOURCE_CONTINUE;
}

}  // namespace

void watch(std::function<void()> on_quit) {
  if (handler != nullptr) return;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return;
  pipe_out = fds[0];
  pipe_in = fds[1];
  handler = new std::function<void()>(std::move(on_quit));
  g_unix_fd_add(pipe_out, G_IO_IN, on_readable, nullptr);
  for (std::size_t i = 0; i < kSignals.size(); ++i) {
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(kSignals[i], &action, nullptr);
  }
}

}  // namespace shell::exit_signals
