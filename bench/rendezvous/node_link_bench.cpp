// CPU time per relayed MB on loopback QUIC: a relay whose two devices are at one node (its
// streams piped together with relay_streams, as a single server does), beside the same relay
// when the devices are at two nodes joined by a node link (each node pipes its device's stream
// into the link's). Every node and every device runs on a thread of its own, so each node's CPU
// time can be read from its thread's clock.

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <pthread.h>

#include <ctime>
#include <future>
#include <thread>

#include "protocol/msg_stream.h"
#include "thread_loop.h"
#include "quic/quic.h"
#include "rendezvous/node_link.h"
#include "rendezvous/relay.h"

namespace {

namespace asio = boost::asio;
using namespace kalondra;
using namespace kalondra::rendezvous;
using namespace std::chrono_literals;
using asio::ip::udp;

constexpr std::size_t kTransfer = 32 * 1000 * 1000;

using bench::Loop;

udp::endpoint endpoint(const quic::Server& s) {
  return udp::endpoint(asio::ip::make_address("127.0.0.1"), s.local_endpoint().port());
}

// A device's media stream as it starts: one relay_open line, then the relay's bytes.
Task<ByteStreamPtr> open_media(std::shared_ptr<quic::Connection> conn) {
  auto stream = (co_await conn->open_stream()).value();
  protocol::MsgStream lines(stream);
  protocol::Msg open;
  open.type = "relay_open";
  open.ticket = "ticket";
  (co_await lines.write_msg(open)).value();
  co_return stream;
}

// The node's side of a device's media stream: past its first line.
Task<protocol::MsgStream::Halves> accept_media(std::shared_ptr<quic::Connection> conn) {
  auto stream = (co_await conn->accept_stream()).value();
  protocol::MsgStream lines(stream);
  (co_await lines.read_msg()).value();
  co_return std::move(lines).into_halves();
}

// Device x sends kTransfer bytes and finishes; device y reads them all and finishes at once.
Task<std::size_t> transfer(std::shared_ptr<quic::Connection> x,
                           std::shared_ptr<quic::Connection> y) {
  auto out = co_await open_media(x);
  auto in = co_await open_media(y);
  auto send = [&]() -> Task<void> {
    std::vector<std::uint8_t> chunk(256 * 1024, 0x5a);
    for (std::size_t sent = 0; sent < kTransfer; sent += chunk.size()) {
      (co_await out->write_all(std::span(chunk.data(), std::min(chunk.size(), kTransfer - sent))))
          .value();
    }
    (co_await out->finish()).value();
  };
  auto receive = [&]() -> Task<std::size_t> {
    (co_await in->finish()).value();
    std::vector<std::uint8_t> buf(256 * 1024);
    std::size_t got = 0;
    for (;;) {
      auto r = (co_await in->read_some(buf)).value();
      if (r == 0) co_return got;
      got += r;
    }
  };
  using namespace asio::experimental::awaitable_operators;
  auto got = co_await (send() && receive());
  co_return got;
}

std::vector<std::uint8_t> cluster_key() {
  std::vector<std::uint8_t> key(32);
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 37 + 1);
  return key;
}

struct Setup {
  Setup() {
    auto cert = quic::make_self_signed("localhost").value();
    quic::ServerConfig config;
    config.listen = "127.0.0.1:0";
    config.cert_pem = cert.cert_pem;
    config.key_pem = cert.key_pem;
    config.idle_timeout = 90'000ms;
    devices_a = quic::Server::create(node_a.io.get_executor(), config).value();
    devices_b = quic::Server::create(node_b.io.get_executor(), config).value();

    NodeLinkSettings settings;
    settings.listen = "127.0.0.1:0";
    settings.cluster_key = cluster_key();
    settings.node = "a";
    links_a = NodeLinks::create(node_a.io.get_executor(), settings, [](NodeRelay) -> Task<void> {
                co_return;
              }).value();
    settings.node = "b";
    links_b =
        NodeLinks::create(node_b.io.get_executor(), settings, [this](NodeRelay r) -> Task<void> {
          // The far device's stream for this relay, then the piping.
          auto y = co_await accept_media(y_at_b);
          auto totals = co_await relay_streams(r.reader, *r.stream, y.reader, *y.writer);
          far_totals.set_value(totals);
        }).value();

    quic::ClientConfig device;
    device.server_name = "localhost";
    device.insecure = true;
    // The devices of the one-node relay: both at node a.
    auto accepted = asio::co_spawn(node_a.io, devices_a->accept(), asio::use_future);
    x_to_a = device_x.run(quic::connect(endpoint(*devices_a), device)).value();
    x_at_a = accepted.get().value();
    accepted = asio::co_spawn(node_a.io, devices_a->accept(), asio::use_future);
    y_to_a = device_y.run(quic::connect(endpoint(*devices_a), device)).value();
    y_at_a = accepted.get().value();
    // The far device of the two-node relay, at node b.
    accepted = asio::co_spawn(node_b.io, devices_b->accept(), asio::use_future);
    y_to_b = device_y.run(quic::connect(endpoint(*devices_b), device)).value();
    y_at_b = accepted.get().value();
  }

