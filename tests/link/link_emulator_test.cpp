// The link emulator on loopback: rate, delay, loss and the queue, each within a generous
// tolerance (the machine is shared; nothing here is a measurement of our programs).

#include "link_emulator.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <chrono>
#include <thread>
#include <vector>

namespace kalondra::bench {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

udp::endpoint loopback(unsigned short port = 0) {
  return udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port);
}

// A socket that notes when each datagram arrives, and answers each with `echo` bytes when set.
struct Sink {
  explicit Sink(asio::io_context& io, std::size_t answer = 0)
      : socket(io, loopback()), echo(answer) {
    socket.set_option(asio::socket_base::receive_buffer_size(8 << 20));
    receive();
  }
  void receive() {
    socket.async_receive_from(asio::buffer(buffer), from,
                              [this](boost::system::error_code ec, std::size_t n) {
                                if (ec) return;
                                arrivals.push_back({Clock::now(), n});
                                if (echo > 0) socket.send_to(asio::buffer(buffer, echo), from);
                                receive();
                              });
  }
  udp::socket socket;
  std::size_t echo;
  std::vector<std::uint8_t> buffer = std::vector<std::uint8_t>(65536);
  udp::endpoint from;
  std::vector<std::pair<Clock::time_point, std::size_t>> arrivals;
};

// The emulator on a thread of its own, in front of `server`.
class Running {
 public:
  Running(udp::endpoint server, LinkDirection up, LinkDirection down, std::uint32_t seed = 1)
      : emulator_(context_, server, up, down, seed), thread_([this] { context_.run(); }) {}
  ~Running() {
    asio::post(context_, [this] { emulator_.stop(); });
    thread_.join();
  }
  LinkEmulator& operator*() { return emulator_; }
  LinkEmulator* operator->() { return &emulator_; }

 private:
  asio::io_context context_;
  LinkEmulator emulator_;
  std::thread thread_;
};

// Runs `io` until `sink` has `count` arrivals, for at most `limit`.
void run_until(asio::io_context& io, const Sink& sink, std::size_t count,
               std::chrono::milliseconds limit = 5s) {
  const auto end = Clock::now() + limit;
  while (sink.arrivals.size() < count && Clock::now() < end) io.run_for(5ms);
}

TEST(LinkEmulator, ShapesToTheRateAfterTheDelay) {
  asio::io_context io;
  Sink server(io);
  LinkDirection up;
  up.rate_bits = 8e6;  // 1 MB/s: 1,000 bytes per millisecond
  up.delay = 30ms;
  Running link(server.socket.local_endpoint(), up, {});
  udp::socket client(io, loopback());
  const std::vector<std::uint8_t> packet(1000, 7);
  const auto sent = Clock::now();
  for (int i = 0; i < 200; ++i) client.send_to(asio::buffer(packet), link->local_endpoint());
  run_until(io, server, 200);

  ASSERT_EQ(server.arrivals.size(), 200u);
  const double first_ms =
      std::chrono::duration<double, std::milli>(server.arrivals.front().first - sent).count();
  const double span_ms = std::chrono::duration<double, std::milli>(server.arrivals.back().first -
                                                                   server.arrivals.front().first)
                             .count();
  EXPECT_GE(first_ms, 30.0);  // delay plus one packet's millisecond
  EXPECT_LT(first_ms, 130.0);
  EXPECT_GT(span_ms, 199 * 0.8);  // 199 more packets at a millisecond each
  EXPECT_LT(span_ms, 199 * 1.5);
  // The emulator counts a packet just after handing it on: it may be a moment behind.
  for (int i = 0; i < 200 && link->up_counters().packets < 200; ++i)
    std::this_thread::sleep_for(5ms);
  EXPECT_EQ(link->up_counters().packets, 200u);
  EXPECT_EQ(link->up_counters().bytes, 200'000u);
}

TEST(LinkEmulator, AnswersComeBackThroughTheOtherDirectionWithItsDelay) {
  asio::io_context io;
  Sink server(io, 10);
  LinkDirection up, down;
  up.delay = 20ms;
  down.delay = 40ms;
  Running link(server.socket.local_endpoint(), up, down);
  Sink client(io);
  const auto sent = Clock::now();
  client.socket.send_to(asio::buffer(std::vector<std::uint8_t>(100)), link->local_endpoint());
  run_until(io, client, 1);

  ASSERT_EQ(client.arrivals.size(), 1u);
  EXPECT_EQ(client.arrivals.front().second, 10u);
  const double rtt_ms =
      std::chrono::duration<double, std::milli>(client.arrivals.front().first - sent).count();
  EXPECT_GE(rtt_ms, 60.0);
  EXPECT_LT(rtt_ms, 200.0);
  for (int i = 0; i < 200 && link->down_counters().packets < 1; ++i)
    std::this_thread::sleep_for(5ms);
  EXPECT_EQ(link->down_counters().packets, 1u);
}

TEST(LinkEmulator, LosesTheGivenShareRepeatablyForASeed) {
  auto run = [](std::uint32_t seed) {
    asio::io_context io;
    Sink server(io);
    LinkDirection up;
    up.loss = 0.2;
    Running link(server.socket.local_endpoint(), up, {}, seed);
    udp::socket client(io, loopback());
    for (int i = 0; i < 2000; ++i) {
      client.send_to(asio::buffer(std::vector<std::uint8_t>(50)), link->local_endpoint());
      if (i % 100 == 99) io.run_for(1ms);  // no burst beyond the socket buffers
    }
    run_until(io, server, 2000, 500ms);  // waits the whole bound: some never come
    EXPECT_EQ(link->up_counters().lost + server.arrivals.size(), 2000u);
    return server.arrivals.size();
  };
  const std::size_t got = run(7);
  EXPECT_GT(got, 1600u - 100u);  // binomial: 1,600 ± 18 for one standard deviation
  EXPECT_LT(got, 1600u + 100u);
  EXPECT_EQ(run(7), got);
}

TEST(LinkEmulator, FullQueueDropsTheTail) {
  struct Case {
    const char* what;
    std::uint64_t bytes;
    std::chrono::microseconds time;
  };
  for (const Case& c : {Case{"in bytes", 10'000, 0us}, Case{"in time", 0, 80'000us}}) {
    asio::io_context io;
    Sink server(io);
    LinkDirection up;
    up.rate_bits = 1e6;  // 125 bytes per millisecond: 80 ms are 10,000 bytes
    up.queue_bytes = c.bytes;
    up.queue_time = c.time;
    Running link(server.socket.local_endpoint(), up, {});
    udp::socket client(io, loopback());
    for (int i = 0; i < 100; ++i)
      client.send_to(asio::buffer(std::vector<std::uint8_t>(1000)), link->local_endpoint());
    run_until(io, server, 100, 400ms);

    const auto counters = link->up_counters();
    EXPECT_GE(server.arrivals.size(), 9u) << c.what;
    EXPECT_LE(server.arrivals.size(), 20u) << c.what;
    EXPECT_EQ(counters.queue_drops + server.arrivals.size(), 100u) << c.what;
  }
}

}  // namespace
}  // namespace kalondra::bench
