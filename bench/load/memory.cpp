// memory_bench: where the memory of an idle device goes in the server. The server's parts run in
// this process and the devices in a child process, so the heap of this one holds only what the
// server keeps. Three steps, each with N devices held idle:
//   1. bare QUIC connections (ngtcp2, GnuTLS, our connection core);
//   2. the same with one stream each that carried a line both ways and waits for the next one
//      behind a MsgStream, as the signalling stream does;
//   3. devices registered with the rendezvous service (hello, signed challenge, "registered").
// Each step gives the heap in use (mallinfo2: every arena and mmapped block), the page blocks
// that ngtcp2's connections took from quic::PageArena (address space: only the pages written
// cost memory) and the RSS, before and after, per device; what goes through operator new (our
// code, most of Asio, the standard library) is counted apart; the rest of the heap is the C
// libraries (ngtcp2, GnuTLS, nettle) and Asio's aligned blocks (coroutine frames). The trace
// below splits the heap exactly.
// Linux (glibc) only.
//
//   memory_bench [devices]   (default 2000)
//
// With KALONDRA_MTRACE=PREFIX and LD_PRELOAD=libc_malloc_debug.so.0, each step's allocations
// and frees (with their callers) go to PREFIX.1, PREFIX.2, PREFIX.3 (glibc's mtrace);
// bench/load/mtrace_summary.py tells what each library still holds at the end of the step.

#include <malloc.h>
#include <mcheck.h>
#include <sodium.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "common.h"
#include "quic/core.h"
#include "quic/detail.h"
#include "quic/page_arena.h"
#include "rendezvous/clock.h"
#include "rendezvous/hub.h"
#include "rendezvous/registry.h"
#include "rendezvous/service.h"

// --- C++ allocations, counted by usable size ---

namespace {
std::atomic<long long> cxx_bytes{0};
void* counted(std::size_t n) {
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  cxx_bytes += static_cast<long long>(malloc_usable_size(p));
  return p;
}
void* counted_aligned(std::size_t n, std::align_val_t a) {
  const auto align = static_cast<std::size_t>(a);
  void* p = std::aligned_alloc(align, (n + align - 1) / align * align);
  if (!p) throw std::bad_alloc();
  cxx_bytes += static_cast<long long>(malloc_usable_size(p));
  return p;
}
void uncounted(void* p) {
  if (!p) return;
  cxx_bytes -= static_cast<long long>(malloc_usable_size(p));
  std::free(p);
}
}  // namespace

