#include "store/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <vector>

#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include "store/paths.h"

namespace klog {

namespace fs = std::filesystem;

namespace {

// A log file that never grows past its limit: a line that would take it past the limit moves the
// file to its previous name ("Kelvane.log.1", replacing an older one) and starts a fresh one, so
// a burst of lines never erases what came just before it (the start-up among it). The files are
// the user's alone (0600, tightened when an earlier run left them wider).
class CappedFileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  CappedFileSink(fs::path path, std::uint64_t limit) : path_(std::move(path)), limit_(limit) {}
  ~CappedFileSink() override {
    if (file_ != nullptr) std::fclose(file_);
  }

  // Opens the file for appending, keeping what an earlier run wrote.
  std::expected<void, std::string> open() {
    std::lock_guard lock(mutex_);
    return open_locked(O_APPEND);
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t line;
    formatter_->format(msg, line);
    std::uint64_t n = line.size();
    if (file_ == nullptr || size_ + n > limit_) restart();
    if (file_ == nullptr) return;  // the folder went away; nothing to write to
    if (n > limit_) n = limit_;    // one oversized line still keeps the file within its limit
    size_ += std::fwrite(line.data(), 1, n, file_);
  }

  void flush_() override {
    if (file_ != nullptr) std::fflush(file_);
  }

 private:
  // Close-on-exec: the programs we start, the helper among them, must not hold our log open.
  std::expected<void, std::string> open_locked(int mode) {
    if (file_ != nullptr) std::fclose(file_);
    file_ = nullptr;
    size_ = 0;
    const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | mode, 0600);
    if (fd < 0) return std::unexpected("cannot open log file " + path_.string() + ": " + std::strerror(errno));
    (void)::fchmod(fd, 0600);
    file_ = ::fdopen(fd, "ab");
    if (file_ == nullptr) {
      const int err = errno;
      ::close(fd);
      return std::unexpected("cannot open log file " + path_.string() + ": " + std::strerror(err));
    }
    if (std::fseek(file_, 0, SEEK_END) == 0) {
      long at = std::ftell(file_);
      if (at > 0) size_ = static_cast<std::uint64_t>(at);
    }
    return {};
  }

  void restart() {
    if (file_ != nullptr) {
      std::fclose(file_);
      file_ = nullptr;
    }
    fs::path previous = path_;
    previous += kPreviousSuffix;
    std::error_code ec;
    fs::rename(path_, previous, ec);
    if (ec) fs::remove(path_, ec);
    (void)open_locked(O_TRUNC);
  }

  fs::path path_;
  std::uint64_t limit_;
  std::FILE* file_ = nullptr;
  std::uint64_t size_ = 0;
};

constexpr std::string_view kLevelNames[] = {"TRACE", "DEBUG", "INFO", "WARN", "ERROR"};

std::shared_ptr<spdlog::logger> make_logger(std::vector<spdlog::sink_ptr> sinks) {
  auto logger = std::make_shared<spdlog::logger>("kelvane", sinks.begin(), sinks.end());
  // The level filter is ours (`enabled`); spdlog passes everything it is given.
  logger->set_level(spdlog::level::trace);
  logger->flush_on(spdlog::level::trace);
  logger->set_formatter(std::make_unique<spdlog::pattern_formatter>("[%Y-%m-%d][%H:%M:%S]%v"));
  return logger;
}

std::shared_ptr<spdlog::logger> console_only() {
  return make_logger({std::make_shared<spdlog::sinks::stdout_sink_mt>()});
}

std::atomic<std::shared_ptr<spdlog::logger>>& current() {
  // Never destroyed: detached threads may still log while the process exits.
  static auto* logger = new std::atomic<std::shared_ptr<spdlog::logger>>(console_only());
  return *logger;
}

}  // namespace

std::expected<fs::path, std::string> default_dir() {
  const char* home = std::getenv("HOME");
  if (home == nullptr) return std::unexpected(std::string("HOME is not set"));
  return fs::path(home) / "Library" / "Logs" / "in.kelvane.desktop";
}

std::expected<void, std::string> init(const Options& options) {
  std::error_code ec;
  fs::create_directories(options.dir, ec);
  if (ec) return std::unexpected("cannot create log folder " + options.dir.string() + ": " + ec.message());
  // The lines name the account's e-mail address and what the user blocks: the folder and every
  // file in it (the previous files too) are the user's alone.
  paths::make_private(options.dir);

  std::vector<spdlog::sink_ptr> sinks;
  if (options.console) sinks.push_back(std::make_shared<spdlog::sinks::stdout_sink_mt>());
  for (std::string_view name : {kAppFileName, kSecondFileName}) {
    auto file = std::make_shared<CappedFileSink>(options.dir / name, kMaxFileBytes);
    if (auto opened = file->open(); !opened) return std::unexpected(opened.error());
    sinks.push_back(std::move(file));
  }
  current().store(make_logger(std::move(sinks)));
  return {};
}

void flush() { current().load()->flush(); }

void shutdown() {
  auto old = current().exchange(console_only());
  old->flush();
}

bool enabled(Level level, std::string_view target) {
  Level floor = Level::info;
  std::string_view first = target.substr(0, target.find("::"));
  if (first == "http") floor = Level::warn;
  return level >= floor;
}

void write(Level level, std::string_view target, std::string_view message) {
  if (!enabled(level, target)) return;
  static constexpr spdlog::level::level_enum kMap[] = {spdlog::level::trace, spdlog::level::debug,
                                                       spdlog::level::info, spdlog::level::warn,
                                                       spdlog::level::err};
  auto index = static_cast<std::size_t>(level);
  current().load()->log(kMap[index], "[{}][{}] {}", target, kLevelNames[index], message);
}

std::string quoted(std::string_view text) {
  if (text.size() <= kMaxQuotedBytes) return fmt::format("{:?}", text);
  // Cut before a character, not inside one; a cut inside would only show as \x escapes anyway.
  std::size_t cut = kMaxQuotedBytes;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return fmt::format("{:?}… ({} bytes)", text.substr(0, cut), text.size());
}

}  // namespace klog
