// Plain TCP and TLS connections to the service that send exactly the bytes a test gives, for the
// requests an HTTP client library will not make (slow, malformed, oddly framed or abandoned).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace cloudtest {

// A TCP connection to the service on 127.0.0.1 (or ::1) that sends `bytes` (maybe none); -1 when
// it cannot connect.
inline int open_raw(int port, std::string_view bytes = {}, bool v6 = false) {
  int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int r = -1;
  if (fd >= 0 && v6) {
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_port = htons(static_cast<std::uint16_t>(port));
    addr.sin6_addr = in6addr_loopback;
    r = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  } else if (fd >= 0) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    r = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  }
  if (r != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  if (!bytes.empty() && ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size())) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Whether the service closes the connection within `ms`.
inline bool closed_by_peer(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, ms) != 1) return false;
  char byte;
  return ::recv(fd, &byte, 1, MSG_DONTWAIT) <= 0;
}

// A TLS connection (the certificate unchecked: only the service's handling of the bytes is under
// test) whose reads give up after ten seconds.
struct Tls {
  int fd = -1;
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;
  ~Tls() {
    if (ssl) SSL_free(ssl);
    if (ctx) SSL_CTX_free(ctx);
    if (fd >= 0) ::close(fd);
  }
  bool send(std::string_view text) {
    while (!text.empty()) {
      int r = SSL_write(ssl, text.data(), static_cast<int>(std::min<std::size_t>(text.size(), 1 << 20)));
      if (r <= 0) return false;
      text.remove_prefix(static_cast<std::size_t>(r));
    }
    return true;
  }
  // Reads until the service closes the connection (true) or nothing more comes for ten seconds.
  bool closed_by_peer() {
    char buf[4096];
    for (;;) {
      int r = SSL_read(ssl, buf, sizeof buf);
      if (r > 0) continue;
      return !(SSL_get_error(ssl, r) == SSL_ERROR_SYSCALL && (errno == EAGAIN || errno == EWOULDBLOCK));
    }
  }
  struct Reply {
    int status = 0;  // 0: the connection ended first
    std::string head;
    std::string body;
  };
  // One reply: the status line and headers, and a body of its Content-Length.
  Reply reply() {
    Reply out;
    std::string got;
    char buf[16384];
    std::size_t end;
    while ((end = got.find("\r\n\r\n")) == std::string::npos) {
      int r = SSL_read(ssl, buf, sizeof buf);
      if (r <= 0) return out;
      got.append(buf, static_cast<std::size_t>(r));
    }
    out.head = got.substr(0, end + 2);
    out.body = got.substr(end + 4);
    out.status = std::atoi(out.head.c_str() + out.head.find(' ') + 1);
    std::size_t length = 0;
    for (std::string_view name : {"Content-Length: ", "content-length: "}) {
      if (auto at = out.head.find(name); at != std::string::npos) length = std::stoul(out.head.substr(at + name.size()));
    }
    while (out.body.size() < length) {
      int r = SSL_read(ssl, buf, sizeof buf);
      if (r <= 0) break;
      out.body.append(buf, static_cast<std::size_t>(r));
    }
    return out;
  }
};

// A TLS client over `fd`, a connection to the service (owned from here on), reads timing out after
// ten seconds; none when the handshake fails.
inline std::unique_ptr<Tls> tls_over(int fd) {
  auto t = std::make_unique<Tls>();
  t->fd = fd;
  if (t->fd < 0) return nullptr;
  timeval ten{10, 0};
  ::setsockopt(t->fd, SOL_SOCKET, SO_RCVTIMEO, &ten, sizeof ten);
  t->ctx = SSL_CTX_new(TLS_client_method());
  t->ssl = SSL_new(t->ctx);
  SSL_set_fd(t->ssl, t->fd);
  if (SSL_connect(t->ssl) != 1) return nullptr;
  return t;
}

inline std::unique_ptr<Tls> open_tls(int port, bool v6 = false) { return tls_over(open_raw(port, {}, v6)); }

}  // namespace cloudtest
