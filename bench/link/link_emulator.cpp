#include "link_emulator.h"

#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <deque>
#include <map>
#include <random>
#include <vector>

namespace kalondra::bench {

namespace asio = boost::asio;
using asio::ip::udp;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kMaxDatagram = 65536;
constexpr int kSocketBuffer = 8 * 1024 * 1024;

void enlarge(udp::socket& socket) {
  boost::system::error_code ec;
  socket.set_option(asio::socket_base::send_buffer_size(kSocketBuffer), ec);
  socket.set_option(asio::socket_base::receive_buffer_size(kSocketBuffer), ec);
}

struct AtomicCounters {
  std::atomic<std::uint64_t> packets{0}, bytes{0}, lost{0}, queue_drops{0};
  LinkCounters snapshot() const {
    return {packets.load(), bytes.load(), lost.load(), queue_drops.load()};
  }
};

}  // namespace

double parse_rate(const std::string& text) {
  if (text.empty()) return 0;
  char* end = nullptr;
  double value = std::strtod(text.c_str(), &end);
  if (end == text.c_str() || value < 0) return 0;
  const std::string unit(end);
  if (unit == "k" || unit == "K")
    value *= 1e3;
  else if (unit == "m" || unit == "M")
    value *= 1e6;
  else if (unit == "g" || unit == "G")
    value *= 1e9;
  else if (!unit.empty())
    return 0;
  return value;
}

struct LinkEmulator::Impl : std::enable_shared_from_this<Impl> {
  // One program's address and its own socket toward the server.
  struct Peer {
    Peer(asio::io_context& context, udp::endpoint from) : client(from), back(context) {}
    udp::endpoint client;
    udp::socket back;
    std::vector<std::uint8_t> buffer = std::vector<std::uint8_t>(kMaxDatagram);
  };

  struct Packet {
    Clock::time_point deliver_at;
    std::vector<std::uint8_t> bytes;
    std::shared_ptr<Peer> peer;
  };

  // One direction: loss, queue, serialisation, delay, delivery.
  struct Shaper {
    Shaper(asio::io_context& context, LinkDirection direction) : config(direction), timer(context) {
      limit = config.queue_bytes;
      if (config.queue_time.count() > 0 && config.rate_bits > 0) {
        limit = static_cast<std::uint64_t>(
            config.rate_bits / 8 * std::chrono::duration<double>(config.queue_time).count());
      }
    }

    LinkDirection config;
    std::uint64_t limit = 0;
    asio::steady_timer timer;
    std::deque<Packet> pending;     // deliver_at never decreases along the deque
    Clock::time_point link_free{};  // when the last accepted packet has been serialised
    Clock::time_point last_delivery{};
    AtomicCounters counters;
  };

