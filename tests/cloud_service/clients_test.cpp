// Client keys: one per network, whatever address inside it a program binds.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

#include "clients.h"

#include <gtest/gtest.h>

namespace kelvane_cloud {
namespace {

// Table-driven checks of client_key, first on address text and then on socket addresses. IPv4
// loopback, its IPv6-mapped form and ::1 share one key, other IPv4 addresses stand alone, and
// other IPv6 addresses are grouped by their first 64 bits. Text that doesn't parse comes back
// whole behind a question mark.
TEST(ClientKey, AddressesOfOneNetworkAreOneClient) {
  struct Case {
    const char* address;
    const char* key;
  } cases[] = {
      {"127.0.0.1", "loopback"},
      {"127.255.3.9", "loopback"},
      {"::1", "loopback"},
      {"::ffff:127.0.0.1", "loopback"},
      {"::ffff:127.44.0.2", "loopback"},
      {"126.255.255.255", "126.255.255.255"},
      {"128.0.0.1", "128.0.0.1"},
      {"192.0.2.7", "192.0.2.7"},
      {"::ffff:192.0.2.7", "192.0.2.7"},
      {"2001:db8:1:2:aaaa:bbbb:cccc:dddd", "2001:db8:1:2::/64"},
      {"2001:db8:1:2::1", "2001:db8:1:2::/64"},
      {"2001:db8:1:3::1", "2001:db8:1:3::/64"},
      {"::2", "::/64"},
      {"", "?"},
      {"not an address", "?not an address"},
      {"127.0.0.1/8", "?127.0.0.1/8"},
  };
  for (const Case& c : cases) EXPECT_EQ(client_key(c.address), c.key) << c.address;
}

TEST(ClientKey, SocketAddressesGiveTheKeysOfTheirText) {
  for (const char* text : {"127.9.8.7", "192.0.2.7", "::1", "::ffff:127.0.0.2", "::ffff:192.0.2.7",
                           "2001:db8:1:2:3:4:5:6"}) {
    sockaddr_storage ss{};
    if (std::strchr(text, ':')) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      a->sin6_family = AF_INET6;
      ASSERT_EQ(::inet_pton(AF_INET6, text, &a->sin6_addr), 1);
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      a->sin_family = AF_INET;
      ASSERT_EQ(::inet_pton(AF_INET, text, &a->sin_addr), 1);
    }
    // Compared with the text overload, so the expected keys themselves rest on the table above.
    EXPECT_EQ(client_key(reinterpret_cast<const sockaddr*>(&ss)), client_key(text)) << text;
  }
}

}  // namespace
}  // namespace kelvane_cloud
