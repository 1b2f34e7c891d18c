// Three small services of the page: opening a link of the product's own website in the user's
// browser, opening the Notifications settings pane, and saving an image the page rendered into
// the Downloads folder (revealed in the file manager afterwards).
//
// The link opener is narrow on purpose: only https links to an exact list of hosts (the setting
// "linkHosts") are handed to the system, rebuilt from what was checked, and the page's text is
// refused before anything opens when any rule fails. An image is never written over an existing file or through a symbolic
// link. Nothing here logs; every refusal is the error text the page receives.
//
// All of it runs on the caller's thread (the main thread for the commands) and starts the
// system's handler without waiting for it.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "platform/opener.h"

namespace lib {

inline constexpr std::size_t kMaxUrlBytes = 2048;
inline constexpr const char* kNotificationSettingsAddress =
    "x-apple.systempreferences:com.apple.Notifications-Settings.extension";

// The checks of `open_url_checked` without the opening: the link to hand on, rebuilt from the
// parts that were checked ("https://", the allowed host, then path, query and fragment
// percent-encoded where readers could differ), or the first rule the text breaks, as the text the
// page sees ("url is too long", ..., "url has an ambiguous host", "url host is not one we open").
// A "\" or a second "@" where a reader of the generic syntax sees the authority is refused: such
// a link names one host to the browser and another to other readers.
std::expected<std::string, std::string> check_url(std::string_view url, const std::vector<std::string>& allowed_hosts);

// Checks the link and hands the rebuilt link (never the text as received) to the opener. Errors:
// those of `check_url`, "could not open the link: {}".
std::expected<void, std::string> open_url_checked(std::string_view url, platform::Opener& opener,
                                                  const std::vector<std::string>& allowed_hosts);
// The same with the system's opener and the configured hosts.
std::expected<void, std::string> open_url_checked(std::string_view url);

// Error: "could not open Notification settings: {}".
std::expected<void, std::string> open_notification_settings(platform::Opener& opener);
std::expected<void, std::string> open_notification_settings();

// The file name `save_png` starts from: only ASCII letters, digits, "-" and "." are kept.
std::string clean_file_name(std::string_view name);

// Decodes the Base64 image of a data URL, which must be a PNG image (its signature), writes it as
// a new file "{stem}.png" into $HOME/Downloads, whatever extension the name had (a taken name
// becomes "{stem}-2.png", "{stem}-3.png", ...; an empty stem starts at "-2.png"), asks the opener to
// reveal it, and answers the file's path. Errors: "not a base64 data URL", "bad image data: {}"
// ("bad image data: not a PNG image" for other bytes), "HOME is not set", "cannot save the image:
// {}". A failed export leaves no file behind; a failed reveal is ignored.
std::expected<std::string, std::string> save_png(std::string_view data_url, std::string_view filename,
                                                 platform::Opener& opener);
std::expected<std::string, std::string> save_png(std::string_view data_url, std::string_view filename);

// The system's opener, made once.
platform::Opener& system_opener();

}  // namespace lib
