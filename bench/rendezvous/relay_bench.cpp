// Relay throughput through the rendezvous service over loopback QUIC, beside a direct transfer
// from a client to a sink on the same kind of server. Server and each client connection run in
// this process on a thread of their own, so the server's CPU time can be read from its thread's
// clock.

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <pthread.h>
#include <sodium.h>

#include <ctime>
#include <thread>

#include "base/base64.h"
#include "protocol/msg_stream.h"
#include "thread_loop.h"
#include "quic/quic.h"
#include "rendezvous/service.h"

namespace {

namespace asio = boost::asio;
using namespace kalondra;
using namespace kalondra::rendezvous;
using namespace std::chrono_literals;
using asio::ip::udp;

constexpr std::size_t kTransfer = 32 * 1000 * 1000;

using bench::Loop;

protocol::Msg msg(std::string type) {
  protocol::Msg m;
  m.type = std::move(type);
  return m;
}

struct Device {
  std::shared_ptr<quic::Connection> conn;
  std::unique_ptr<protocol::MsgStream> signalling;
  std::string id;
};

Task<Device> join(udp::endpoint server) {
  std::uint8_t pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
  crypto_sign_keypair(pk, sk);
  quic::ClientConfig config;
  config.server_name = "localhost";
  config.insecure = true;
  Device d;
  d.conn = (co_await quic::connect(server, config)).value();
  d.signalling = std::make_unique<protocol::MsgStream>((co_await d.conn->open_stream()).value());
  auto hello = msg("hello");
  hello.pubkey = base64::encode(pk);
  co_await d.signalling->write_msg(hello);
  auto nonce = base64::decode((co_await d.signalling->read_msg()).value().nonce.value()).value();
  std::uint8_t sig[crypto_sign_BYTES];
  crypto_sign_detached(sig, nullptr, nonce.data(), nonce.size(), sk);
  auto proof = msg("proof");
  proof.signature = base64::encode(sig);
  co_await d.signalling->write_msg(proof);
  d.id = (co_await d.signalling->read_msg()).value().id.value();
  co_return d;
}

Task<ByteStreamPtr> open_relay(quic::Connection& conn, std::string ticket) {
  auto stream = (co_await conn.open_stream()).value();
  protocol::MsgStream lines(stream);
  auto open = msg("relay_open");
  open.ticket = std::move(ticket);
  co_await lines.write_msg(open);
  auto ok = (co_await lines.read_msg()).value();
  if (ok.type != "relay_ok") throw std::runtime_error("túnel rechazado");
  co_return stream;  // nothing follows relay_ok before the peer writes
}

// Sends `n` bytes on `out` and finishes, while `in` is read to its end; returns bytes read.
Task<std::size_t> transfer(ByteStreamPtr out, ByteStreamPtr in, std::size_t n) {
  auto send = [&]() -> Task<void> {
    std::vector<std::uint8_t> chunk(256 * 1024, 0x5a);
    for (std::size_t sent = 0; sent < n; sent += chunk.size()) {
      (co_await out->write_all(std::span(chunk.data(), std::min(chunk.size(), n - sent)))).value();
    }
    (co_await out->finish()).value();
  };
  auto receive = [&]() -> Task<std::size_t> {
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

// The direct path's far end: reads each stream to its end, then finishes it.
Task<void> sink(std::shared_ptr<quic::Server> server) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto conn = co_await server->accept();
    if (!conn) co_return;
    asio::co_spawn(
        ex,
        [](std::shared_ptr<quic::Connection> c) -> Task<void> {
          for (;;) {
            auto s = co_await c->accept_stream();
            if (!s) co_return;
            std::vector<std::uint8_t> buf(256 * 1024);
            for (;;) {
              auto n = co_await (*s)->read_some(buf);
              if (!n || *n == 0) break;
            }
            co_await (*s)->finish();
          }
        }(*conn),
        asio::detached);
  }
}

struct Setup {
  Setup() {
    if (sodium_init() < 0) std::abort();
    registry = Registry::open(":memory:").value();
    hub = std::make_unique<Hub>(*registry, clock, Limits{1'000'000, 1'000'000, 64}, nullptr);
    auto cert = quic::make_self_signed("localhost").value();
    server = quic::Server::create(
                 server_loop.io.get_executor(),
                 quic::ServerConfig{"127.0.0.1:0", cert.cert_pem, cert.key_pem, 90'000ms})
                 .value();
    service = std::make_unique<Service>(server_loop.io.get_executor(), *hub);
    asio::co_spawn(server_loop.io, service->run(server), asio::detached);
    sink_server = quic::Server::create(
                      server_loop.io.get_executor(),
                      quic::ServerConfig{"127.0.0.1:0", cert.cert_pem, cert.key_pem, 90'000ms})
                      .value();
    asio::co_spawn(server_loop.io, sink(sink_server), asio::detached);
    viewer = client_loop.run(join(endpoint(*server)));
    host = host_loop.run(join(endpoint(*server)));
  }
  static udp::endpoint endpoint(quic::Server& s) {
    return udp::endpoint(asio::ip::make_address("127.0.0.1"), s.local_endpoint().port());
  }

  SteadyClock clock;
  std::unique_ptr<Registry> registry;
  std::unique_ptr<Hub> hub;
  Loop server_loop;
  Loop client_loop;  // the viewer's connection, and the direct path's client
  Loop host_loop;    // the host's connection
  std::shared_ptr<quic::Server> server, sink_server;
  std::unique_ptr<Service> service;
  Device viewer, host;
};

Setup& setup() {
  static Setup* s = new Setup();  // lives to the end of the process, like the threads
  return *s;
}

void report(benchmark::State& state, double server_cpu, double wall) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTransfer));
  state.counters["MB/s"] = static_cast<double>(state.iterations() * kTransfer) / 1e6 / wall;
  state.counters["server_cpu_%"] = 100.0 * server_cpu / wall;
  state.counters["server_cpu_ms_per_MB"] =
      1000.0 * server_cpu / (static_cast<double>(state.iterations() * kTransfer) / 1e6);
}

void BM_RelayThroughServer(benchmark::State& state) {
  Setup& s = setup();
  double cpu = 0, wall = 0;
  for (auto _ : state) {
    // Set-up of the pair (connect, two relay_open) is part of each round; it is a few ms.
    auto start = std::chrono::steady_clock::now();
    double cpu0 = s.server_loop.cpu_seconds();
    auto got = s.client_loop.run([&]() -> Task<std::size_t> {
      auto connect = msg("connect");
      connect.target_id = s.host.id;
      co_await s.viewer.signalling->write_msg(connect);
      auto ready = (co_await s.viewer.signalling->read_msg()).value();
      auto incoming = (co_await s.host.signalling->read_msg()).value();
      using namespace asio::experimental::awaitable_operators;
      auto [a, b] = co_await (open_relay(*s.viewer.conn, ready.ticket.value()) &&
                              open_relay(*s.host.conn, incoming.ticket.value()));
      auto [x, y] = co_await (transfer(a, b, kTransfer) && transfer(b, a, 0));
      co_return x + y;
    }());
    cpu += s.server_loop.cpu_seconds() - cpu0;
    wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (got != kTransfer) state.SkipWithError("bytes perdidos en el túnel");
  }
  report(state, cpu, wall);
}

void BM_DirectToServer(benchmark::State& state) {
  Setup& s = setup();
  static std::shared_ptr<quic::Connection> conn;
  if (!conn) {
    quic::ClientConfig config;
    config.server_name = "localhost";
    config.insecure = true;
    conn = s.client_loop.run(quic::connect(Setup::endpoint(*s.sink_server), config)).value();
  }
  double cpu = 0, wall = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    double cpu0 = s.server_loop.cpu_seconds();
    s.client_loop.run([&]() -> Task<std::size_t> {
      auto stream = (co_await conn->open_stream()).value();
      co_return co_await transfer(stream, stream, kTransfer);
    }());
    cpu += s.server_loop.cpu_seconds() - cpu0;
    wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  report(state, cpu, wall);
}

BENCHMARK(BM_RelayThroughServer)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_DirectToServer)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace
