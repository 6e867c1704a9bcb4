// The TLS side's own decisions, without a connection.

#include <gtest/gtest.h>

#include <string>

#include "quic/tls.h"

namespace kalondra::quic::tls {
namespace {

// An IP literal is never sent as SNI and becomes an IP subjectAltName; anything else is a name.
TEST(IpLiteralTest, TellsAddressesFromNamesAndJunk) {
  struct Case {
    const char* host;
    const char* address;  // what it reads as, or nullptr for no IP literal
  };
  for (const Case& c : {
           Case{"127.0.0.1", "127.0.0.1"},
           Case{"192.0.2.255", "192.0.2.255"},
           Case{"0.0.0.0", "0.0.0.0"},
           Case{"::1", "::1"},
           Case{"2001:DB8:0:0:0:0:0:1", "2001:db8::1"},
           Case{"::ffff:192.0.2.1", "::ffff:192.0.2.1"},
           Case{"localhost", nullptr},
           Case{"encuentro.kalondra.es", nullptr},
           Case{"192.0.2.1.example", nullptr},
           Case{"", nullptr},
           Case{"256.0.0.1", nullptr},
           Case{"127.1", nullptr},
           Case{"1.2.3", nullptr},
           Case{" 127.0.0.1", nullptr},
           Case{"127.0.0.1 ", nullptr},
           Case{"127.0.0.1:21200", nullptr},
           Case{"[::1]", nullptr},
           Case{"2001:db8::g", nullptr},
           Case{"1::2::3", nullptr},
       }) {
    SCOPED_TRACE(c.host);
    const auto ip = ip_literal(c.host);
    if (c.address == nullptr) {
      EXPECT_FALSE(ip) << ip->to_string();
    } else {
      ASSERT_TRUE(ip);
      EXPECT_EQ(ip->to_string(), c.address);
    }
  }
}

}  // namespace
}  // namespace kalondra::quic::tls
