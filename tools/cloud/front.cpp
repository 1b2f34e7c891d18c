#include "front.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <string_view>

namespace kelvane_cloud {

namespace {

std::int64_t mono_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// Waits until the socket is ready for `events` or the deadline passes.
bool wait_ready(int fd, short events, std::int64_t deadline_ms) {
  for (;;) {
    std::int64_t left = deadline_ms - mono_ms();
    if (left <= 0) return false;
    pollfd p{fd, events, 0};
    int r = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left, INT_MAX)));
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return false;
  }
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

char listen_tag, wake_tag;

}  // namespace

struct Front::Conn {
  int fd = -1;
  SSL* ssl = nullptr;
  bool handshaken = false;
  bool idle = false;  // parked between requests
  std::int64_t deadline = 0;
  std::string in;     // bytes read and not yet consumed by the request processor
  std::size_t pos = 0;
};

namespace {

enum class Want { nothing, read, write, closed };

// The request processor's view of a connection: reads come from what was buffered before the
// request was handed over (and, for what was not, from the socket within a deadline); writes go
// straight out.
class ConnStream final : public httplib::Stream {
 public:
  ConnStream(Front::Conn& c, std::int64_t io_ms) : c_(c), io_ms_(io_ms) {}

  bool is_readable() const override {
    return c_.pos < c_.in.size() || SSL_pending(c_.ssl) > 0 || wait_ready(c_.fd, POLLIN, mono_ms() + io_ms_);
  }
  bool is_writable() const override { return wait_ready(c_.fd, POLLOUT, mono_ms() + io_ms_); }

  ssize_t read(char* ptr, size_t size) override {
    if (c_.pos < c_.in.size()) {
      std::size_t n = std::min(size, c_.in.size() - c_.pos);
      std::memcpy(ptr, c_.in.data() + c_.pos, n);
      c_.pos += n;
      return static_cast<ssize_t>(n);
    }
    std::int64_t deadline = mono_ms() + io_ms_;
    for (;;) {
      ERR_clear_error();
      int r = SSL_read(c_.ssl, ptr, static_cast<int>(std::min<size_t>(size, INT_MAX)));
      if (r > 0) return r;
      int e = SSL_get_error(c_.ssl, r);
      if (e == SSL_ERROR_WANT_READ && wait_ready(c_.fd, POLLIN, deadline)) continue;
      if (e == SSL_ERROR_WANT_WRITE && wait_ready(c_.fd, POLLOUT, deadline)) continue;
      return e == SSL_ERROR_ZERO_RETURN ? 0 : -1;
    }
  }

