// Who a connection or a request belongs to, for every per-client bound of the local cloud service
// (connection caps, budgets, quotas). A program on this machine can bind any of the 16 million
// loopback addresses, and a host on an IPv6 network usually holds its whole /64, so a client is a
// network, not an address. Pure functions; any thread.
#pragma once

#include <sys/socket.h>

#include <string>
#include <string_view>

namespace kelvane_cloud {

// The client key of a remote address given as text (as `httplib::Request::remote_addr` holds it):
//   - 127.0.0.0/8, ::1 and their IPv4-mapped forms: "loopback", one client;
//   - another IPv4 address, also IPv4-mapped (::ffff:a.b.c.d): the address, "a.b.c.d";
//   - another IPv6 address: its /64, "2001:db8:1:2::/64".
// Text that is no address (a peer the socket could not name) is a client of its own: "?" and the
// text, so it never shares a key with a real address.
std::string client_key(std::string_view address);

// The same for a socket address, as `accept` gives it.
std::string client_key(const sockaddr* address);

}  // namespace kelvane_cloud
