// The seal store's tick with one seal held, after N seals have been served before it (each over,
// taken out of HardLocks.json by the desktop program): the work per tick, and the state file it
// writes, stay the same whatever N is. The in-memory clock moves one second a tick.
#include <benchmark/benchmark.h>

#include <fstream>

#include "helper/seal_store.h"
#include "tests/helper/helper_test_support.h"
#include "tests/test_support.h"

namespace {

namespace fs = std::filesystem;

std::string sealFile(const std::vector<helper::Seal>& locks, const std::map<std::string, double>& ended) {
  helper::SealFile file;
  file.version = 1;
  file.locks = locks;
  if (!ended.empty()) file.ended = ended;
  return helper::encodeDocument(file).value();
}

helper::Seal seal(const std::string& id, double sealedAt, double endsAt) {
  return helper::Seal{id, "Focus", "manual", {"com.example.Chat"}, {"chat.example"}, sealedAt, endsAt,
                      std::nullopt, {}, {}, {}};
}

void SealStoreTickAfterServedSeals(benchmark::State& state) {
  testsupport::TempDir dir;
  helpertest::FakePlatform fakes;
  auto env = fakes.environment();
  const fs::path config = dir.path() / "BlockConfig.json";
  const fs::path seals = dir.path() / "HardLocks.json";
  helper::SealStore store(config, *env);
  // N seals served in batches of 500: held a tick, over the next, then taken out.
  const auto served = state.range(0);
  for (std::int64_t done = 0; done < served; done += 500) {
    std::vector<helper::Seal> batch;
    std::map<std::string, double> ended;
    const double now = fakes.clock.wallMsFraction();
    for (int i = 0; i < 500; ++i) {
      const std::string id = "served-" + std::to_string(1'000'000 + done + i);
      batch.push_back(seal(id, now - 1'000, now + 1'500));
      ended[id] = now;
    }
    std::ofstream(seals, std::ios::trunc) << sealFile(batch, {});
    for (int t = 0; t < 2; ++t) {
      fakes.clock.advanceMs(1'000);
      store.tick();
    }
    std::ofstream(seals, std::ios::trunc) << sealFile({}, ended);
    fakes.clock.advanceMs(1'000);
    store.tick();
  }
  const double now = fakes.clock.wallMsFraction();
  std::ofstream(seals, std::ios::trunc) << sealFile({seal("held", now - 1'000, now + 12 * 3'600'000.0)}, {});
  for (auto _ : state) {
    fakes.clock.advanceMs(1'000);
    store.tick();
    benchmark::DoNotOptimize(store.sealApps());
  }
  state.counters["stateBytes"] = static_cast<double>(fs::file_size(dir.path() / "HardLockState.json"));
}
BENCHMARK(SealStoreTickAfterServedSeals)->Arg(0)->Arg(5'000)->Arg(50'000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
