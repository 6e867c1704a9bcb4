// devices: many devices registered at once, each with its own Ed25519 key, from many loopback
// addresses (as many machines would), held idle, then closed. What the server holds per device.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <cstdio>
#include <future>
#include <mutex>

#include "scenarios.h"

namespace kalondra::load {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

// Devices per address: one address mints at most 30 new device IDs a minute by default.
constexpr unsigned kPerAddress = 25;
// Registrations under way at once: below the server's 256 handshakes in total; one address has
// at most kPerAddress of them, below its 64 handshakes and 64 unregistered connections.
constexpr unsigned kAtOnce = 128;
// A registration not done after this long counts as failed.
constexpr auto kRegistrationLimit = 30s;

struct Crowd {
  std::vector<Key> keys;
  std::vector<std::unique_ptr<Device>> held;
  std::atomic<unsigned> next{0};
  std::mutex mutex;
  std::map<std::string, unsigned> failures;
};

Task<void> register_some(Crowd& crowd, udp::endpoint server) {
  auto executor = co_await asio::this_coro::executor;
  for (;;) {
    const unsigned i = crowd.next++;
    if (i >= crowd.keys.size()) co_return;
    asio::steady_timer limit(executor, kRegistrationLimit);
    auto r = co_await (Device::register_from(server, nth_address(i / kPerAddress), crowd.keys[i]) ||
                       limit.async_wait(asio::use_awaitable));
    std::lock_guard lock(crowd.mutex);
    if (r.index() == 1) {
      ++crowd.failures["sin registrar en 30 s"];
    } else if (auto& d = std::get<0>(r); d) {
      crowd.held[i] = std::move(*d);
    } else {
      ++crowd.failures[d.error().one_line()];
    }
  }
}

}  // namespace

int run_devices(const Options& o) {
  const unsigned n = o.count;
  ServerUnderLoad target(o, {});
  const int pid = target.pid();
  ClientThreads clients;

  Crowd crowd;
  crowd.keys.reserve(n);
  for (unsigned i = 0; i < n; ++i) crowd.keys.push_back(fresh_key());
  crowd.held.resize(n);

  std::this_thread::sleep_for(500ms);  // settled after start-up
  const double rss_before = rss_mb(pid);
  const double cpu_start = cpu_seconds(pid);
  RssWatch watch(pid);

  const auto t0 = Clock::now();
  std::vector<std::future<void>> workers;
  for (unsigned w = 0; w < kAtOnce; ++w)
    workers.push_back(
        asio::co_spawn(clients.io(), register_some(crowd, target.endpoint()), asio::use_future));
  for (auto& w : workers) w.get();
  const double register_s = std::chrono::duration<double>(Clock::now() - t0).count();
  const double cpu_registered = cpu_seconds(pid);
  unsigned registered = 0;
  for (const auto& d : crowd.held) registered += d ? 1 : 0;

  // Idle: nothing but the server's keep-alive probes and their acknowledgements.
  std::this_thread::sleep_for(std::chrono::duration<double>(o.seconds));
  const double cpu_held = cpu_seconds(pid);
  const double rss_held = rss_mb(pid);
  unsigned still = 0;
  for (const auto& d : crowd.held) still += d && !d->connection()->is_closed() ? 1 : 0;
  const double peak = std::max(watch.peak(), rss_held);

  for (auto& d : crowd.held) {
    if (d) d->close_now();
  }
  crowd.held.clear();
  std::this_thread::sleep_for(std::chrono::duration<double>(o.after));
  watch.stop();
  const bool up = alive(pid);
  const double rss_after = rss_mb(pid);

  const unsigned addresses = (n + kPerAddress - 1) / kPerAddress;
  std::printf(
      "dispositivos: %u, cada uno con su clave Ed25519, desde %u direcciones de "
      "127.0.0.0/8 (%u por dirección, %u registros a la vez); límites del servidor por "
      "defecto\n",
      n, addresses, kPerAddress, kAtOnce);
  std::printf("registro: %u de %u registrados en %.1f s (%.0f por segundo); fallos: %s\n",
              registered, n, register_s, registered / register_s,
              tally_text(crowd.failures).c_str());
  const double per_device_kb = registered ? (peak - rss_before) * 1024.0 / registered : 0;
  std::printf(
      "servidor: RSS %.1f MB antes, pico %.1f MB con todos registrados (%.1f MB tras "
      "%.0f s inactivos); %.1f KB por dispositivo registrado e inactivo\n",
      rss_before, peak, rss_held, o.seconds, per_device_kb);
  if (up)
    std::printf("servidor: RSS %.1f MB %.0f s después de cerrarlos todos\n", rss_after, o.after);
  else
    std::printf("servidor: ya no existía %.0f s después de cerrarlos\n", o.after);
  std::printf(
      "servidor: CPU %.2f s al registrar (%.2f ms por dispositivo), %.2f s en %.0f s "
      "inactivos\n",
      cpu_registered - cpu_start, registered ? 1000 * (cpu_registered - cpu_start) / registered : 0,
      cpu_held - cpu_registered, o.seconds);
  std::printf("sostenidos: %u de %u seguían conectados tras %.0f s inactivos\n", still, registered,
              o.seconds);
  std::printf(
      "a esa cuenta, 10000 dispositivos ocupan %.0f MB más que el servidor vacío "
      "(objetivo: dentro de 1 GB)\n",
      per_device_kb * 10'000 / 1024.0);
  return registered == n && up ? 0 : 1;
}

}  // namespace kalondra::load
