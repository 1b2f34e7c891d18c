#include "installation/update/updater.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <stop_token>
#include <utility>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "installation/bundle.h"
#include "installation/update/archive.h"
#include "installation/update/semver.h"
#include "lib/base64.h"
#include "platform/json.h"
#include "shell/quit.h"

namespace update {

namespace fs = std::filesystem;

namespace {

void curl_ready() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Where a transfer's body goes: memory or a file, never more than `limit` bytes.
struct Sink {
  std::string* memory = nullptr;
  std::FILE* file = nullptr;
  std::uint64_t limit = 0;
  std::uint64_t received = 0;
  bool too_large = false;
  bool write_failed = false;
  std::stop_token stop;  // ends the transfer when requested
};

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Sink*>(user)->stop.stop_requested() ? 1 : 0;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* s = static_cast<Sink*>(user);
  const std::size_t n = size * count;
  if (n > s->limit - s->received) {
    s->too_large = true;
    return 0;
  }
  s->received += n;
  if (s->memory != nullptr) {
    s->memory->append(data, n);
  } else if (std::fwrite(data, 1, n, s->file) != n) {
    s->write_failed = true;
    return 0;
  }
  return n;
}

struct Roots {
  std::vector<X509*> certs;
  ~Roots() {
    for (X509* c : certs) X509_free(c);
  }
};

CURLcode add_roots(CURL*, void* ssl_ctx, void* user) {
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  for (X509* cert : static_cast<Roots*>(user)->certs) X509_STORE_add_cert(store, cert);
  ERR_clear_error();
  return CURLE_OK;
}

std::expected<void, std::string> load_roots(const fs::path& pem, Roots& roots) {
  BIO* bio = BIO_new_file(pem.c_str(), "r");
  if (bio == nullptr) return std::unexpected(fmt::format("cannot read root certificate {}", pem.string()));
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) roots.certs.push_back(cert);
  ERR_clear_error();
  BIO_free(bio);
  if (roots.certs.empty()) return std::unexpected(fmt::format("no certificate in {}", pem.string()));
  return {};
}

