// The program's own updater: asks the update feed for a newer version, downloads its archive,
// checks the archive's signature against the build's key, unpacks it beside the installed bundle,
// checks the unpacked bundle and swaps it in with one atomic exchange, and restarts into it.
//
// The feed is GET "<cloud origin><endpoint path>" with the target "linux", the architecture
// "x86_64" and this version filled in; it answers 204 (nothing newer) or a JSON object with
// "version", "url" and "signature" (the Base64 of the minisign signature file), plus optional
// "notes" and "pub_date". Both requests go over TLS verified against the system's roots and the
// cloud service's extra root, never carry the session token, never follow redirects and are
// size-capped. Every step blocks the calling thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "installation/update/minisign.h"

namespace update {

// An update the feed offers.
struct Offer {
  std::string version;
  std::string url;
  std::string signature;  // the text of the signature file
};

// The updater as the update logic uses it.
class Updater {
 public:
  virtual ~Updater() = default;
  // None when there is nothing newer.
  virtual std::expected<std::optional<Offer>, std::string> check() = 0;
  // Downloads, verifies and installs; on failure the installed bundle is left as it was.
  virtual std::expected<void, std::string> download_and_install(const Offer& offer) = 0;
};

struct FeedConfig {
  std::string feed_url;
  minisign::PublicKey key;
  std::optional<std::filesystem::path> extra_root;  // PEM roots trusted besides the system's
  std::string current_version;
  std::optional<std::filesystem::path> bundle;      // the installed bundle; none: cannot install
  std::uint64_t max_feed_bytes = 64 * 1024;
  std::uint64_t max_download_bytes = 512ull * 1024 * 1024;
  std::uint64_t max_unpacked_bytes = 2ull * 1024 * 1024 * 1024;
  std::chrono::milliseconds feed_timeout{20'000};
  std::chrono::milliseconds download_timeout{600'000};
};

// "<origin of base_url><endpoint_path>" with {{target}}, {{arch}} and {{current_version}} filled
// in. Error when the base URL has no https origin or the path does not start with "/".
std::expected<std::string, std::string> feed_url(std::string_view base_url, std::string_view endpoint_path,
                                                 std::string_view version);

// Reads the feed's reply. None for 204 and for an offer that is not newer than `current`.
std::expected<std::optional<Offer>, std::string> read_feed_reply(int status, std::string_view body,
                                                                 std::string_view current);

std::unique_ptr<Updater> make_feed_updater(FeedConfig config);

// The install step on its own: verifies `archive` against `signature`, unpacks it into a hidden
// folder beside `bundle`, checks that it holds this program at `version`, and exchanges it with
// `bundle` in one step. The folder is removed afterwards (with the old bundle in it on success).
std::expected<void, std::string> install_archive(const std::filesystem::path& archive, std::string_view signature,
                                                 const minisign::PublicKey& key, const std::filesystem::path& bundle,
                                                 std::string_view version, std::uint64_t max_unpacked_bytes);

// A hidden folder beside `bundle` for the download and the unpacked copy:
// ".<bundle name>.update-XXXXXX", the last six characters letters and digits.
std::expected<std::filesystem::path, std::string> make_work_dir(const std::filesystem::path& bundle);

// Removes the work folders that updates of this user left beside `bundle` when the program ended
// during one (killed, logged out): entries named like make_work_dir's that are folders of this
// user, never followed when they are links, with links inside removed as links. Call at start,
// before any update can begin. Answers how many were removed.
std::size_t remove_leftover_work(const std::filesystem::path& bundle);

// For the program's exit: confirms the program's one quit (shell/quit.h). From the moment a quit is
// asked, before it is confirmed, no update of this process starts, swaps a bundle in or restarts
// the program; a bundle already swapped in runs at the next start.
void begin_exit();
// Whether the program's quit is confirmed.
bool exiting();

// Held by an install attempt from the marker it writes to its end, so that the program's exit
// waits (within its bound, see remove_work_in_progress) for the attempt to settle what it leaves
// for the next start.
class ExitWait {
 public:
  ExitWait();
  ~ExitWait();
  ExitWait(const ExitWait&) = delete;
  ExitWait& operator=(const ExitWait&) = delete;
};

// For the program's exit: stops the download or install under way in this process, if any, waits
// up to `wait` for its thread to let go of its work folder (and for any ExitWait to end), then
// removes whatever is left of it. A stopped update never swaps its bundle in: the installed bundle
// stays the old one or is the whole new one, and nothing of the update stays behind.
void remove_work_in_progress(std::chrono::milliseconds wait);

// Replaces this process with `executable` and `args`, every descriptor closed on the way (the
// single-instance lock and the log files included). Answers only when that fails, or without
// trying once a quit is asked, from any source: a quit is never carried into the new image, and
// one asked while the image is being replaced ends the process.
std::string restart_into(const std::filesystem::path& executable, const std::vector<std::string>& args);
// The answer of restart_into when a quit came first.
inline constexpr std::string_view kRestartQuit = "the program is quitting";

// Removes `path` and everything below it, links as links; folders without their owner's rights
// (an archive's mode-000 folder) are given them first, so nothing stays behind.
void remove_tree(const std::filesystem::path& path, std::error_code& ec);

}  // namespace update
