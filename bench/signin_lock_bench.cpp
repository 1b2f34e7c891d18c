// A sign-in's local cost: how long this Mac's device id holds the store lock (the one connection's
// mutex every command and the outbox share), with the simulated Mac's stand-in tools as the system
// tools. Two roads: the first sign-in on a Mac (no stored id: ioreg, then the id is written) and
// every later one (the stored id is checked against this machine's fingerprint: ioreg, diskutil,
// networksetup). The fingerprint a sign-in sends is collected outside the lock; its time is shown
// beside for scale.
//
//   cmake --build build --target signin_lock_bench macsimctl && build/bin/signin_lock_bench [runs]
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "cloud/devices.h"
#include "cloud/fingerprint.h"
#include "fake_shell.h"
#include "store/db.h"
#include "store/log.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void report(const char* what, std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  std::printf("%-52s median %7.2f ms   worst %7.2f ms   (%zu runs)\n", what, ms[ms.size() / 2], ms.back(), ms.size());
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 50;
  testsupport::TempDir dir;
  const fs::path root = dir.path() / "mac";
  testsupport::ScopedEnv mac_root("KELVANE_MAC_ROOT", root.string());
  testsupport::ScopedEnv home("HOME", (dir.path() / "home").string());
  if (auto logged = klog::init({.dir = dir.path() / "logs", .console = false}); !logged) {
    std::fprintf(stderr, "%s\n", logged.error().c_str());
    return 1;
  }
  {
    const fs::path macsimctl = fs::canonical("/proc/self/exe").parent_path() / "macsimctl";
    std::string exe = macsimctl.string(), flag = "--root", where = root.string(), cmd = "install-tools";
    char* args[] = {exe.data(), flag.data(), where.data(), cmd.data(), nullptr};
    posix_spawn_file_actions_t quiet;
    posix_spawn_file_actions_init(&quiet);
    posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    int status = -1;
    if (::posix_spawn(&pid, exe.c_str(), &quiet, nullptr, args, environ) == 0) ::waitpid(pid, &status, 0);
    posix_spawn_file_actions_destroy(&quiet);
    if (status != 0) {
      std::fprintf(stderr, "cannot install the stand-in tools with %s\n", exe.c_str());
      return 1;
    }
  }

  std::vector<double> first, later, fingerprint_ms;
  for (int i = 0; i < runs; ++i) {
    auto store = db::open_store(dir.path() / ("data-" + std::to_string(i)));
    if (!store) {
      std::fprintf(stderr, "%s\n", store.error().c_str());
      return 1;
    }
    testsupport::FakeApp fake;
    fake.app.manage<db::Db>(*store);
    auto start = Clock::now();
    const std::string id = cloud::ensure_device_id(fake.app);
    first.push_back(ms_since(start));
    start = Clock::now();
    if (cloud::ensure_device_id(fake.app) != id) {
      std::fprintf(stderr, "the stored id changed\n");
      return 1;
    }
    later.push_back(ms_since(start));
    start = Clock::now();
    (void)fingerprint::collect();
    fingerprint_ms.push_back(ms_since(start));
  }
  report("store lock, first sign-in (no stored id)", first);
  report("store lock, later sign-ins (stored id checked)", later);
  report("fingerprint sent with a sign-in (outside the lock)", fingerprint_ms);
  klog::shutdown();
  return 0;
}
