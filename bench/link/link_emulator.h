#pragma once
// A link emulator for the benchmarks: a UDP forwarder on loopback placed between a program and
// the server it talks to. The program sends to the emulator's port; each sender gets a socket
// of its own toward the server, so the server sees one address per sender as it would without
// the emulator. Each direction is shaped on its own:
//
//   random loss (seeded) → tail-drop queue of `queue_bytes` → serialisation at `rate` →
//   one-way `delay` plus a uniform `jitter` in [0, jitter) → delivery, in order.
//
// The model is a departure-time one: a packet that arrives at t leaves the queue's end at
// max(t, when the previous packet finished) + size / rate, so the queue holds exactly the bytes
// whose serialisation has not finished yet. Deliveries wait on one timer per direction; nothing
// polls. Runs on the io_context given to it, which the owner runs (one thread is plenty).

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace kalondra::bench {

struct LinkDirection {
  double rate_bits = 0;                 // bits per second; 0: unlimited
  std::chrono::microseconds delay{0};   // one way
  std::chrono::microseconds jitter{0};  // extra delay, uniform in [0, jitter)
  double loss = 0;                      // probability of dropping a packet, 0-1
  std::uint64_t queue_bytes = 0;        // tail-drop limit; 0: no limit
  // When set, the queue limit is this much time at `rate` (overrides queue_bytes).
  std::chrono::microseconds queue_time{0};
};

struct LinkCounters {
  std::uint64_t packets = 0, bytes = 0;  // delivered
  std::uint64_t lost = 0;                // dropped at random
  std::uint64_t queue_drops = 0;         // dropped because the queue was full
};

class LinkEmulator {
 public:
  // `up` shapes what the program sends toward `server`; `down` what comes back.
  LinkEmulator(boost::asio::io_context& context, boost::asio::ip::udp::endpoint server,
               LinkDirection up, LinkDirection down, std::uint32_t seed = 1);
  ~LinkEmulator();
  LinkEmulator(const LinkEmulator&) = delete;
  LinkEmulator& operator=(const LinkEmulator&) = delete;

  // Where the program sends (127.0.0.1 and a port picked by the system).
  boost::asio::ip::udp::endpoint local_endpoint() const;

  // Snapshots; safe from any thread.
  LinkCounters up_counters() const;
  LinkCounters down_counters() const;

  // While paused, every packet either way is dropped (and counted as lost): the network is
  // down, both ends stay as they were. Safe from any thread.
  void pause(bool paused);

  // Closes the sockets; the io_context then runs out of work. Call on the context's thread,
  // or after the context has stopped.
  void stop();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// "100M", "20m", "5000k", "1.5M" or a plain number: bits per second. 0 on a bad text.
double parse_rate(const std::string& text);

}  // namespace kalondra::bench
