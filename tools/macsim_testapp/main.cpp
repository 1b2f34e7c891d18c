// The executable copied into test bundles of the simulated Mac: it only waits to be ended, so a
// test or demo can have an "application" that runs until it is quit or force-quit.
#include <unistd.h>

int main() {
  for (;;) ::pause();
}