void* operator new(std::size_t n) { return counted(n); }
void* operator new[](std::size_t n) { return counted(n); }
void* operator new(std::size_t n, std::align_val_t a) { return counted_aligned(n, a); }
void* operator new[](std::size_t n, std::align_val_t a) { return counted_aligned(n, a); }
void operator delete(void* p) noexcept { uncounted(p); }
void operator delete[](void* p) noexcept { uncounted(p); }
void operator delete(void* p, std::size_t) noexcept { uncounted(p); }
void operator delete[](void* p, std::size_t) noexcept { uncounted(p); }
void operator delete(void* p, std::align_val_t) noexcept { uncounted(p); }
void operator delete[](void* p, std::align_val_t) noexcept { uncounted(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { uncounted(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { uncounted(p); }

namespace kalondra::load {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr unsigned kPerAddress = 25;  // as the devices scenario: below the per-address limits
constexpr unsigned kAtOnce = 64;

struct Heap {
  double in_use = 0;  // bytes, mallinfo2
  double cxx = 0;
  double rss = 0;
  double slots = 0;  // bytes of the connections' page blocks handed out (quic::PageArena)
};

Heap heap_now() {
  const auto m = mallinfo2();
  Heap h;
  h.in_use = static_cast<double>(m.uordblks + m.hblkhd);
  h.cxx = static_cast<double>(cxx_bytes.load());
  h.slots = static_cast<double>(quic::PageArena::shared().pages_in_use()) *
            static_cast<double>(sysconf(_SC_PAGESIZE));
  long pages = 0, resident = 0;
  std::ifstream("/proc/self/statm") >> pages >> resident;
  h.rss = static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE));
  return h;
}

// --- the child: the devices ---

struct Held {
  std::vector<std::shared_ptr<quic::Connection>> connections;
  std::vector<ByteStreamPtr> streams;
  std::vector<std::unique_ptr<Device>> devices;
  std::mutex mutex;
};

Task<void> connect_some(Held& held, std::atomic<unsigned>& next, unsigned n, udp::endpoint to,
                        bool registering) {
  for (;;) {
    const unsigned i = next++;
    if (i >= n) co_return;
    if (registering) {
      auto d = co_await Device::register_from(to, nth_address(i / kPerAddress), fresh_key());
      if (!d) give_up("registro: " + d.error().one_line());
      std::lock_guard lock(held.mutex);
      held.devices.push_back(std::move(*d));
    } else {
      const quic::ClientConfig config{"localhost", true};
      auto c = co_await quic::detail::connect_from(to, config, nth_address(i / kPerAddress));
      if (!c) give_up("conexión: " + c.error().one_line());
      std::lock_guard lock(held.mutex);
      held.connections.push_back(std::move(*c));
    }
  }
}

Task<void> open_some(Held& held, std::atomic<unsigned>& next) {
  for (;;) {
    const unsigned i = next++;
    if (i >= held.connections.size()) co_return;
    auto s = co_await held.connections[i]->open_stream();
    if (!s) give_up("flujo: " + s.error().one_line());
    protocol::Msg ping;
    ping.type = "ping";
    if (!co_await protocol::write_msg(**s, ping)) give_up("escritura");
    protocol::MsgStream lines(*s);
    if (!co_await lines.read_msg()) give_up("lectura");
    std::lock_guard lock(held.mutex);
    held.streams.push_back(*s);
  }
}

// Commands on `in`, one a line ("quic PORT", "streams", "devices PORT", "close"); "ok" on `out`
// once done.
int child_main(int in, int out, unsigned n) {
  ClientThreads clients;
  Held held;
  FILE* commands = fdopen(in, "r");
  char line[128];
  while (std::fgets(line, sizeof line, commands)) {
    const std::string text(line);
    auto spawn = [&](auto make) {
      std::atomic<unsigned> next{0};
      std::vector<std::future<void>> workers;
      for (unsigned w = 0; w < kAtOnce; ++w)
        workers.push_back(asio::co_spawn(clients.io(), make(next), asio::use_future));
      for (auto& w : workers) w.get();
    };
    const auto port = static_cast<unsigned short>(std::atoi(text.c_str() + text.find(' ') + 1));
    const udp::endpoint to(asio::ip::make_address("127.0.0.1"), port);
    if (text.starts_with("quic")) {
      spawn([&](std::atomic<unsigned>& next) { return connect_some(held, next, n, to, false); });
    } else if (text.starts_with("streams")) {
      spawn([&](std::atomic<unsigned>& next) { return open_some(held, next); });
    } else if (text.starts_with("devices")) {
      spawn([&](std::atomic<unsigned>& next) { return connect_some(held, next, n, to, true); });
    } else {
      for (auto& d : held.devices) d->close_now();
      for (auto& c : held.connections) c->close_now();
      std::this_thread::sleep_for(500ms);
      held.devices.clear();
      held.streams.clear();
      held.connections.clear();
    }
    if (write(out, "ok\n", 3) != 3) return 1;
  }
  return 0;
}

// --- the parent: the server ---

class Child {
 public:
  explicit Child(unsigned n) {
    int down[2], up[2];
    if (pipe(down) != 0 || pipe(up) != 0) give_up("pipe");
    pid_ = fork();
    if (pid_ == 0) {
      close(down[1]);
      close(up[0]);
      _exit(child_main(down[0], up[1], n));
    }
    close(down[0]);
    close(up[1]);
    to_ = down[1];
    from_ = fdopen(up[0], "r");
  }
  ~Child() {
    close(to_);
    waitpid(pid_, nullptr, 0);
  }
  void ask(const std::string& command) {
    const std::string text = command + "\n";
    if (write(to_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) give_up("pipe");
    char line[16];
    if (!std::fgets(line, sizeof line, from_)) give_up("el proceso de los dispositivos terminó");
  }

 private:
  pid_t pid_ = 0;
  int to_ = -1;
  FILE* from_ = nullptr;
};

struct ServerThreads {
  ServerThreads() {
    guard.emplace(io.get_executor());
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { io.run(); });
  }
  ~ServerThreads() {
    guard.reset();
    io.stop();
    for (auto& t : threads) t.join();
  }
  asio::io_context io{2};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard;
  std::vector<std::thread> threads;
};

void print_step(const char* what, const Heap& before, const Heap& after, unsigned n) {
  const double heap = (after.in_use - before.in_use) / n / 1024;
  const double cxx = (after.cxx - before.cxx) / n / 1024;
  const double slots = (after.slots - before.slots) / n / 1024;
  std::printf(
      "%s: montón %.1f KB por dispositivo (operator new %.1f KB, el resto %.1f KB: "
      "bibliotecas C y bloques alineados de Asio), bloques de páginas de ngtcp2 %.1f KB "
      "(espacio de direcciones: solo las páginas escritas ocupan memoria); RSS %.1f KB\n",
      what, heap, cxx, heap - cxx, slots, (after.rss - before.rss) / n / 1024);
}

// glibc's allocation trace of one step, when asked for.
class StepTrace {
 public:
  explicit StepTrace(int step) {
    const char* prefix = std::getenv("KALONDRA_MTRACE");
    if (!prefix) return;
    setenv("MALLOC_TRACE", (std::string(prefix) + "." + std::to_string(step)).c_str(), 1);
    mtrace();
    on_ = true;
  }
  ~StepTrace() { stop(); }
  void stop() {
    if (on_) muntrace();
    on_ = false;
  }

 private:
  bool on_ = false;
};

void settle() {
  std::this_thread::sleep_for(1500ms);
  malloc_trim(0);
}

Task<void> hold_connections(std::shared_ptr<quic::Server> server,
                            std::vector<std::shared_ptr<quic::Connection>>& held,
                            std::mutex& mutex) {
  for (;;) {
    auto c = co_await server->accept();
    if (!c) co_return;
    std::lock_guard lock(mutex);
    held.push_back(std::move(*c));
  }
}

// The server's side of one stream of step 2: a line in, a line out, then waiting for the next.
Task<void> answer_lines(std::shared_ptr<quic::Connection> c) {
  auto s = co_await c->accept_stream();
  if (!s) co_return;
  protocol::MsgStream lines(*s);
  for (;;) {
    auto m = co_await lines.read_msg();
    if (!m) co_return;
    protocol::Msg pong;
    pong.type = "pong";
    if (!co_await lines.write_msg(pong)) co_return;
  }
}

int run(unsigned n) {
  if (sodium_init() < 0) return 1;
  raise_file_limit();
  Child child(n);  // before any thread starts
  auto cert = quic::make_self_signed("localhost").value();
  std::printf(
      "memoria del servidor por dispositivo inactivo, %u dispositivos; sizeof: núcleo "
      "de conexión %zu B, estado de flujo %zu B, MsgStream %zu B\n",
      n, sizeof(quic::Core), sizeof(quic::StreamState), sizeof(protocol::MsgStream));
  {
    ServerThreads server_threads;
    quic::ServerConfig config;
    config.listen = "127.0.0.1:0";
    config.cert_pem = cert.cert_pem;
    config.key_pem = cert.key_pem;
    auto server = quic::Server::create(server_threads.io.get_executor(), config).value();
    std::vector<std::shared_ptr<quic::Connection>> held;
    std::mutex mutex;
    asio::co_spawn(server_threads.io, hold_connections(server, held, mutex), asio::detached);
    settle();
    const Heap start = heap_now();
    StepTrace first(1);
    child.ask("quic " + std::to_string(server->local_endpoint().port()));
    settle();
    const Heap connected = heap_now();
    first.stop();
    print_step("1. conexión QUIC sola", start, connected, n);
    StepTrace second(2);
    {
      std::lock_guard lock(mutex);
      for (auto& c : held) asio::co_spawn(server_threads.io, answer_lines(c), asio::detached);
    }
    child.ask("streams");
    settle();
    const Heap streamed = heap_now();
    second.stop();
    print_step("2. + un flujo con una línea en cada sentido, esperando la siguiente", connected,
               streamed, n);
    child.ask("close");
    settle();
    {
      std::lock_guard lock(mutex);
      held.clear();
    }
    server->close();
    settle();
  }
  {
    ServerThreads server_threads;
    rendezvous::SteadyClock clock;
    auto registry = rendezvous::Registry::open(":memory:").value();
    rendezvous::Hub hub(*registry, clock, rendezvous::Limits{}, nullptr);
    rendezvous::Service service(server_threads.io.get_executor(), hub);
    quic::ServerConfig config;
    config.listen = "127.0.0.1:0";
    config.cert_pem = cert.cert_pem;
    config.key_pem = cert.key_pem;
    auto server = quic::Server::create(server_threads.io.get_executor(), config).value();
    asio::co_spawn(server_threads.io, service.run(server), asio::detached);
    settle();
    const Heap start = heap_now();
    StepTrace third(3);
    child.ask("devices " + std::to_string(server->local_endpoint().port()));
    settle();
    // The registration deadline's timers are gone by now in a long-running server.
    std::this_thread::sleep_for(10s);
    settle();
    const Heap registered = heap_now();
    third.stop();
    print_step("3. dispositivo registrado (servicio de encuentro completo)", start, registered, n);
    child.ask("close");
    // The service's tasks may still run on these threads: leave without tearing anything down
    // (the child ends when its pipe closes).
    std::fflush(stdout);
    std::_Exit(0);
  }
}

}  // namespace
}  // namespace kalondra::load

int main(int argc, char** argv) {
  const unsigned n = argc > 1 ? static_cast<unsigned>(std::atoi(argv[1])) : 2000;
  return kalondra::load::run(n ? n : 2000);
}