  ssize_t write(const char* ptr, size_t size) override {
    std::size_t done = 0;
    std::int64_t deadline = mono_ms() + io_ms_;
    while (done < size) {
      ERR_clear_error();
      int r = SSL_write(c_.ssl, ptr + done, static_cast<int>(std::min<size_t>(size - done, INT_MAX)));
      if (r > 0) {
        done += static_cast<std::size_t>(r);
        continue;
      }
      int e = SSL_get_error(c_.ssl, r);
      if (e == SSL_ERROR_WANT_WRITE && wait_ready(c_.fd, POLLOUT, deadline)) continue;
      if (e == SSL_ERROR_WANT_READ && wait_ready(c_.fd, POLLIN, deadline)) continue;
      return -1;
    }
    return static_cast<ssize_t>(size);
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override { address(true, ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { address(false, ip, port); }
  socket_t socket() const override { return c_.fd; }

 private:
  void address(bool peer, std::string& ip, int& port) const {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    int r = peer ? ::getpeername(c_.fd, reinterpret_cast<sockaddr*>(&addr), &len)
                 : ::getsockname(c_.fd, reinterpret_cast<sockaddr*>(&addr), &len);
    if (r != 0) return;
    char text[INET6_ADDRSTRLEN] = {};
    if (addr.ss_family == AF_INET) {
      auto* a = reinterpret_cast<sockaddr_in*>(&addr);
      ::inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
      port = ntohs(a->sin_port);
    } else if (addr.ss_family == AF_INET6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&addr);
      ::inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
      port = ntohs(a->sin6_port);
    }
    ip = text;
  }

  Front::Conn& c_;
  std::int64_t io_ms_;
};

// Whether the buffer holds a whole request: its headers and, when it announces one, its body.
// A chunked body or an "Expect: 100-continue" is read by the request processor itself.
enum class Buffered { partial, whole, too_large };

Buffered buffered_request(std::string_view v, std::size_t max_header_bytes, std::size_t max_body) {
  std::size_t end = v.find("\r\n\r\n");
  if (end == std::string_view::npos) return v.size() > max_header_bytes ? Buffered::too_large : Buffered::partial;
  if (end > max_header_bytes) return Buffered::too_large;
  std::string_view head = v.substr(0, end + 2);
  std::size_t need = end + 4;
  std::size_t line_start = head.find("\r\n");
  while (line_start != std::string_view::npos && line_start + 2 < head.size()) {
    std::size_t from = line_start + 2;
    std::size_t to = head.find("\r\n", from);
    std::string_view line = head.substr(from, to - from);
    line_start = to;
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view name = trim(line.substr(0, colon)), value = trim(line.substr(colon + 1));
    if (iequals(name, "transfer-encoding") || iequals(name, "expect")) return Buffered::whole;
    if (iequals(name, "content-length")) {
      std::size_t len = 0;
      for (char ch : value) {
        if (ch < '0' || ch > '9' || len > max_body) return Buffered::whole;  // the processor answers it
        len = len * 10 + static_cast<std::size_t>(ch - '0');
      }
      if (len > max_body) return Buffered::whole;
      need += len;
    }
  }
  return v.size() >= need ? Buffered::whole : Buffered::partial;
}

}  // namespace

Front::Front(FrontLimits limits) : limits_(limits) {}

Front::~Front() {
  shutdown();
  if (ctx_) SSL_CTX_free(ctx_);
}

std::expected<void, std::string> Front::load_certificate(const std::filesystem::path& certificate,
                                                         const std::filesystem::path& key) {
  ctx_ = SSL_CTX_new(TLS_server_method());
  if (!ctx_) return std::unexpected("cannot make a TLS context");
  SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
  SSL_CTX_set_options(ctx_, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
  SSL_CTX_set_mode(ctx_, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  if (SSL_CTX_use_certificate_chain_file(ctx_, certificate.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx_, key.c_str(), SSL_FILETYPE_PEM) != 1 || SSL_CTX_check_private_key(ctx_) != 1) {
    ERR_clear_error();
    return std::unexpected("cannot load the server certificate");
  }
  return {};
}

std::expected<int, std::string> Front::bind(const std::string& host, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(std::string("cannot make a socket: ") + std::strerror(errno));
  // Address reuse lets a restart bind while old connections linger in TIME_WAIT; it never lets
  // two listeners share the port (no SO_REUSEPORT).
  int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) {
    ::close(fd);
    return std::unexpected("not an IPv4 address: " + host);
  }
  std::string where = host + ":" + std::to_string(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, SOMAXCONN) != 0) {
    int err = errno;
    ::close(fd);
    if (err == EADDRINUSE) return std::unexpected(where + " is already in use by another program");
    return std::unexpected("cannot listen on " + where + ": " + std::strerror(err));
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  listen_fd_ = fd;
  return ntohs(addr.sin_port);
}

void Front::start() {
  epoll_fd_ = ::epoll_create1(EPOLL_CLOEXEC);
  wake_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.ptr = &listen_tag;
  ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, listen_fd_, &ev);
  ev.data.ptr = &wake_tag;
  ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, wake_fd_, &ev);
  // Content providers stop when the server's socket is gone; this socket stands for it.
  svr_sock_ = listen_fd_;
  started_ = true;
  events_ = std::thread([this] { event_loop(); });
  for (int i = 0; i < std::max(1, limits_.workers); ++i) workers_.emplace_back([this] { worker_loop(); });
}

void Front::shutdown() {
  if (!started_ || stopping_.exchange(true)) return;
  svr_sock_ = INVALID_SOCKET;
  wake();
  events_.join();
  {
    std::lock_guard lock(queue_mutex_);
    queue_closed_ = true;
  }
  queue_ready_.notify_all();
  for (auto& t : workers_) t.join();
  workers_.clear();
  // Parked by a worker after the event thread had closed the others.
  for (const auto& [deadline, c] : timers_) close_conn(c);
  timers_.clear();
  ::close(listen_fd_);
  ::close(epoll_fd_);
  ::close(wake_fd_);
}

void Front::wake() {
  std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(wake_fd_, &one, sizeof one);
}

void Front::event_loop() {
  epoll_event events[256];
  while (!stopping_) {
    int timeout = 1000;
    {
      std::lock_guard lock(timers_mutex_);
      std::int64_t now = mono_ms();
      if (!timers_.empty()) {
        timeout = static_cast<int>(std::clamp<std::int64_t>(timers_.begin()->first - now + 1, 0, 1000));
      }
      sleeping_until_ = now + timeout;
    }
    int n = ::epoll_wait(epoll_fd_, events, 256, timeout);
    for (int i = 0; i < n; ++i) {
      void* tag = events[i].data.ptr;
      if (tag == &listen_tag) {
        accept_all();
      } else if (tag == &wake_tag) {
        std::uint64_t count;
        [[maybe_unused]] auto r = ::read(wake_fd_, &count, sizeof count);
      } else {
        auto* c = static_cast<Conn*>(tag);
        {
          std::lock_guard lock(timers_mutex_);
          timers_.erase({c->deadline, c});
        }
        if ((events[i].events & EPOLLERR) != 0) {
          close_conn(c);
          continue;
        }
        {
          std::lock_guard lock(queue_mutex_);
          queue_.push_back(c);
        }
        queue_ready_.notify_one();
      }
    }
    // Connections past their deadline: a handshake or request that did not arrive in time, or a
    // kept-alive connection left idle.
    std::vector<Conn*> expired;
    {
      std::lock_guard lock(timers_mutex_);
      std::int64_t now = mono_ms();
      while (!timers_.empty() && timers_.begin()->first <= now) {
        expired.push_back(timers_.begin()->second);
        timers_.erase(timers_.begin());
      }
    }
    for (Conn* c : expired) close_conn(c);
  }
  std::vector<Conn*> parked;
  {
    std::lock_guard lock(timers_mutex_);
    for (const auto& [deadline, c] : timers_) parked.push_back(c);
    timers_.clear();
  }
  for (Conn* c : parked) close_conn(c);
}

void Front::accept_all() {
  for (;;) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;  // EAGAIN, or out of descriptors: the rest wait in the backlog
    }
    if (open_conns_.load() >= limits_.max_connections) {
      ::close(fd);
      continue;
    }
    int yes = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    SSL* ssl = SSL_new(ctx_);
    if (!ssl) {
      ::close(fd);
      continue;
    }
    SSL_set_fd(ssl, fd);
    SSL_set_accept_state(ssl);
    auto* c = new Conn;
    c->fd = fd;
    c->ssl = ssl;
    ++open_conns_;
    std::int64_t deadline = mono_ms() + limits_.handshake_timeout_ms;
    std::lock_guard lock(timers_mutex_);
    c->deadline = deadline;
    timers_.insert({deadline, c});
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
    ev.data.ptr = c;
    ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev);
  }
}

