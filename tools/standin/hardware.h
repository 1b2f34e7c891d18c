// The simulated Mac's hardware: what `ioreg`, `scutil`, `sysctl`, `sw_vers`, `diskutil` and
// `networksetup` report, kept in <root>/hardware.json and edited with `macsimctl hardware`.
//
// A root without the file gets one on first use, with a platform UUID, volume UUID and Wi-Fi
// address of its own, so two simulated Macs are two machines. A member that is null or absent is
// hardware the tool cannot read (the tool then fails or leaves the line out, as on a Mac).
//
//   {"platformUUID": "4C4C4544-...", "computerName": "Simulated Mac", "model": "Mac14,3",
//    "osVersion": "14.5", "volumeUUID": "0A81F3B1-...",
//    "hardwarePorts": [{"port": "Wi-Fi", "device": "en0", "address": "a4:83:e7:12:34:56"}]}
//
// Any thread or process: minting creates the file once (a temporary linked into place), edits
// replace it whole.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

namespace standin {

std::filesystem::path hardwareFile(const std::filesystem::path& root);

// The hardware of `root`, minted and saved first when the file is missing. Error: the file cannot
// be read or written, or is not a JSON object.
std::expected<nlohmann::json, std::string> loadHardware(const std::filesystem::path& root);

// Replaces the file with `hardware` (an object).
std::expected<void, std::string> saveHardware(const std::filesystem::path& root, const nlohmann::json& hardware);

// A new machine: random UUIDs (upper case, as the Mac prints them) and a Wi-Fi address.
nlohmann::json mintHardware();

}  // namespace standin
