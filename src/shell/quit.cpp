#include "shell/quit.h"

#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <mutex>

namespace shell::quit {

namespace {

// One word, so that an ask and the restart's begin can never both pass: bit 0 the quit is
// confirmed, bit 1 a restart is under way, the rest the number of pending asks.
constexpr std::uint64_t kConfirmed = 1;
constexpr std::uint64_t kRestarting = 2;
constexpr std::uint64_t kOneAsk = 4;
static_assert(std::atomic<std::uint64_t>::is_always_lock_free, "the signal handler changes the word");

std::atomic<std::uint64_t> word{0};
// Wakes the waiters of going_on and begin_restart when an ask is decided.
std::mutex decided_mutex;
std::condition_variable decided;

std::uint64_t pending(std::uint64_t w) { return w / kOneAsk; }

void wake() {
  { std::lock_guard lock(decided_mutex); }
  decided.notify_all();
}

// The restart is replacing the image: end the process rather than let the new image miss the
// quit. _exit races the exec safely: whichever the kernel takes first wins whole.
[[noreturn]] void end_now() {
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(0);
}

bool settled(std::chrono::milliseconds wait) {
  std::unique_lock lock(decided_mutex);
  return decided.wait_for(lock, wait, [] {
    const std::uint64_t w = word.load();
    return (w & kConfirmed) != 0 || pending(w) == 0;
  });
}

}  // namespace

Ask::Ask() {
  if ((word.fetch_add(kOneAsk) & kRestarting) != 0) end_now();
}

Ask::~Ask() {
  word.fetch_sub(kOneAsk);
  wake();
}

void confirm() {
  if ((word.fetch_or(kConfirmed) & kRestarting) != 0) end_now();
  wake();
}

bool confirmed() { return (word.load() & kConfirmed) != 0; }

bool asked() {
  const std::uint64_t w = word.load();
  return (w & kConfirmed) != 0 || pending(w) != 0;
}

bool going_on(std::chrono::milliseconds wait) {
  (void)settled(wait);
  return !asked();
}

bool begin_restart(std::chrono::milliseconds wait) {
  (void)settled(wait);
  // Only from the state with nothing asked: an ask that slips in after the wait wins.
  std::uint64_t expected = 0;
  return word.compare_exchange_strong(expected, kRestarting);
}

void end_restart() {
  word.fetch_and(~kRestarting);
}

bool note_signal() noexcept { return (word.fetch_or(kConfirmed) & kRestarting) == 0; }

void reset_for_tests() {
  word.store(0);
  wake();
}

}  // namespace shell::quit