void Front::park(Conn* c, std::int64_t deadline_ms, bool want_write) {
  if (stopping_) {
    close_conn(c);
    return;
  }
  // The connection belongs to the event thread again as soon as it is armed: nothing touches it
  // here after epoll_ctl. The timer goes in first, under the lock the event thread takes to
  // remove it.
  bool earlier = false;
  {
    std::lock_guard lock(timers_mutex_);
    c->deadline = deadline_ms;
    timers_.insert({deadline_ms, c});
    // A deadline before the event thread's next wake-up would be missed without a nudge.
    if (deadline_ms < sleeping_until_) {
      sleeping_until_ = deadline_ms;
      earlier = true;
    }
    epoll_event ev{};
    ev.events = (want_write ? EPOLLOUT : EPOLLIN) | EPOLLRDHUP | EPOLLONESHOT;
    ev.data.ptr = c;
    ::epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, c->fd, &ev);
  }
  if (earlier) wake();
}

void Front::close_conn(Conn* c) {
  if (c->handshaken) {
    ERR_clear_error();
    SSL_shutdown(c->ssl);  // one close_notify, sent if the socket takes it; no wait for the client's
    ERR_clear_error();
  }
  SSL_free(c->ssl);
  ::close(c->fd);
  delete c;
  --open_conns_;
}