// One GET of an https URL. Answers the status; the body went to the sink.
std::expected<long, std::string> fetch(const std::string& url, const std::optional<fs::path>& extra_root, Sink& sink,
                                       std::chrono::milliseconds timeout) {
  curl_ready();
  Roots roots;
  if (extra_root) {
    if (auto loaded = load_roots(*extra_root, roots); !loaded) return std::unexpected(loaded.error());
  }
  std::unique_ptr<CURL, void (*)(CURL*)> h(curl_easy_init(), &curl_easy_cleanup);
  if (!h) return std::unexpected(std::string("cannot start a request"));
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(h.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(h.get(), CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(h.get(), CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h.get(), CURLOPT_PROXY, "");
  curl_easy_setopt(h.get(), CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h.get(), CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h.get(), CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h.get(), CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(h.get(), CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(h.get(), CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(h.get(), CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h.get(), CURLOPT_XFERINFOFUNCTION, &on_progress);
  curl_easy_setopt(h.get(), CURLOPT_XFERINFODATA, &sink);
  if (!roots.certs.empty()) {
    curl_easy_setopt(h.get(), CURLOPT_SSL_CTX_FUNCTION, &add_roots);
    curl_easy_setopt(h.get(), CURLOPT_SSL_CTX_DATA, &roots);
  }
  const CURLcode code = curl_easy_perform(h.get());
  if (sink.stop.stop_requested()) return std::unexpected(std::string("the update was stopped"));
  if (sink.too_large) return std::unexpected(std::string("the reply is larger than allowed"));
  if (sink.write_failed) return std::unexpected(fmt::format("cannot save the download: {}", std::strerror(errno)));
  if (code != CURLE_OK) {
    return std::unexpected(errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(code)));
  }
  long status = 0;
  curl_easy_getinfo(h.get(), CURLINFO_RESPONSE_CODE, &status);
  return status;
}

void replace_all(std::string& s, std::string_view from, std::string_view to) {
  for (auto at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
}

// The work folders of the updates under way in this process, each with the stop its thread
// heeds, for remove_work_in_progress. The mutex also covers the exchange: an update asked to stop
// before it got there never swaps its bundle in.
std::mutex work_mutex;
std::condition_variable work_gone;
std::map<fs::path, std::stop_source> work_in_progress;
// How long an update's swap or restart waits for a quit that was asked to be decided (the main
// loop decides at once; a main loop held longer counts the quit as going ahead).
constexpr std::chrono::milliseconds kQuitDecision{5'000};
int exit_waits = 0;  // ExitWait objects alive, guarded by work_mutex

// Gives `dir` and every folder below it their owner's read, write and search rights, from the top
// down (a folder must be listed before what is in it can be reached). Links are not followed.
void open_folders(const fs::path& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return;
  if ((st.st_mode & S_IRWXU) != S_IRWXU) (void)::chmod(dir.c_str(), (st.st_mode & 07777) | S_IRWXU);
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code kind;
    if (it->is_directory(kind) && !it->is_symlink(kind)) open_folders(it->path());
  }
}

// One update's work folder, made at construction and removed at destruction.
class WorkDir {
 public:
  static std::expected<WorkDir, std::string> make(const fs::path& bundle) {
    std::lock_guard lock(work_mutex);
    if (!shell::quit::going_on(kQuitDecision)) return std::unexpected(std::string("the update was stopped"));
    auto dir = make_work_dir(bundle);
    if (!dir) return std::unexpected(dir.error());
    const std::stop_source& stop = work_in_progress[*dir];
    return WorkDir(*dir, stop.get_token());
  }
  WorkDir(WorkDir&& other) noexcept : path_(std::exchange(other.path_, {})), stop_(std::move(other.stop_)) {}
  WorkDir& operator=(WorkDir&&) = delete;
  ~WorkDir() {
    if (path_.empty()) return;
    std::lock_guard lock(work_mutex);
    std::error_code ec;
    remove_tree(path_, ec);
    work_in_progress.erase(path_);
    work_gone.notify_all();
  }
  const fs::path& path() const { return path_; }
  const std::stop_token& stop() const { return stop_; }

 private:
  WorkDir(fs::path path, std::stop_token stop) : path_(std::move(path)), stop_(std::move(stop)) {}
  fs::path path_;
  std::stop_token stop_;
};

class FeedUpdater final : public Updater {
 public:
  explicit FeedUpdater(FeedConfig config) : c_(std::move(config)) {}

  std::expected<std::optional<Offer>, std::string> check() override {
    std::string body;
    Sink sink{&body, nullptr, c_.max_feed_bytes, 0, false, false, {}};
    auto status = fetch(c_.feed_url, c_.extra_root, sink, c_.feed_timeout);
    if (!status) return std::unexpected(fmt::format("the update feed cannot be reached: {}", status.error()));
    return read_feed_reply(static_cast<int>(*status), body, c_.current_version);
  }

  std::expected<void, std::string> download_and_install(const Offer& offer) override {
    if (!c_.bundle) return std::unexpected(std::string("the program does not run from an application bundle"));
    auto work = WorkDir::make(*c_.bundle);
    if (!work) return std::unexpected(work.error());
    const fs::path archive = work->path() / "update.tar.gz";
    const std::stop_token stop = work->stop();
    {
      std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(archive.c_str(), "wbe"), &std::fclose);
      if (!file) return std::unexpected(fmt::format("cannot save the download: {}", std::strerror(errno)));
      Sink sink{nullptr, file.get(), c_.max_download_bytes, 0, false, false, stop};
      auto status = fetch(offer.url, c_.extra_root, sink, c_.download_timeout);
      if (!status) return std::unexpected(fmt::format("the download failed: {}", status.error()));
      if (*status != 200) return std::unexpected(fmt::format("the download failed: HTTP {}", *status));
      if (std::fflush(file.get()) != 0) return std::unexpected(fmt::format("cannot save the download: {}", std::strerror(errno)));
    }
    return install_in(*work, archive, offer);
  }

 private:
  std::expected<void, std::string> install_in(const WorkDir& work, const fs::path& archive, const Offer& offer);
  FeedConfig c_;
};

std::expected<void, std::string> install_into_work(const WorkDir& work_dir, const fs::path& archive,
                                                   std::string_view signature, const minisign::PublicKey& key,
                                                   const fs::path& bundle, std::string_view version,
                                                   std::uint64_t max_unpacked_bytes) {
  const fs::path& work = work_dir.path();
  // Nothing of the archive is read as an archive before its signature holds.
  if (auto verified = minisign::verify_file(archive, signature, key); !verified) return std::unexpected(verified.error());
  const fs::path unpacked = work / "unpacked";
  std::error_code ec;
  if (!fs::create_directory(unpacked, ec)) return std::unexpected(fmt::format("cannot unpack: {}", ec.message()));
  auto fresh = archive::extract_bundle(archive, unpacked, max_unpacked_bytes, work_dir.stop());
  if (!fresh) return std::unexpected(fresh.error());
  auto read = installation::read_bundle(fresh->bundle);
  if (!read) return std::unexpected(std::string("the archive does not hold this program"));
  if (read->shortVersion != version) {
    return std::unexpected(fmt::format("the archive holds version {}, not {}", read->shortVersion, version));
  }
  // Under the work lock, so that the exit's stop either comes before (and nothing is swapped in)
  // or after the exchange; not while a quit is asked, and only a bundle with every file of the
  // archive in it.
  std::lock_guard lock(work_mutex);
  if (work_dir.stop().stop_requested() || !shell::quit::going_on(kQuitDecision)) {
    return std::unexpected(std::string("the update was stopped"));
  }
  if (auto complete = archive::check_complete(*fresh); !complete) return std::unexpected(complete.error());
  // One exchange: the installed path always names a whole bundle, old or new.
  if (::renameat2(AT_FDCWD, bundle.c_str(), AT_FDCWD, fresh->bundle.c_str(), RENAME_EXCHANGE) != 0) {
    return std::unexpected(fmt::format("cannot replace the application: {}", std::strerror(errno)));
  }
  return {};
}

std::expected<void, std::string> FeedUpdater::install_in(const WorkDir& work, const fs::path& archive,
                                                         const Offer& offer) {
  return install_into_work(work, archive, offer.signature, c_.key, *c_.bundle, offer.version, c_.max_unpacked_bytes);
}

}  // namespace

std::expected<std::string, std::string> feed_url(std::string_view base_url, std::string_view endpoint_path,
                                                 std::string_view version) {
  constexpr std::string_view kScheme = "https://";
  if (!base_url.starts_with(kScheme)) return std::unexpected(std::string("the cloud base URL is not an https URL"));
  const auto host_end = base_url.find_first_of("/?#", kScheme.size());
  const std::string_view origin = base_url.substr(0, host_end);
  if (origin.size() == kScheme.size()) return std::unexpected(std::string("the cloud base URL has no host"));
  if (!endpoint_path.starts_with('/')) return std::unexpected(std::string("the update endpoint is not a path"));
  std::string path(endpoint_path);
  replace_all(path, "{{target}}", "linux");
  replace_all(path, "{{arch}}", "x86_64");
  std::string escaped;
  for (char ch : version) {
    const auto u = static_cast<unsigned char>(ch);
    if (std::isalnum(u) || ch == '.' || ch == '-' || ch == '+' || ch == '_') {
      escaped += ch;
    } else {
      escaped += fmt::format("%{:02X}", u);
    }
  }
  replace_all(path, "{{current_version}}", escaped);
  return std::string(origin) + path;
}

std::expected<std::optional<Offer>, std::string> read_feed_reply(int status, std::string_view body,
                                                                 std::string_view current) {
  if (status == 204) return std::nullopt;
  if (status != 200) return std::unexpected(fmt::format("the update feed answered HTTP {}", status));
  auto doc = json::parse_strict(body);
  if (!doc || !doc->is_object()) return std::unexpected(std::string("the update feed's reply is not a JSON object"));
  Offer offer;
  for (auto [key, slot] : {std::pair{"version", &offer.version}, {"url", &offer.url}, {"signature", &offer.signature}}) {
    auto it = doc->find(key);
    if (it == doc->end() || !it->is_string() || it->get<std::string>().empty()) {
      return std::unexpected(fmt::format("the update feed's reply has no {}", key));
    }
    *slot = it->get<std::string>();
  }
  auto offered = semver::parse(offer.version);
  if (!offered) return std::unexpected(fmt::format("the update feed offers an invalid version: {}", offer.version));
  if (!offer.url.starts_with("https://")) return std::unexpected(std::string("the update feed's download is not https"));
  auto signature = base64::decode(offer.signature);
  if (!signature) return std::unexpected(std::string("the update feed's signature is not Base64"));
  offer.signature = std::move(*signature);
  auto mine = semver::parse(current);
  // Only a newer version is an update: never a downgrade, never the same again.
  if (mine && semver::compare(*offered, *mine) <= 0) return std::nullopt;
  return offer;
}

std::unique_ptr<Updater> make_feed_updater(FeedConfig config) { return std::make_unique<FeedUpdater>(std::move(config)); }

std::expected<fs::path, std::string> make_work_dir(const fs::path& bundle) {
  std::string pattern = (bundle.parent_path() / ("." + bundle.filename().string() + ".update-XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    return std::unexpected(fmt::format("cannot make room for the update: {}", std::strerror(errno)));
  }
  return fs::path(pattern);
}

std::expected<void, std::string> install_archive(const fs::path& archive, std::string_view signature,
                                                 const minisign::PublicKey& key, const fs::path& bundle,
                                                 std::string_view version, std::uint64_t max_unpacked_bytes) {
  auto work = WorkDir::make(bundle);
  if (!work) return std::unexpected(work.error());
  return install_into_work(*work, archive, signature, key, bundle, version, max_unpacked_bytes);
}

std::size_t remove_leftover_work(const fs::path& bundle) {
  const std::string prefix = "." + bundle.filename().string() + ".update-";
  auto ours = [&](const std::string& name) {
    if (name.size() != prefix.size() + 6 || !name.starts_with(prefix)) return false;
    return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(),
                       [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; });
  };
  std::size_t removed = 0;
  std::error_code ec;
  for (fs::directory_iterator it(bundle.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path path = it->path();
    if (!ours(path.filename().string())) continue;
    // lstat: a link with that name is not ours to follow, and another user's folder not ours at all.
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) continue;
    std::lock_guard lock(work_mutex);
    if (work_in_progress.contains(path)) continue;
    std::error_code failed;
    remove_tree(path, failed);
    if (!failed) ++removed;
  }
  return removed;
}

void remove_work_in_progress(std::chrono::milliseconds wait) {
  std::unique_lock lock(work_mutex);
  for (auto& [dir, stop] : work_in_progress) stop.request_stop();
  // Its thread stops between two blocks and removes its own folder; one that does not within the
  // bound can no longer swap anything in (the stop is checked under this lock) nor make the folder
  // again (the unpacking makes nothing in a removed folder).
  work_gone.wait_for(lock, wait, [] { return work_in_progress.empty() && exit_waits == 0; });
  for (const auto& [dir, stop] : work_in_progress) {
    std::error_code ec;
    remove_tree(dir, ec);
  }
}

void begin_exit() { shell::quit::confirm(); }

bool exiting() { return shell::quit::confirmed(); }

ExitWait::ExitWait() {
  std::lock_guard lock(work_mutex);
  ++exit_waits;
}

ExitWait::~ExitWait() {
  std::lock_guard lock(work_mutex);
  --exit_waits;
  work_gone.notify_all();
}

void remove_tree(const fs::path& path, std::error_code& ec) {
  open_folders(path);
  fs::remove_all(path, ec);
}

std::string restart_into(const fs::path& executable, const std::vector<std::string>& args) {
  spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& logger) { logger->flush(); });
  // Whatever a library opened without close-on-exec must not leak into the new image: a kept
  // lock would make the restarted program think another copy runs.
  if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    for (int fd = 3; fd < 65536; ++fd) {
      const int flags = ::fcntl(fd, F_GETFD);
      if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    }
  }
  std::vector<std::string> copy = args;
  if (copy.empty()) copy.push_back(executable.string());
  std::vector<char*> argv;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  // A quit asked from anywhere, decided or not yet, comes first and nothing is restarted; one
  // asked from here on ends the process outright.
  if (!shell::quit::begin_restart(kQuitDecision)) return std::string(kRestartQuit);
  ::execv(executable.c_str(), argv.data());
  const int failed = errno;
  shell::quit::end_restart();
  return fmt::format("restart failed: {}", std::strerror(failed));
}

}  // namespace update
