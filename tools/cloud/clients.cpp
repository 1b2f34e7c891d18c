/*
 * Reduces a remote address, given as text or as a socket address, to the string that stands for
 * one client: both client_key forms settle the address family, then v4_key or v6_key builds the
 * key from the binary address.
 */
#include "clients.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

namespace kelvane_cloud {

namespace {

std::string v4_key(const in_addr& a) {
  const auto* b = reinterpret_cast<const unsigned char*>(&a.s_addr);
  // The address is in network byte order, so b[0] is the first octet whatever the machine's byte
  // order.
  if (b[0] == 127) return "loopback";
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &a, text, sizeof text);
  return text;
}

std::string v6_key(const in6_addr& a) {
  if (IN6_IS_ADDR_V4MAPPED(&a)) {
    in_addr v4{};
    // The last 4 of the 16 bytes hold the IPv4 address, already in network order.
    std::memcpy(&v4.s_addr, a.s6_addr + 12, 4);
    return v4_key(v4);
  }
  if (IN6_IS_ADDR_LOOPBACK(&a)) return "loopback";
  in6_addr prefix = a;
  std::memset(prefix.s6_addr + 8, 0, 8);
  char text[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET6, &prefix, text, sizeof text);
  return std::string(text) + "/64";
}

}  // namespace

std::string client_key(std::string_view address) {
  std::string text(address);
  in_addr v4{};
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) return v4_key(v4);
  in6_addr v6{};
  if (::inet_pton(AF_INET6, text.c_str(), &v6) == 1) return v6_key(v6);
  return "?" + text;
}

std::string client_key(const sockaddr* address) {
  if (address->sa_family == AF_INET) return v4_key(reinterpret_cast<const sockaddr_in*>(address)->sin_addr);
  if (address->sa_family == AF_INET6) return v6_key(reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr);
  return "?";
}

}  // namespace kelvane_cloud