void Front::worker_loop() {
  for (;;) {
    Conn* c = nullptr;
    {
      std::unique_lock lock(queue_mutex_);
      ++free_workers_;
      queue_ready_.wait(lock, [&] { return queue_closed_ || !queue_.empty(); });
      --free_workers_;
      if (queue_.empty()) return;
      c = queue_.front();
      queue_.pop_front();
    }
    if (stopping_) {
      close_conn(c);
    } else {
      serve(c);
    }
  }
}

void Front::serve(Conn* c) {
  if (!c->handshaken) {
    ERR_clear_error();
    int r = SSL_accept(c->ssl);
    if (r != 1) {
      int e = SSL_get_error(c->ssl, r);
      if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
        park(c, c->deadline, e == SSL_ERROR_WANT_WRITE);
      } else {
        ERR_clear_error();
        close_conn(c);
      }
      return;
    }
    c->handshaken = true;
  }
  for (;;) {
    // Read what the socket has without waiting, until a whole request is buffered.
    Buffered state = Buffered::partial;
    Want want = Want::nothing;
    for (;;) {
      state = buffered_request(std::string_view(c->in).substr(c->pos), limits_.max_header_bytes,
                               payload_max_length_);
      if (state != Buffered::partial) break;
      char buf[16384];
      ERR_clear_error();
      int r = SSL_read(c->ssl, buf, sizeof buf);
      if (r > 0) {
        if (c->idle) {
          // The first bytes of the next request: from now on it has the request deadline.
          c->idle = false;
          c->deadline = mono_ms() + limits_.request_timeout_ms;
        }
        c->in.append(buf, static_cast<std::size_t>(r));
        continue;
      }
      int e = SSL_get_error(c->ssl, r);
      want = e == SSL_ERROR_WANT_READ ? Want::read : e == SSL_ERROR_WANT_WRITE ? Want::write : Want::closed;
      break;
    }
    if (state == Buffered::too_large) {
      static constexpr std::string_view kTooLarge =
          "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      SSL_write(c->ssl, kTooLarge.data(), static_cast<int>(kTooLarge.size()));
      close_conn(c);
      return;
    }
    if (state == Buffered::partial) {
      if (want == Want::closed) {
        ERR_clear_error();
        close_conn(c);
      } else {
        park(c, c->deadline, want == Want::write);
      }
      return;
    }

    ConnStream stream(*c, limits_.request_timeout_ms);
    bool connection_closed = false;
    bool ok = process_request(stream, stopping_.load(), connection_closed, {});
    if (!ok || connection_closed || stopping_) {
      close_conn(c);
      return;
    }
    c->in.erase(0, c->pos);
    c->pos = 0;
    // A client that sends its next request at once keeps its worker for a moment, saving two
    // hand-overs between threads per request; only while other workers are free for new work.
    if (c->in.empty() && !SSL_has_pending(c->ssl) &&
        !(free_workers_.load() >= 2 && wait_ready(c->fd, POLLIN, mono_ms() + limits_.linger_ms))) {
      c->idle = true;
      park(c, mono_ms() + limits_.idle_timeout_ms, false);
      return;
    }
    // A pipelined request is already here: the idle wait is skipped.
    c->idle = false;
    c->deadline = mono_ms() + limits_.request_timeout_ms;
  }
}

}  // namespace kelvane_cloud
