// This Mac on the account's device list: the stored device identifier (`ensure_device_id`, kept
// under "device_id" in the store and minted anew when it was made on another machine), the
// registration record sent to POST /devices, and the bodies of the devices screen's commands.
//
// Contract for callers:
// - `ensure_device_id` holds the store's lock for its whole run, tools included; never call it
//   while holding that lock.
// - `register_device` sends nothing without a session token; `claim_device_or_reject` (after a
//   sign-in or sign-up) only logs a failed registration, so a sign-in never fails because of it.
// - The command bodies block on the network: run them as runtime tasks (the command table does).
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "cloud/client.h"
#include "platform/json.h"

namespace shell {
class AppHandle;
}

namespace cloud {

// This Mac's device identifier; never fails.
std::string ensure_device_id(const shell::AppHandle& app);

// The registration record (keys in ascending order; model and osVersion left out when absent).
json::Value registration_record(std::string_view device_id, std::string_view name, std::string_view app_version,
                                const std::optional<std::string>& model, const std::optional<std::string>& os_version);

std::expected<void, ApiErr> register_device(const shell::AppHandle& app);
void claim_device_or_reject(const shell::AppHandle& app);

// The `device_list` reply from the service's reply: devices, max, this_device_id.
json::Ordered device_list_dto(const json::Value& reply, std::string_view this_device_id);

// 1 to 200 bytes, each an ASCII letter or digit, '-', '.' or '_'.
bool acceptable_device_id(std::string_view id);

// Command bodies.
std::expected<void, std::string> register_device_cmd(const shell::AppHandle& app);
std::expected<json::Ordered, std::string> device_list(const shell::AppHandle& app);
std::expected<void, std::string> device_remove(const shell::AppHandle& app, std::string_view device_id);
std::expected<void, std::string> unpair_device(const shell::AppHandle& app);

}  // namespace cloud