  Impl(asio::io_context& io, udp::endpoint server_endpoint, LinkDirection up_direction,
       LinkDirection down_direction, std::uint32_t seed)
      : context(io),
        server(server_endpoint),
        front(io, udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0)),
        up(io, up_direction),
        down(io, down_direction),
        random(seed) {
    enlarge(front);
    front.non_blocking(true);
  }

  void start() { receive_front(); }

  void receive_front() {
    front.async_receive_from(
        asio::buffer(front_buffer), front_sender,
        [self = shared_from_this()](boost::system::error_code ec, std::size_t n) {
          if (ec == asio::error::operation_aborted || self->stopped) return;
          if (!ec) {
            auto peer = self->peer_for(self->front_sender);
            if (peer) {
              self->submit(self->up,
                           {self->front_buffer.begin(),
                            self->front_buffer.begin() + static_cast<std::ptrdiff_t>(n)},
                           peer);
            }
          }
          self->receive_front();
        });
  }

  std::shared_ptr<Peer> peer_for(const udp::endpoint& from) {
    auto found = peers.find(from);
    if (found != peers.end()) return found->second;
    auto peer = std::make_shared<Peer>(context, from);
    boost::system::error_code ec;
    peer->back.open(udp::v4(), ec);
    if (!ec) peer->back.bind(udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0), ec);
    if (!ec) peer->back.connect(server, ec);
    if (ec) return nullptr;
    enlarge(peer->back);
    peer->back.non_blocking(true);
    peers.emplace(from, peer);
    receive_back(peer);
    return peer;
  }

  void receive_back(const std::shared_ptr<Peer>& peer) {
    peer->back.async_receive(asio::buffer(peer->buffer), [self = shared_from_this(), peer](
                                                             boost::system::error_code ec,
                                                             std::size_t n) {
      if (ec == asio::error::operation_aborted || self->stopped) return;
      if (!ec) {
        self->submit(self->down,
                     {peer->buffer.begin(), peer->buffer.begin() + static_cast<std::ptrdiff_t>(n)},
                     peer);
      }
      // Errors such as a refused port (the server gone) are passed over: keep listening.
      self->receive_back(peer);
    });
  }

  std::atomic<bool> paused{false};

  bool lose(const Shaper& shaper) {
    if (shaper.config.loss <= 0) return false;
    return std::uniform_real_distribution<double>(0.0, 1.0)(random) < shaper.config.loss;
  }

  void submit(Shaper& shaper, std::vector<std::uint8_t> bytes, std::shared_ptr<Peer> peer) {
    const auto now = Clock::now();
    if (paused.load() || lose(shaper)) {
      ++shaper.counters.lost;
      return;
    }
    auto departure = now;
    if (shaper.config.rate_bits > 0) {
      const auto start = std::max(now, shaper.link_free);
      if (shaper.limit > 0) {
        // Bytes still to be serialised ahead of this packet.
        const double queued =
            std::chrono::duration<double>(start - now).count() * shaper.config.rate_bits / 8;
        if (queued + static_cast<double>(bytes.size()) > static_cast<double>(shaper.limit)) {
          ++shaper.counters.queue_drops;
          return;
        }
      }
      const auto transmit =
          std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
              static_cast<double>(bytes.size()) * 8 / shaper.config.rate_bits));
      departure = start + transmit;
      shaper.link_free = departure;
    }
    auto deliver_at = departure + shaper.config.delay;
    if (shaper.config.jitter.count() > 0) {
      const auto extra =
          std::uniform_int_distribution<long long>(0, shaper.config.jitter.count() - 1)(random);
      deliver_at += std::chrono::microseconds(extra);
    }
    deliver_at = std::max(deliver_at, shaper.last_delivery);  // no reordering
    shaper.last_delivery = deliver_at;
    const bool idle = shaper.pending.empty();
    shaper.pending.push_back({deliver_at, std::move(bytes), std::move(peer)});
    if (idle) arm(shaper);
  }

  void arm(Shaper& shaper) {
    shaper.timer.expires_at(shaper.pending.front().deliver_at);
    shaper.timer.async_wait([self = shared_from_this(), &shaper](boost::system::error_code ec) {
      if (ec || self->stopped) return;
      self->deliver_due(shaper);
    });
  }

  void deliver_due(Shaper& shaper) {
    const auto now = Clock::now();
    while (!shaper.pending.empty() && shaper.pending.front().deliver_at <= now) {
      Packet packet = std::move(shaper.pending.front());
      shaper.pending.pop_front();
      boost::system::error_code ec;
      if (&shaper == &up) {
        packet.peer->back.send(asio::buffer(packet.bytes), 0, ec);
      } else {
        front.send_to(asio::buffer(packet.bytes), packet.peer->client, 0, ec);
      }
      if (!ec) {
        ++shaper.counters.packets;
        shaper.counters.bytes += packet.bytes.size();
      }
    }
    if (!shaper.pending.empty()) arm(shaper);
  }

  void stop() {
    if (stopped) return;
    stopped = true;
    boost::system::error_code ec;
    front.close(ec);
    for (auto& [from, peer] : peers) peer->back.close(ec);
    up.timer.cancel();
    down.timer.cancel();
    up.pending.clear();
    down.pending.clear();
  }

  asio::io_context& context;
  udp::endpoint server;
  udp::socket front;
  std::vector<std::uint8_t> front_buffer = std::vector<std::uint8_t>(kMaxDatagram);
  udp::endpoint front_sender;
  std::map<udp::endpoint, std::shared_ptr<Peer>> peers;
  Shaper up, down;
  std::mt19937_64 random;
  bool stopped = false;
};

LinkEmulator::LinkEmulator(asio::io_context& context, udp::endpoint server, LinkDirection up,
                           LinkDirection down, std::uint32_t seed)
    : impl_(std::make_shared<Impl>(context, server, up, down, seed)) {
  impl_->start();
}

LinkEmulator::~LinkEmulator() = default;

udp::endpoint LinkEmulator::local_endpoint() const { return impl_->front.local_endpoint(); }

LinkCounters LinkEmulator::up_counters() const { return impl_->up.counters.snapshot(); }
LinkCounters LinkEmulator::down_counters() const { return impl_->down.counters.snapshot(); }

void LinkEmulator::stop() { impl_->stop(); }

void LinkEmulator::pause(bool paused) { impl_->paused = paused; }

}  // namespace kalondra::bench
