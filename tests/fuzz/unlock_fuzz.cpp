// The manual unlock: any entry of the support directory whose name begins with "UNLOCK", made by
// the user (a file, "UNLOCK.txt", a folder, a link ...), through the helper's real SealStore. The
// input is one entry per line: a kind character, then the name.
//   f file   d empty folder   D folder with a file and a folder inside
//   l link to a file outside   L link to a folder outside   x dangling link   (anything else: file)
// The store is built with a countdown five seconds short of its end and ticks once, five seconds
// later.
//
// Whatever the entries: the unlock fires exactly when one of them is a marker; then every marker is
// gone, the seal files are gone, and nothing else is touched, neither the other entries nor what a
// link points to; without a marker nothing fires and nothing is removed.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "helper/environment.h"
#include "helper/seal_store.h"
#include "platform/fake/fake_bundles.h"
#include "platform/fake/manual_clock.h"

namespace {

namespace fs = std::filesystem;

constexpr double kWall = 1'800'000'000'000;

class NoLog final : public platform::SystemLog {
 public:
  void log(std::string_view) override {}
};

fs::path makeTempDir() {
  std::string made = (fs::temp_directory_path() / "kelvane-fuzz-XXXXXX").string();
  if (::mkdtemp(made.data()) == nullptr) std::abort();
  return made;
}

void put(const fs::path& file, std::string_view bytes) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out.good()) std::abort();
}

std::string slurp(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// What links point to: kept outside the support directory and checked after every run.
struct Outside {
  fs::path root = makeTempDir();
  fs::path file = root / "target.txt";
  fs::path folder = root / "target-folder";
  Outside() {
    put(file, "kept");
    fs::create_directory(folder);
    put(folder / "inner.txt", "kept too");
  }
  bool intact() const {
    return slurp(file) == "kept" && slurp(folder / "inner.txt") == "kept too" &&
           std::distance(fs::directory_iterator(root), fs::directory_iterator()) == 2 &&
           std::distance(fs::directory_iterator(folder), fs::directory_iterator()) == 1;
  }
};

struct Entry {
  char kind;
  std::string name;
};

// The files of the store itself are not the user's to shadow.
const std::set<std::string> kStoreFiles = {"HardLocks.json", "AdoptedLocks.json", "HardLockState.json",
                                           "README-UNLOCK.txt"};

std::vector<Entry> entriesOf(std::string_view input) {
  std::vector<Entry> out;
  std::set<std::string> seen;
  std::size_t at = 0;
  while (at < input.size() && out.size() < 16) {
    std::size_t end = input.find('\n', at);
    if (end == std::string_view::npos) end = input.size();
    const std::string_view line = input.substr(at, end - at);
    at = end + 1;
    if (line.empty()) continue;
    std::string name;
    for (char c : line.substr(1, 200))
      if (c != '/' && c != '\0') name.push_back(c);
    if (name.empty() || name == "." || name == ".." || kStoreFiles.contains(name) || !seen.insert(name).second)
      continue;
    out.push_back({line[0], std::move(name)});
  }
  return out;
}

void make(const fs::path& dir, const Entry& entry, const Outside& outside) {
  const fs::path path = dir / entry.name;
  std::error_code ec;
  switch (entry.kind) {
    case 'd': fs::create_directory(path, ec); break;
    case 'D':
      fs::create_directories(path / "inside" / "deeper", ec);
      put(path / "inside" / "note.txt", "inside");
      break;
    case 'l': fs::create_symlink(outside.file, path, ec); break;
    case 'L': fs::create_directory_symlink(outside.folder, path, ec); break;
    case 'x': fs::create_symlink(outside.root / "nowhere", path, ec); break;
    default: put(path, "user text"); break;
  }
  if (ec) std::abort();
}

bool present(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

const char* kSeals = R"({"version":1,"locks":[{"instanceId":"manual-1","label":"Deep work","kind":"manual",)"
                     R"("apps":["com.example.chat"],"domains":[],"sealedAtMs":1799999000000.0,)"
                     R"("endsAtMs":1800003600000.0}],"released":{},"releasedAllBeforeMs":0.0})";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const Outside outside;
  static const fs::path dir = makeTempDir();
  NoLog log;
  platform::fake::FakeMainBundle bundle;
  platform::fake::ManualClock clock;
  clock.setWallMs(static_cast<std::int64_t>(kWall));
  clock.setContinuousMs(10'000'000);
  helper::Environment env{helper::Environment::Platform{.clock = &clock, .log = &log, .mainBundle = &bundle},
                          std::nullopt};

  for (const auto& entry : fs::directory_iterator(dir)) fs::remove_all(entry.path());
  const auto entries = entriesOf(fuzz::text(data, size));
  bool marker = false;
  for (const auto& entry : entries) {
    make(dir, entry, outside);
    marker = marker || entry.name.starts_with("UNLOCK");
  }
  put(dir / "HardLocks.json", kSeals);
  put(dir / "HardLockState.json", R"({"version":1,"unlockServedMs":595000.0,"unlockStartedAtMs":1799999400000.0})");

  helper::SealStore store(dir / "BlockConfig.json", env);
  clock.advanceMs(5'000);
  store.tick();

  FUZZ_CHECK((store.unlockedAtMs() > 0) == marker);
  FUZZ_CHECK(present(dir / "HardLocks.json") == !marker);
  FUZZ_CHECK(store.sealApps().empty() == marker);
  for (const auto& entry : entries)
    FUZZ_CHECK(present(dir / entry.name) == !entry.name.starts_with("UNLOCK"));
  FUZZ_CHECK(outside.intact());
  return 0;
}
