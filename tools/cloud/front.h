// The service's connections. A connection only occupies a worker thread while it has bytes to
// work on: one event thread accepts, waits for a connection's TLS handshake bytes and its request
// without a thread per connection, and hands the connection to a worker once a whole request
// (headers and a Content-Length body) is buffered; after the reply a kept-alive connection goes
// back to waiting. Every wait has a deadline: the handshake and the first request, a later
// request from its first byte, a kept-alive connection between requests. So idle or slow
// clients, however many, hold no worker and are closed at their deadline.
//
// The HTTP of a buffered request (parsing, routing, static files, the reply) is cpp-httplib's,
// through its request processor; this class is an httplib::Server whose handlers are registered
// as usual, but which is never started with `listen`.
#pragma once

#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

struct ssl_ctx_st;

namespace kelvane_cloud {

struct FrontLimits {
  int workers = 64;
  int max_connections = 8192;  // beyond it a new connection is closed at once
  std::int64_t handshake_timeout_ms = 5000;  // from accepting to the first request read whole
  std::int64_t request_timeout_ms = 5000;    // a later request from its first byte; each blocking read or write
  std::int64_t idle_timeout_ms = 10000;      // a kept-alive connection between requests
  std::int64_t linger_ms = 20;  // a worker's wait for the next request before the connection is parked
  std::size_t max_header_bytes = 64 * 1024;
};

class Front : public httplib::Server {
 public:
  explicit Front(FrontLimits limits);
  ~Front() override;

  std::expected<void, std::string> load_certificate(const std::filesystem::path& certificate,
                                                    const std::filesystem::path& key);
  // Listens on host:port (0: any free port) without sharing the port with another socket; the port.
  std::expected<int, std::string> bind(const std::string& host, int port);
  void start();
  // Stops accepting, closes waiting connections, lets requests in progress finish; idempotent.
  void shutdown();

  struct Conn;

 private:
  void event_loop();
  void worker_loop();
  void serve(Conn* c);
  void park(Conn* c, std::int64_t deadline_ms, bool want_write);
  void close_conn(Conn* c);
  void accept_all();
  void wake();

  const FrontLimits limits_;
  ssl_ctx_st* ctx_ = nullptr;
  int listen_fd_ = -1;
  int epoll_fd_ = -1;
  int wake_fd_ = -1;
  std::atomic<bool> stopping_{false};
  std::atomic<int> open_conns_{0};
  bool started_ = false;

  std::mutex timers_mutex_;
  std::set<std::pair<std::int64_t, Conn*>> timers_;  // parked connections by deadline
  std::int64_t sleeping_until_ = 0;                   // when the event thread wakes up by itself

  std::mutex queue_mutex_;
  std::condition_variable queue_ready_;
  std::deque<Conn*> queue_;
  bool queue_closed_ = false;
  std::atomic<int> free_workers_{0};  // waiting for a connection

  std::thread events_;
  std::vector<std::thread> workers_;
};

}  // namespace kelvane_cloud
