// One rule for "host:port" everywhere: brackets around IPv6, a decimal port, a host.

#include "base/net_address.h"

#include <gtest/gtest.h>

namespace kalondra::net {
namespace {

TEST(NetAddressTest, ParsesWhatPeopleWrite) {
  struct Case {
    const char* text;
    HostPort want;
  };
  const Case good[] = {
      {"127.0.0.1:21200", {"127.0.0.1", 21200}},
      {"[::1]:0", {"::1", 0}},
      {"[fd00::7]:65535", {"fd00::7", 65535}},
      {"encuentro.example:443", {"encuentro.example", 443}},
      {"*:9464", {"*", 9464}},
      {"localhost:00080", {"localhost", 80}},
  };
  for (const Case& c : good) {
    auto got = parse_host_port(c.text);
    ASSERT_TRUE(got) << c.text << ": " << got.error().one_line();
    EXPECT_EQ(*got, c.want) << c.text;
    auto again = parse_host_port(format_host_port(got->host, got->port));
    ASSERT_TRUE(again) << "round trip of " << c.text;
    EXPECT_EQ(*again, *got) << "round trip of " << c.text;
  }
  EXPECT_EQ(format_host_port("::1", 21200), "[::1]:21200");
  EXPECT_EQ(format_host_port("10.0.0.1", 5), "10.0.0.1:5");
}

TEST(NetAddressTest, RefusesWhatReadsTwoWaysOrNotAtAll) {
  const char* bad[] = {
      "21200",  "::1:21200", "[::1]21200", "host:",      "host:x1",     "host:-1", "host:65536",
      ":21200", "[]:21200",  "a b:1",      "[::1:21200", "host:21200 ", ""};
  for (const char* text : bad) {
    auto got = parse_host_port(text);
    EXPECT_FALSE(got) << "\"" << text << "\" gave " << (got ? got->host : "");
    if (!got) {
      EXPECT_EQ(got.error().kind(), ErrorKind::InvalidData) << text;
    }
  }
}

TEST(NetAddressTest, ListensOnLiteralsOnly) {
  const std::pair<const char*, const char*> literal[] = {
      {"*", "0.0.0.0"}, {"localhost", "127.0.0.1"}, {"::", "::"}, {"10.1.2.3", "10.1.2.3"}};
  for (const auto& [host, ip] : literal) {
    auto got = listen_address(host);
    ASSERT_TRUE(got) << host;
    EXPECT_EQ(*got, boost::asio::ip::make_address(ip)) << host;
  }
  EXPECT_FALSE(listen_address("encuentro.example"));
  EXPECT_FALSE(listen_address("127.0.0.256"));
  for (const char* every : {"*", "0.0.0.0", "::"}) EXPECT_TRUE(is_every_address(every));
  EXPECT_FALSE(is_every_address("127.0.0.1"));
}

}  // namespace
}  // namespace kalondra::net
