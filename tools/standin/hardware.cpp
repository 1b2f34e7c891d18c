/*
 * Gives each simulated Mac a lasting identity: the first load mints random identifiers and stores
 * them as JSON, and later loads read the same values back. Both minting and saving write a
 * temporary file in the root and then put it in place in one step, so a reader does not meet a
 * half-written file. They differ in that step: minting links, which yields to a file already
 * there, while saving renames, which replaces it.
 */
#include "standin/hardware.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

#include "platform/input_file.h"

namespace standin {

namespace {

namespace fs = std::filesystem;

std::array<std::uint8_t, 16> randomBytes() {
  std::array<std::uint8_t, 16> b{};
  if (::getrandom(b.data(), b.size(), 0) != static_cast<ssize_t>(b.size())) {
    // Entropy is not a matter of safety here; distinct machines are.
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>((::getpid() >> (i % 4)) + i * 37);
  }
  return b;
}

std::string uuidUpper() {
  auto b = randomBytes();
  // Marks the value as a random (version 4) UUID: the high half of byte 6 becomes 4, so AB turns
  // into 4B, and the top two bits of byte 8 become 10, so F7 turns into B7.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  std::string out;
  char hex[3];
  for (std::size_t i = 0; i < b.size(); ++i) {
    // Hyphens before these bytes give the usual groups of 8, 4, 4, 4 and 12 digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    std::snprintf(hex, sizeof hex, "%02X", b[i]);
    out += hex;
  }
  return out;
}

std::expected<void, std::string> writeTemp(const fs::path& temp, const nlohmann::json& hardware) {
  std::ofstream out(temp, std::ios::binary | std::ios::trunc);
  out << hardware.dump(2) << "\n";
  // Flushed before the test, since a full disk may show only when the buffer is written out. A
  // failed open leaves the stream failed as well, so one test covers both.
  out.flush();
  if (!out) return std::unexpected("cannot write " + temp.string());
  return {};
}

}  // namespace

fs::path hardwareFile(const fs::path& root) { return root / "hardware.json"; }

nlohmann::json mintHardware() {
  const auto b = randomBytes();
  // Six pairs of digits and five colons make 17 characters, plus the closing zero.
  char address[18];
  // Apple's vendor prefix: a universally administered, individual address.
  std::snprintf(address, sizeof address, "a4:83:e7:%02x:%02x:%02x", b[0], b[1], b[2]);
  return {
      {"platformUUID", uuidUpper()},
      {"computerName", "Simulated Mac"},
      {"model", "Mac14,3"},
      {"osVersion", "14.5"},
      {"volumeUUID", uuidUpper()},
      {"hardwarePorts", nlohmann::json::array({{{"port", "Wi-Fi"}, {"device", "en0"}, {"address", address}}})},
  };
}

std::expected<nlohmann::json, std::string> loadHardware(const fs::path& root) {
  const fs::path file = hardwareFile(root);
  if (!fs::exists(file)) {
    std::error_code ec;
    fs::create_directories(root, ec);
    // In the same folder as the target because a hard link cannot cross file systems; the process
    // id keeps two minting processes from sharing a temporary.
    const fs::path temp = root / (".hardware." + std::to_string(::getpid()) + ".json");
    if (auto written = writeTemp(temp, mintHardware()); !written) return std::unexpected(written.error());
    // link() never replaces: when another process minted first, its machine stands.
    if (::link(temp.c_str(), file.c_str()) != 0 && errno != EEXIST) {
      // Read before the removal, which may change errno.
      const std::string why = std::strerror(errno);
      fs::remove(temp, ec);
      return std::unexpected("cannot create " + file.string() + ": " + why);
    }
    // After a successful link both names lead to the same data, so removing this one leaves
    // hardware.json whole. When another process won, this drops the unused machine and the read
    // below returns the winner's.
    fs::remove(temp, ec);
  }
  // A folder or anything else but a readable file there is an error in words (a stream would throw).
  const auto text = platform::readInputText(file, {.followLinks = true});
  if (!text) return std::unexpected("cannot read " + file.string());
  // With exceptions turned off, bad JSON comes back as a discarded value, tested next.
  auto doc = nlohmann::json::parse(*text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::unexpected(file.string() + " is not a JSON object");
  return doc;
}

std::expected<void, std::string> saveHardware(const fs::path& root, const nlohmann::json& hardware) {
  // Refused here because loadHardware would reject such a file on the next read.
  if (!hardware.is_object()) return std::unexpected(std::string("hardware must be a JSON object"));
  std::error_code ec;
  fs::create_directories(root, ec);
  const fs::path temp = root / (".hardware." + std::to_string(::getpid()) + ".json");
  if (auto written = writeTemp(temp, hardware); !written) return written;
  // No lock is taken: of two savers the later rename stands, and changes made by the other are
  // lost.
  fs::rename(temp, hardwareFile(root), ec);
  if (ec) return std::unexpected("cannot replace " + hardwareFile(root).string() + ": " + ec.message());
  return {};
}

}  // namespace standin