  Loop node_a, node_b, device_x, device_y;
  std::shared_ptr<quic::Server> devices_a, devices_b;
  std::unique_ptr<NodeLinks> links_a, links_b;
  std::shared_ptr<quic::Connection> x_to_a, y_to_a, y_to_b;  // the devices' ends
  std::shared_ptr<quic::Connection> x_at_a, y_at_a, y_at_b;  // the nodes' ends
  std::promise<RelayTotals> far_totals;
};

Setup& setup() {
  static Setup* s = new Setup();  // lives to the end of the process, like the threads
  return *s;
}

void report(benchmark::State& state, double cpu_a, double cpu_b, double wall) {
  const double mb = static_cast<double>(state.iterations() * kTransfer) / 1e6;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTransfer));
  state.counters["MB/s"] = mb / wall;
  state.counters["node_a_cpu_ms_per_MB"] = 1000.0 * cpu_a / mb;
  state.counters["node_b_cpu_ms_per_MB"] = 1000.0 * cpu_b / mb;
  state.counters["nodes_cpu_ms_per_MB"] = 1000.0 * (cpu_a + cpu_b) / mb;
}

void BM_RelayAtOneNode(benchmark::State& state) {
  Setup& s = setup();
  double cpu_a = 0, cpu_b = 0, wall = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const double a0 = s.node_a.cpu_seconds(), b0 = s.node_b.cpu_seconds();
    // The lambda outlives its coroutine, which refers to it.
    auto node = [&]() -> Task<RelayTotals> {
      auto x = co_await accept_media(s.x_at_a);
      auto y = co_await accept_media(s.y_at_a);
      co_return co_await relay_streams(x.reader, *x.writer, y.reader, *y.writer);
    };
    auto relayed = asio::co_spawn(s.node_a.io, node(), asio::use_future);
    const auto got = s.device_x.run(transfer(s.x_to_a, s.y_to_a));
    const auto totals = relayed.get();
    cpu_a += s.node_a.cpu_seconds() - a0;
    cpu_b += s.node_b.cpu_seconds() - b0;
    wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (got != kTransfer || !totals.clean) state.SkipWithError("bytes perdidos en el túnel");
  }
  report(state, cpu_a, cpu_b, wall);
}

void BM_RelayAcrossTwoNodes(benchmark::State& state) {
  Setup& s = setup();
  const std::string b_address = "127.0.0.1:" + std::to_string(s.links_b->local_port());
  double cpu_a = 0, cpu_b = 0, wall = 0;
  for (auto _ : state) {
    s.far_totals = {};
    auto far = s.far_totals.get_future();
    // The link is dialled in the first round and reused after it, as between real nodes.
    const auto start = std::chrono::steady_clock::now();
    const double a0 = s.node_a.cpu_seconds(), b0 = s.node_b.cpu_seconds();
    // The lambda outlives its coroutine, which refers to it.
    auto node = [&]() -> Task<RelayTotals> {
      auto x = co_await accept_media(s.x_at_a);
      auto link = (co_await s.links_a->open_relay("b", b_address, "ticket", "x")).value();
      protocol::BufferedReader link_in(link);
      co_return co_await relay_streams(x.reader, *x.writer, link_in, *link);
    };
    auto near = asio::co_spawn(s.node_a.io, node(), asio::use_future);
    const auto got = s.device_x.run(transfer(s.x_to_a, s.y_to_b));
    const auto near_totals = near.get();
    const auto far_totals = far.get();
    cpu_a += s.node_a.cpu_seconds() - a0;
    cpu_b += s.node_b.cpu_seconds() - b0;
    wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (got != kTransfer || !near_totals.clean || !far_totals.clean)
      state.SkipWithError("bytes perdidos en el túnel");
  }
  report(state, cpu_a, cpu_b, wall);
}

BENCHMARK(BM_RelayAtOneNode)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_RelayAcrossTwoNodes)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace
