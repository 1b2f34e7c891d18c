/*
 * Registers this Mac with the cloud service, lists the registered devices and removes them. Every
 * path to the service first asks load_token and stops without a token, then settles the identifier
 * through ensure_device_id where this machine's own is needed, and only then sends. Failures of
 * listing and removal go through map_api_err; register_device hands back the ApiErr itself, which
 * its two callers treat differently.
 */
#include "cloud/devices.h"

#include <limits>

#include "cloud/device.h"
#include "cloud/guard.h"
#include "cloud/session.h"
#include "shell/app.h"
#include "store/db.h"
#include "store/log.h"

namespace cloud {

namespace {

constexpr std::string_view kTarget = "kelvane_lib::cloud";
constexpr std::string_view kNotAuthenticated = "not_authenticated";

std::string mint(const shell::AppHandle& app) {
  if (auto uuid = device::platform_uuid()) return "mac-" + *uuid;
  return device::fallback_id(app);
}

std::string devices_path(std::string_view id) { return "/devices/" + path_segment(id); }

// Sorts the keys of every object at every depth (a device entry is passed on with its keys in
// ascending order; the entries themselves stay in the service's order).
json::Ordered sorted(const json::Value& v) { return json::Ordered::parse(v.dump()); }

}  // namespace

std::string ensure_device_id(const shell::AppHandle& app) {
  auto store = app.try_state<db::Db>();
  if (!store) return mint(app);
  auto conn = store->conn();
  if (auto stored = db::get_device_id(*conn)) {
    // A stored identifier is kept unless install_moved reports it as another machine's; then a
    // newly minted one overwrites it.
    if (!guard::install_moved(*stored)) return *stored;
    klog::warn(kTarget, "device id {} is not this machine's — re-minting", *stored);
  }
  std::string id = mint(app);
  (void)db::set_device_id(*conn, id);
  return id;
}

json::Value registration_record(std::string_view device_id, std::string_view name, std::string_view app_version,
                                const std::optional<std::string>& model, const std::optional<std::string>& os_version) {
  json::Value record = json::Value::object();
  record["name"] = std::string(name);
  record["platform"] = "macos";
  record["kind"] = "desktop";
  record["deviceId"] = std::string(device_id);
  record["appVersion"] = std::string(app_version);
  // Unreadable values are left out of the record, unlike in device_info, which gives them as null.
  if (model) record["model"] = *model;
  if (os_version) record["osVersion"] = *os_version;
  return record;
}

std::expected<void, ApiErr> register_device(const shell::AppHandle& app) {
  auto token = load_token();
  // Being signed out counts as success: nothing is sent, and the check comes first so that no
  // identifier is minted and no tool run for it.
  if (!token) return {};
  const std::string id = ensure_device_id(app);
  const std::string name = device::computer_name();
  auto model = device::hardware_model();
  auto os = device::os_version();
  return post_auth("/devices", *token, registration_record(id, name, app.config().version, model, os));
}

void claim_device_or_reject(const shell::AppHandle& app) {
  // A failure, a 409 included, ends as this warning; the caller learns nothing of it.
  if (auto r = register_device(app); !r)
    klog::warn(kTarget, "device registration failed ({}): {}", r.error().status, klog::quoted(r.error().message));
}

json::Ordered device_list_dto(const json::Value& reply, std::string_view this_device_id) {
  json::Ordered dto = json::Ordered::object();
  json::Ordered devices = json::Ordered::array();
  if (reply.is_object()) {
    if (auto it = reply.find("devices"); it != reply.end() && it->is_array())
      for (const auto& entry : *it) devices.push_back(sorted(entry));
  }
  dto["devices"] = std::move(devices);
  json::Ordered max(nullptr);
  if (reply.is_object()) {
    if (auto it = reply.find("max"); it != reply.end()) {
      // is_number_integer is true for unsigned numbers too, so they are excluded here and
      // range-checked below. A max of 5 parses as unsigned and becomes 5, while
      // 9223372036854775808, one above the signed limit, stays null, as do a fraction and a
      // string.
      if (it->is_number_integer() && !it->is_number_unsigned()) {
        max = it->get<std::int64_t>();
      } else if (it->is_number_unsigned() &&
                 it->get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        max = static_cast<std::int64_t>(it->get<std::uint64_t>());
      }
    }
  }
  dto["max"] = std::move(max);
  dto["this_device_id"] = std::string(this_device_id);
  return dto;
}

// Accepts 1 to 200 bytes of plain ASCII. A dot passes here and path_segment encodes it later:
// "mac-1.2" goes out as "mac-1%2E2".
bool acceptable_device_id(std::string_view id) {
  if (id.empty() || id.size() > 200) return false;
  for (char c : id) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '.' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::expected<void, std::string> register_device_cmd(const shell::AppHandle& app) {
  auto r = register_device(app);
  if (r) return {};
  // A 409 is returned as success with only a warning logged; other failures return their message
  // as it is, without map_api_err.
  if (r.error().status == 409) {
    klog::warn(kTarget, "device slot unavailable: {}", klog::quoted(r.error().message));
    return {};
  }
  return std::unexpected(std::move(r.error().message));
}

std::expected<json::Ordered, std::string> device_list(const shell::AppHandle& app) {
  auto token = load_token();
  if (!token) return std::unexpected(std::string(kNotAuthenticated));
  const std::string id = ensure_device_id(app);
  auto reply = get_auth("/devices", *token);
  if (!reply) return std::unexpected(map_api_err(app, std::move(reply.error())));
  return device_list_dto(*reply, id);
}

std::expected<void, std::string> device_remove(const shell::AppHandle& app, std::string_view device_id) {
  auto token = load_token();
  if (!token) return std::unexpected(std::string(kNotAuthenticated));
  if (!acceptable_device_id(device_id)) return std::unexpected(std::string("invalid device id"));
  auto r = delete_auth(devices_path(device_id), *token);
  if (!r) return std::unexpected(map_api_err(app, std::move(r.error())));
  return {};
}

std::expected<void, std::string> unpair_device(const shell::AppHandle& app) {
  auto token = load_token();
  if (!token) return std::unexpected(std::string(kNotAuthenticated));
  const std::string id = ensure_device_id(app);
  // The identifier is this machine's own, so acceptable_device_id is not asked; path_segment still
  // encodes it. It stays stored after the removal.
  auto r = delete_auth(devices_path(id), *token);
  if (!r) return std::unexpected(map_api_err(app, std::move(r.error())));
  return {};
}

}  // namespace cloud
