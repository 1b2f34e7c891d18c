// The update's heaviest step on a 100 MiB archive: the signature check (streamed BLAKE2b, then
// Ed25519) and the unpacking into a folder, each timed, with the process's peak memory after each.
// The archive holds one bundle whose executable is 100 MiB of incompressible bytes; the key is
// made with `minisign` for the run.
//
//   cmake --build build --target update_bench && build/bin/update_bench [MiB]
#include <archive.h>
#include <archive_entry.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "installation/update/archive.h"
#include "installation/update/minisign.h"
#include "test_support.h"

namespace fs = std::filesystem;

namespace {

// On Linux ru_maxrss is in KiB and is a high-water mark: it never falls when memory is freed, so
// each reading includes the steps before it.
long peak_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// Reads the whole file into memory, and gives an empty string if it cannot be opened. Used for the
// small key and signature files, not for the archive.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Filter and format are set before the file is opened. After that each header is followed by
// exactly as many bytes as it declares.
void write_archive(const fs::path& out, std::size_t mib) {
  struct archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  archive_write_open_filename(a, out.c_str());
  auto entry_for = [&](const std::string& name, int type, std::size_t size) {
    struct archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, name.c_str());
    archive_entry_set_filetype(e, static_cast<unsigned>(type));
    archive_entry_set_perm(e, 0755);
    archive_entry_set_size(e, static_cast<la_int64_t>(size));
    archive_write_header(a, e);
    archive_entry_free(e);
  };
  entry_for("Kelvane.app/", AE_IFDIR, 0);
  const std::string plist = "<plist><dict><key>CFBundleIdentifier</key><string>in.kelvane.desktop</string></dict></plist>";
  entry_for("Kelvane.app/Contents/Info.plist", AE_IFREG, plist.size());
  archive_write_data(a, plist.data(), plist.size());
  // At 100 this declares 104'857'600 bytes, which the loop below supplies as 100 blocks of 131'072
  // words of 8 bytes.
  entry_for("Kelvane.app/Contents/MacOS/kelvane", AE_IFREG, mib << 20);
  // The fixed seed gives the same bytes in each run. Producing them one block at a time keeps the
  // making of the archive from raising the memory peak that the baseline records later.
  std::mt19937_64 random(42);
  std::vector<std::uint64_t> block(1 << 17);  // 1 MiB
  for (std::size_t i = 0; i < mib; ++i) {
    for (auto& word : block) word = random();
    archive_write_data(a, block.data(), block.size() * sizeof(std::uint64_t));
  }
  // Closing writes the end of the archive and flushes the gzip stream, so the file is complete
  // only after this.
  archive_write_close(a);
  archive_write_free(a);
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 100;
  testsupport::TempDir tmp;
  const fs::path archive = tmp.path() / "update.tar.gz";
  write_archive(archive, mib);
  const std::string pub = (tmp.path() / "key.pub").string(), sec = (tmp.path() / "key.sec").string();
  // -W makes a key without a password, so neither command stops to ask for one. Signing writes the
  // .minisig file beside the archive.
  if (testsupport::runQuietly({"minisign", "-G", "-W", "-f", "-p", pub, "-s", sec}) != 0 ||
      testsupport::runQuietly({"minisign", "-S", "-s", sec, "-m", archive.string()}) != 0) {
    std::fprintf(stderr, "minisign failed\n");
    return 1;
  }
  // The public key file has a comment line and then the key line. The 56 base64 characters after
  // the first newline stand for 42 bytes: 2 of algorithm, 8 of key id and 32 of key.
  auto key = update::minisign::parse_key_line(slurp(pub).substr(slurp(pub).find('\n') + 1, 56));
  if (!key) {
    std::fprintf(stderr, "%s\n", key.error().c_str());
    return 1;
  }
  const std::string signature = slurp(archive.string() + ".minisig");
  // Taken after the archive is built and signed, so the growth printed later belongs to verifying
  // and extracting.
  const long baseline = peak_kib();
  std::printf("archive: %.1f MiB (an executable of %zu MiB of random bytes)\n",
              static_cast<double>(fs::file_size(archive)) / (1 << 20), mib);

  using clock = std::chrono::steady_clock;
  auto t0 = clock::now();
  auto verified = update::minisign::verify_file(archive, signature, *key);
  auto t1 = clock::now();
  if (!verified) {
    std::fprintf(stderr, "verify: %s\n", verified.error().c_str());
    return 1;
  }
  const long after_verify = peak_kib();
  fs::create_directories(tmp.path() / "out");
  // The 64-bit operand matters: 4 << 30 does not fit in a 32-bit int.
  auto bundle = update::archive::extract_bundle(archive, tmp.path() / "out", std::uint64_t{4} << 30);
  auto t2 = clock::now();
  if (!bundle) {
    std::fprintf(stderr, "extract: %s\n", bundle.error().c_str());
    return 1;
  }
  const auto ms = [](auto d) { return std::chrono::duration<double, std::milli>(d).count(); };
  std::printf("verify:  %8.1f ms  peak RSS %ld KiB (+%ld over the baseline)\n", ms(t1 - t0), after_verify,
              after_verify - baseline);
  // The growth is counted from the baseline, not from the end of verification. If both lines show
  // the same value, extraction stayed within the peak already reached.
  std::printf("extract: %8.1f ms  peak RSS %ld KiB (+%ld over the baseline)\n", ms(t2 - t1), peak_kib(),
              peak_kib() - baseline);
  std::printf("total:   %8.1f ms\n", ms(t2 - t0));
  return 0;
}
