// Direct client-to-server transfer on loopback: one QUIC stream, the client writes, the server
// reads and counts. Both ends share one two-thread io_context in this process.

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "quic/quic.h"

namespace {

namespace asio = boost::asio;
using namespace kalondra;
using namespace kalondra::quic;

Task<Result<std::uint64_t>> sink(std::shared_ptr<Server> server) {
  auto conn = co_await server->accept();
  if (!conn) co_return std::unexpected(conn.error());
  auto s = co_await (*conn)->accept_stream();
  if (!s) co_return std::unexpected(s.error());
  std::vector<std::uint8_t> buf(256 * 1024);
  std::uint64_t total = 0;
  for (;;) {
    auto n = co_await (*s)->read_some(buf);
    if (!n) co_return std::unexpected(n.error());
    if (*n == 0) break;
    total += *n;
  }
  (void)co_await (*s)->finish();
  std::array<std::uint8_t, 1> end{};
  (void)co_await (*s)->read_some(end);
  co_return total;
}

Task<Result<>> source(ByteStreamPtr s, std::size_t bytes) {
  std::vector<std::uint8_t> chunk(256 * 1024, 0x5a);
  for (std::size_t sent = 0; sent < bytes;) {
    const std::size_t n = std::min(chunk.size(), bytes - sent);
    if (auto w = co_await s->write_all(std::span(chunk.data(), n)); !w) co_return w;
    sent += n;
  }
  if (auto f = co_await s->finish(); !f) co_return f;
  std::array<std::uint8_t, 1> end{};  // the server's FIN: everything arrived
  auto r = co_await s->read_some(end);
  if (!r) co_return std::unexpected(r.error());
  co_return Result<>{};
}

void BM_LoopbackTransfer(benchmark::State& state) {
  const auto bytes = static_cast<std::size_t>(state.range(0)) * 1024 * 1024;
  asio::io_context io(2);
  auto guard = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) threads.emplace_back([&] { io.run(); });
  auto cert = make_self_signed("localhost");
  auto server =
      Server::create(io.get_executor(), ServerConfig{"127.0.0.1:0", cert->cert_pem, cert->key_pem});
  if (!server) {
    state.SkipWithError(server.error().one_line().c_str());
    return;
  }
  const asio::ip::udp::endpoint to(asio::ip::make_address("127.0.0.1"),
                                   (*server)->local_endpoint().port());
  for (auto _ : state) {
    auto received = asio::co_spawn(io, sink(*server), asio::use_future);
    auto conn =
        asio::co_spawn(io, connect(to, ClientConfig{"localhost", true}), asio::use_future).get();
    if (!conn) {
      state.SkipWithError(conn.error().one_line().c_str());
      break;
    }
    auto stream = asio::co_spawn(io, (*conn)->open_stream(), asio::use_future).get();
    auto sent = asio::co_spawn(io, source(*stream, bytes), asio::use_future).get();
    auto total = received.get();
    if (!sent || !total || *total != bytes) {
      state.SkipWithError("transferencia incompleta");
      break;
    }
    asio::co_spawn(io, (*conn)->close(), asio::use_future).get();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(bytes));
  (*server)->close();
  server->reset();
  guard.reset();
  io.stop();
  for (auto& t : threads) t.join();
}
BENCHMARK(BM_LoopbackTransfer)->Arg(64)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace
