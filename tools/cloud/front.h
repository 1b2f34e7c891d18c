// The service's connections. A connection only occupies a worker thread while it has a whole
// request to answer: one event thread accepts and waits for a connection's TLS handshake bytes
// and its request without a thread per connection, and a worker reads what has arrived without
// ever waiting for more, so a connection goes to the processor only once its request (headers and
// body, whatever the framing) is buffered; after the reply a kept-alive connection goes back to
// waiting. Every wait has a deadline: the handshake and the first request, a later request from
// its first byte to its last, a kept-alive connection between requests. So idle or slow clients,
// however many, hold no worker and are closed at their deadline.
//
// The front frames each request itself and hands the processor a plain one: the body decoded
// from its chunks, a Content-Length, no Expect, no Transfer- or Content-Encoding, and a Range
// header only where the route serves files (one range at most). A body larger than its route
// takes is refused (413) on the bytes received, an encoded body is refused (415).
//
// Connections are bounded in number, overall (by the open-file limit, raised at start when it
// can be) and per client address; when either is full, a new connection takes the place of the
// longest-waiting idle one (of that client, or of anyone), or is closed at once.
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
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

struct ssl_ctx_st;

namespace kelvane_cloud {

// What a request's route accepts, decided from its method and target before its body is read.
struct RequestPolicy {
  std::size_t max_body = 64 * 1024;
  bool ranges = false;  // one byte range may be asked of the reply (files); otherwise Range is ignored
};

struct FrontLimits {
  int workers = 64;
  int max_connections = 8192;             // lowered at start to what the open-file limit allows
  int max_connections_per_client = 1024;  // per remote address
  std::int64_t handshake_timeout_ms = 5000;  // from accepting to the first request read whole
  std::int64_t request_timeout_ms = 5000;    // a later request from its first byte to its last; each blocking write
  std::int64_t idle_timeout_ms = 10000;      // a kept-alive connection between requests
  std::int64_t linger_ms = 20;  // a worker's wait for the next request before the connection is parked
  std::int64_t refusal_drain_ms = 1000;     // after a refusal, what the client still sends is read and dropped
  std::int64_t accept_backoff_ms = 100;     // accepting pauses this long when descriptors run out
  std::size_t max_header_bytes = 64 * 1024;  // the request line and headers; also a chunked body's trailers
  std::size_t kept_buffer_bytes = 64 * 1024;  // a connection's buffer above this is released after its request
  // Descriptors kept free for everything but connections (workers' files, the store, TLS files).
  int reserved_descriptors = 256;
  std::function<RequestPolicy(std::string_view method, std::string_view target)> policy{};
};

class Front : public httplib::Server {
 public:
  explicit Front(FrontLimits limits);
  ~Front() override;

  std::expected<void, std::string> load_certificate(const std::filesystem::path& certificate,
                                                    const std::filesystem::path& key);
  // Listens on 127.0.0.1:port and [::1]:port (0: a port free on both), sharing neither with another
  // socket; the port. A machine without IPv6 loopback listens on 127.0.0.1 alone.
  std::expected<int, std::string> bind(int port);
  // Raises the open-file limit to what the connection cap needs (lowering the cap when it cannot)
  // and starts the threads.
  void start();
  // Stops accepting, closes waiting connections, lets requests in progress finish; idempotent.
  void shutdown();
  // The connection cap in force once started.
  int max_connections() const { return max_connections_; }

  struct Conn;
  enum class Framed { more, whole, refused };

 private:
  // A parked connection by deadline, then by age (the order it was accepted in).
  using Parked = std::tuple<std::int64_t, std::uint64_t, Conn*>;
  struct Client {
    int open = 0;
    std::set<Parked> waiting;  // its parked connections
  };

  void event_loop();
  void worker_loop();
  void serve(Conn* c);
  Framed frame(Conn& c) const;
  void refuse(Conn* c);
  void park(Conn* c, std::int64_t deadline_ms, bool want_write);
  void close_conn(Conn* c);
  void accept_all(int listen_fd);
  bool admit(const std::string& client);
  void pause_accepting(bool paused);
  void wake();
  // Under timers_mutex_: a parked connection's deadline, in both orders.
  void add_timer(Conn* c, std::int64_t deadline_ms);
  void drop_timer(Conn* c);

  const FrontLimits limits_;
  int max_connections_ = 0;
  ssl_ctx_st* ctx_ = nullptr;
  std::vector<int> listen_fds_;
  int epoll_fd_ = -1;
  int wake_fd_ = -1;
  std::atomic<bool> stopping_{false};
  std::atomic<int> open_conns_{0};
  bool started_ = false;
  std::int64_t accept_paused_until_ = 0;  // event thread only

  std::mutex timers_mutex_;
  std::set<Parked> timers_;                           // parked connections
  std::uint64_t accepted_ = 0;                        // event thread only
  std::unordered_map<std::string, Client> clients_;   // open connections by remote address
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
