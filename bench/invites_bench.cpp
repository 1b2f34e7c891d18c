// The focus-event outbox and the invitation poll against the local cloud service run in process:
//  - enqueueing N events one after another as the page does (median and worst per call);
//  - flushing them all, 50 per flush, to an empty outbox: time per event, the longest wait another
//    thread saw for the store's lock meanwhile (what the flush's holds cost the rest of the
//    program), and the resident memory before and after;
//  - one poll of 200 pending invitations: wall and CPU time of the poll (all already notified).
//
//   cmake --build build --target invites_bench && build/bin/invites_bench [events]
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>
#include <vector>

#include "cloud/client.h"
#include "cloud/device.h"
#include "cloud/devices.h"
#include "cloud/focus_event_outbox.h"
#include "cloud/invite_poll.h"
#include "cloud/session.h"
#include "cloud_service.h"
#include "fake_shell.h"
#include "platform/fake/fake_keychain.h"
#include "platform/fake/fake_system_tool.h"
#include "store/db.h"
#include "test_support.h"

namespace {

using Clock = std::chrono::steady_clock;
using Fake = platform::fake::FakeSystemTool;

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// Offset 6 skips the label "VmRSS:"; atol then passes over the blanks and stops at the unit after
// the number. Returns -1 when no such line is found.
long resident_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("VmRSS:")) return std::atol(line.c_str() + 6);
  return -1;
}

// RUSAGE_THREAD counts the calling thread alone, so work done by the service's or other threads is
// left out. User and system time are added in milliseconds: 1 s plus 250,000 µs gives 1250.
double thread_cpu_ms() {
  rusage u{};
  getrusage(RUSAGE_THREAD, &u);
  return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1000.0 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1000.0;
}

// Events differ only in clientEventId; the rest is one completed session whose 10:00 to 10:25 span
// matches its 1500 seconds.
json::Value event(const std::string& id, const std::string& device) {
  return {{"clientEventId", id},   {"deviceId", device},          {"platform", "macos"},
          {"name", "Deep work"},   {"startedAt", "2026-05-01T10:00:00Z"}, {"endedAt", "2026-05-01T10:25:00Z"},
          {"plannedSeconds", 1500}, {"actualSeconds", 1500},       {"completed", true},
          {"hardLock", false},     {"emergencyUsed", false}};
}

