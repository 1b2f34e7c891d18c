// The desktop program's entry point.
#include <malloc.h>

#include <cstdlib>
#include <string>

#include "app/startup.h"
#include "shell/render_policy.h"

int main() {
  // The web engine's inspector and debugging switches never come from outside (logged once the log
  // is open).
  shell::clear_web_engine_debug_variables();
  // The allocator settings and media decoder ranks of the processes this one starts (the web
  // engine's among them), set while this is the only thread: changing the environment beside a
  // thread that reads it, or that starts a program, is unsafe.
  if (const auto tunables = shell::child_malloc_tunables(std::getenv("GLIBC_TUNABLES"))) {
    ::setenv("GLIBC_TUNABLES", tunables->c_str(), 1);
  }
  const std::string ranks = shell::child_decoder_ranks(std::getenv("GST_PLUGIN_FEATURE_RANK"));
  ::setenv("GST_PLUGIN_FEATURE_RANK", ranks.c_str(), 1);
  // The program's own threads (worker pools, poll loops) mostly wait; with an allocator arena
  // each, the pages every one of them once used stayed its own, a few MiB in all.
  ::mallopt(M_ARENA_MAX, 2);
  lib::run();
  return 0;
}
