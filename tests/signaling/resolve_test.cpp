/*
 * Runs the address resolver against tables of inputs, one fresh event loop per lookup. The name
 * tests call server_name_of directly, while the lookup tests go through a local helper that turns
 * the coroutine into a plain call. The success table compares the resolved server name with
 * server_name_of, so it relies on the first test for what that name should be.
 */
#include "signaling/resolve.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

namespace kalondra::signaling {
namespace {

Result<ResolvedServer> resolve(const std::string& address) {
  boost::asio::io_context io;
  // io.run() returns once the coroutine has finished, so get() finds the result ready; an
  // exception thrown in the coroutine comes out of get().
  auto future = boost::asio::co_spawn(io, resolve_server(address), boost::asio::use_future);
  io.run();
  return future.get();
}

TEST(ServerName, IsTheTextBeforeTheLastColon) {
  const std::pair<const char*, const char*> cases[] = {
      {"encuentro.example:21200", "encuentro.example"},
      {"localhost", "localhost"},
      {"a:b:21200", "a:b"},
      {"[::1]:21200", "[::1]"},
      {":21200", ""},
      {"host:", "host"},
  };
  for (const auto& [address, name] : cases) EXPECT_EQ(server_name_of(address), name) << address;
}

TEST(ResolveServer, PicksAnAddressAndKeepsThePort) {
  struct Case {
    const char* address;
    const char* ip;
    unsigned short port;
  };
  const Case cases[] = {
      {"127.0.0.1:21200", "127.0.0.1", 21200},
      {"localhost:9", "127.0.0.1", 9},
      {"127.0.0.1:65535", "127.0.0.1", 65535},
      {"127.0.0.1:00080", "127.0.0.1", 80},
      {"[::1]:443", "::1", 443},  // only IPv6: taken by the second resolution
  };
  for (const auto& c : cases) {
    auto got = resolve(c.address);
    // ASSERT leaves the test here, because the next lines dereference the result.
    ASSERT_TRUE(got) << c.address << ": " << got.error().one_line();
    EXPECT_EQ(got->endpoint.address().to_string(), c.ip) << c.address;
    EXPECT_EQ(got->endpoint.port(), c.port) << c.address;
    EXPECT_EQ(got->server_name, server_name_of(c.address));
  }
}

// Cut to 16 bits, 65536 would become port 0 and 99999 port 34463, so both must be refused before
// narrowing. The chain of two is the message naming the address plus one cause.
TEST(ResolveServer, FailuresNameTheAddress) {
  const char* cases[] = {"nohost.invalid:21200",
                         "localhost",
                         "localhost:puerto-que-no-existe",
                         "127.0.0.1:99999",
                         "127.0.0.1:65536",
                         "127.0.0.1:0",
                         "127.0.0.1:"};
  for (const char* address : cases) {
    auto got = resolve(address);
    ASSERT_FALSE(got) << address;
    EXPECT_EQ(got.error().outermost(), std::string("no se pudo resolver ") + address);
    EXPECT_EQ(got.error().chain().size(), 2u) << got.error().one_line();
  }
}

}  // namespace
}  // namespace kalondra::signaling