// Returns the exit code so that main can print and leave in one statement, still running its
// destructors.
int fail(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const int events = argc > 1 ? std::atoi(argv[1]) : 10'000;
  testsupport::TempDir dir;
  testsupport::ScopedEnv home("HOME", dir.path().string());
  kelvane_cloud::Options options;
  options.state_dir = dir.path() / "cloud";
  options.fast_password_hashing = true;
  auto svc = kelvane_cloud::Service::start(std::move(options));
  if (!svc) return fail(svc.error());
  auto client = cloud::Client::make({(*svc)->base_url(), (*svc)->ca_certificate(), cloud::kTotalTimeout});
  if (!client) return fail(client.error());
  // The client, keychain and tools are installed process-wide, so the calls below reach them
  // without being handed them.
  cloud::configure(*client);
  platform::fake::FakeKeychain keychain;
  cloud::configure_keychain(&keychain);
  Fake tools;
  tools.on("/usr/sbin/ioreg", [](auto&) {
    return Fake::exited(0, "\"IOPlatformUUID\" = \"4C4C4544-0042-3510-8052-B4C04F4D3732\"\n");
  });
  tools.on("/usr/sbin/scutil", [](auto&) { return Fake::exited(0, "Studio\n"); });
  tools.on("/usr/bin/sw_vers", [](auto&) { return Fake::exited(0, "14.5\n"); });
  device::configure_tools(&tools);
  auto store = db::open_store(dir.path() / "data");
  if (!store) return fail(store.error());
  testsupport::FakeApp fake;
  fake.app.manage<db::Db>(*store);
  auto user = (*svc)->seed_user("bench@example.com", "pw-12345678");
  if (!user) return fail(user.error());
  // The flush and the poll are given only the app, no user or token, so the account has to be in
  // place before them.
  if (auto t = cloud::store_token(user->token); !t) return fail(t.error());
  {
    // The inner block gives the connection back before the next call that may need the store.
    auto conn = (*store)->conn();
    (void)db::set_account(*conn, user->id, user->email);
  }
  const std::string device = cloud::ensure_device_id(fake.app);

  // ---- enqueue ----
  std::vector<double> enqueue_ms;
  enqueue_ms.reserve(static_cast<std::size_t>(events));
  for (int i = 0; i < events; ++i) {
    // Built before the clock starts, so making the JSON is not counted as enqueue time.
    const auto e = event("bench-" + std::to_string(i), device);
    const auto start = Clock::now();
    auto r = focus_event_outbox::focus_event_enqueue_v2(fake.app, user->id, e);
    enqueue_ms.push_back(ms_since(start));
    if (!r) return fail("enqueue: " + r.error());
  }
  // After sorting, index size / 2 is the median (5000 of 10,000, the upper of the two middle
  // values) and back() is the worst.
  std::sort(enqueue_ms.begin(), enqueue_ms.end());
  std::printf("enqueue %d events: median %.3f ms, worst %.3f ms\n", events, enqueue_ms[enqueue_ms.size() / 2],
              enqueue_ms.back());

  // ---- flush to empty, with another thread taking the store's lock meanwhile ----
  std::atomic<bool> flushing{true};
  // Only the prober writes this, so a separate load and store lose no update; it is printed after
  // the join.
  std::atomic<double> longest_wait{0};
  std::thread prober([&] {
    while (flushing.load()) {
      const auto start = Clock::now();
      { auto conn = (*store)->conn(); }
      const double waited = ms_since(start);
      if (waited > longest_wait.load()) longest_wait.store(waited);
      // The pause keeps the prober from competing for the lock constantly. It also makes this a
      // sampling: a hold that falls entirely within a pause goes unseen.
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  const long rss_before = resident_kib();
  long rss_peak = rss_before;
  int flushes = 0;
  long delivered = 0;
  const auto start = Clock::now();
  // Ends on the first flush that delivers nothing, and that one is counted too: 10,000 events in
  // full batches of 50 take 201 flushes.
  for (;;) {
    auto n = focus_event_outbox::focus_events_flush_v2(fake.app);
    if (!n) {
      // The prober must be stopped and joined before returning, since destroying a joinable
      // std::thread ends the program.
      flushing = false;
      prober.join();
      return fail("flush: " + n.error());
    }
    ++flushes;
    delivered += *n;
    // Read between flushes, so a peak that comes and goes inside one flush does not show.
    rss_peak = std::max(rss_peak, resident_kib());
    if (*n == 0) break;
  }
  const double total_ms = ms_since(start);
  flushing = false;
  prober.join();
  // The max keeps the division defined when nothing was delivered.
  std::printf("flush %ld events in %d flushes: %.1f s, %.3f ms per event\n", delivered, flushes, total_ms / 1000.0,
              total_ms / static_cast<double>(std::max(1L, delivered)));
  std::printf("longest wait for the store's lock during the flushes: %.3f ms\n", longest_wait.load());
  std::printf("resident memory: %ld KiB before the flushes, %ld KiB at most, %ld KiB after\n", rss_before, rss_peak,
              resident_kib());

  // ---- one poll of 200 pending invitations ----
  // Another Mac of the account sends 200 sessions to this one.
  const std::string sender = "mac-bench-sender";
  (void)cloud::post_auth("/devices", user->token,
                         json::Value{{"deviceId", sender}, {"kind", "desktop"}, {"name", "Other Mac"}, {"platform", "macos"}});
  // This Mac is registered before the loop below names it as the target of each invitation.
  if (auto r = cloud::register_device(fake.app); !r) return fail("register: " + r.error().message);
  for (int i = 0; i < 200; ++i) {
    json::Value body = {{"durationSeconds", 3600}, {"fromDeviceId", sender}, {"hardLock", false},
                        {"sessionId", "s" + std::to_string(i)}, {"sessionName", "Session " + std::to_string(i)},
                        {"targetDeviceIds", json::Value::array({device})}};
    if (auto r = cloud::post_auth_dev("/focus-invites", user->token, sender, body); !r)
      return fail("invite: " + r.error().message);
  }
  std::atomic<int> tasks{0};
  // The last argument receives each task and drops it after counting, so no notification code
  // runs.
  invite_poll::PollLoop loop(fake.app, {}, {}, [&](std::function<void()>) { ++tasks; });
  loop.tick();  // the first poll starts (here: counts) 200 notifications; then they count as shown
  {
    // The ids come from what the first tick left pending, so this must follow it. Storing them
    // under the notified key makes the polls below measure the already-notified case.
    json::Value ids = json::Value::array();
    for (const auto& invite : invite_poll::pending_for(user->id)) ids.push_back(invite["id"]);
    auto conn = (*store)->conn();
    (void)db::kv_set_json(*conn, invite_poll::notified_key(user->id), ids);
  }
  std::vector<double> wall, cpu;
  for (int i = 0; i < 20; ++i) {
    const auto t = Clock::now();
    // The CPU reading starts after the wall clock and ends before it, so the wall interval
    // encloses the CPU one.
    const double c = thread_cpu_ms();
    loop.tick();
    cpu.push_back(thread_cpu_ms() - c);
    wall.push_back(ms_since(t));
  }
  // The two lists are sorted separately, so the wall and CPU medians may belong to different
  // polls.
  std::sort(wall.begin(), wall.end());
  std::sort(cpu.begin(), cpu.end());
  std::printf("poll of %zu pending invitations (already notified), 20 polls: wall median %.2f ms, "
              "CPU of the polling thread median %.2f ms (worst %.2f ms); first poll started %d notifications\n",
              invite_poll::pending_for(user->id).size(), wall[wall.size() / 2], cpu[cpu.size() / 2], cpu.back(),
              tasks.load());

  // The keychain and the tools are locals of main, so the process-wide pointers to them are
  // cleared before they are destroyed.
  cloud::configure(nullptr);
  cloud::configure_keychain(nullptr);
  device::configure_tools(nullptr);
  return 0;
}
