// Edge coverage for afl-fuzz from GCC's basic-block hook. GCC's `-fsanitize-coverage=trace-pc`
// calls `__sanitizer_cov_trace_pc` at the start of every basic block of the instrumented code;
// this turns the caller's address into a block id and bumps the AFL++ runtime's shared map at the
// pair (previous block, this block), which is the map afl-fuzz reads after every execution.
//
// afl-g++'s own assembler instrumentation cannot be used with the persistent fuzzing driver (it
// brings a second fork server that stalls the first run), and the GCC plugin of this AFL++ does
// not load, so this small hook is what ties GCC's instrumentation to afl-fuzz.
#include <cstdint>

extern "C" {
// Defined by AFL++'s runtime (afl-compiler-rt.o): the coverage map (a private dummy until the
// fork server attaches the shared one) and its size, a power of two.
extern std::uint8_t* __afl_area_ptr;
extern std::uint32_t __afl_map_size;

void __sanitizer_cov_trace_pc();
}

namespace {
thread_local std::uintptr_t previousBlock = 0;
}

extern "C" __attribute__((no_sanitize_address)) void __sanitizer_cov_trace_pc() {
  const auto pc = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
  // A cheap mix so that nearby addresses spread over the map.
  std::uintptr_t block = (pc ^ (pc >> 16)) * 0x9E3779B1u;
  block = (block >> 8) & (__afl_map_size - 1);
  __afl_area_ptr[block ^ previousBlock]++;
  previousBlock = block >> 1;
}
