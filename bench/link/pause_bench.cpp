// How long a network pause a registered device's connection survives: an echo server with the
// server's default settings, a client with the rendezvous client's (90 s idle timeout, no
// keep-alive of its own, a heartbeat line every 20 s), and the link emulator between them
// dropping everything either way for each pause in turn. Prints, per pause, whether the
// connection lived, when the client was told of the silence, and how long after the network
// came back the echo of what was written during the pause arrived.
//
// Usage: pause_bench [SECONDS...]   (default: 30 60 80 88)

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "link_emulator.h"
#include "quic/quic.h"

namespace asio = boost::asio;
using udp = asio::ip::udp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using namespace kalondra;

namespace {

std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

Task<void> echo_stream(ByteStreamPtr s) {
  std::array<std::uint8_t, 4096> buf{};
  for (;;) {
    auto n = co_await s->read_some(buf);
    if (!n || *n == 0) co_return;
    if (!co_await s->write_all(std::span(buf.data(), *n))) co_return;
  }
}

Task<void> echo_connection(std::shared_ptr<quic::Connection> c) {
  auto ex = co_await asio::this_coro::executor;
  if (std::getenv("PAUSE_BENCH_TRACE"))
    c->watch_silence([start = Clock::now()](bool silent) {
      std::printf("  (servidor: %s a los %.1f s)\n", silent ? "silencio" : "oye al cliente",
                  std::chrono::duration<double>(Clock::now() - start).count());
    });
  for (;;) {
    auto s = co_await c->accept_stream();
    if (!s) {
      if (std::getenv("PAUSE_BENCH_TRACE"))
        std::printf("  (servidor: conexión terminada: %s)\n", s.error().one_line().c_str());
      co_return;
    }
    asio::co_spawn(ex, echo_stream(*s), asio::detached);
  }
}

Task<void> echo_server(std::shared_ptr<quic::Server> server) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto c = co_await server->accept();
    if (!c) co_return;
    asio::co_spawn(ex, echo_connection(*c), asio::detached);
  }
}

// Reads until at least `want` bytes came, or fails.
Task<Result<>> read_bytes(ByteStreamPtr s, std::size_t want) {
  std::array<std::uint8_t, 4096> buf{};
  std::size_t got = 0;
  while (got < want) {
    auto n = co_await s->read_some(buf);
    if (!n) co_return std::unexpected(n.error());
    if (*n == 0) co_return fail("fin del flujo");
    got += *n;
  }
  co_return Result<>{};
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> pauses;
  for (int i = 1; i < argc; ++i) pauses.push_back(std::atoi(argv[i]));
  if (pauses.empty()) pauses = {30, 60, 80, 88};

  asio::io_context io(2);
  auto guard = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) threads.emplace_back([&] { io.run(); });

  auto cert = quic::make_self_signed("localhost");
  if (!cert) return 1;
  quic::ServerConfig config;
  config.listen = "127.0.0.1:0";
  config.cert_pem = cert->cert_pem;
  config.key_pem = cert->key_pem;
  auto server = quic::Server::create(io.get_executor(), config);
  if (!server) return 1;
  asio::co_spawn(io, echo_server(*server), asio::detached);
  const udp::endpoint to(asio::ip::make_address("127.0.0.1"), (*server)->local_endpoint().port());
  std::printf("servidor: tiempo de inactividad %lld ms, sondeo %lld ms\n",
              static_cast<long long>(config.idle_timeout.count()),
              static_cast<long long>(config.keep_alive.count()));

  for (int pause : pauses) {
    bench::LinkEmulator link(io, to, {}, {});
    quic::ClientConfig client;
    client.server_name = "localhost";
    client.insecure = true;
    auto conn =
        asio::co_spawn(io, quic::connect(link.local_endpoint(), client), asio::use_future).get();
    if (!conn) {
      std::printf("sin conexión: %s\n", conn.error().one_line().c_str());
      return 1;
    }
    auto stream = asio::co_spawn(io, (*conn)->open_stream(), asio::use_future).get();
    if (!stream) return 1;
    const std::string line = "{\"type\":\"ping\"}\n";
    // One round trip first: the handshake is over at both ends before the network goes.
    (void)asio::co_spawn(io, (*stream)->write_all(bytes_of(line)), asio::use_future).get();
    if (!asio::co_spawn(io, read_bytes(*stream, line.size()), asio::use_future).get()) return 1;
    std::atomic<long long> told_ms{-1};
    const auto paused_at = Clock::now();
    (*conn)->watch_silence([&](bool silent) {
      if (silent && told_ms < 0)
        told_ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - paused_at).count();
    });
    link.pause(true);
    // The heartbeat goes on, every 20 s, as the driver's does, from the start of the pause
    // until what was written during it came back.
    std::atomic<bool> done{false};
    std::size_t written = 0;
    const auto resume_at = paused_at + std::chrono::seconds(pause);
    auto beat = [&] {
      (void)asio::co_spawn(io, (*stream)->write_all(bytes_of(line)), asio::use_future).get();
    };
    beat();
    written = line.size() * (1 + static_cast<std::size_t>((pause - 1) / 20));
    std::thread beats([&] {
      auto next = paused_at + 20s;
      while (!done) {
        if (Clock::now() >= next) {
          beat();
          next += 20s;
        }
        std::this_thread::sleep_for(20ms);
      }
    });
    std::this_thread::sleep_until(resume_at);
    link.pause(false);
    const auto back_at = Clock::now();
    // Everything written during the pause comes back, or the connection ended.
    auto echoed = asio::co_spawn(io, read_bytes(*stream, written), asio::use_future).get();
    const auto echoed_at = Clock::now();
    done = true;
    beats.join();
    if (echoed) {
      std::printf(
          "pausa %3d s: sobrevive; aviso de silencio a los %.1f s; eco %.1f s después "
          "de volver la red\n",
          pause, static_cast<double>(told_ms.load()) / 1000.0, seconds(echoed_at - back_at));
    } else {
      std::printf("pausa %3d s: la conexión terminó a los %.1f s: %s\n", pause,
                  seconds(echoed_at - paused_at), echoed.error().one_line().c_str());
    }
    std::fflush(stdout);
    (*conn)->close_now();
    stream->reset();
    std::this_thread::sleep_for(200ms);
    asio::post(io, [&link] { link.stop(); });
    std::this_thread::sleep_for(100ms);
  }
  (*server)->close();
  guard.reset();
  std::this_thread::sleep_for(500ms);
  io.stop();
  for (auto& t : threads) t.join();
  return 0;
}
