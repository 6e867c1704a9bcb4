#include "common.h"

#include <sodium.h>
#include <sys/resource.h>
#include <unistd.h>

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/base64.h"
#include "quic/detail.h"

namespace kalondra::load {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

void give_up(const std::string& why) {
  std::fprintf(stderr, "load_bench: %s\n", why.c_str());
  std::exit(1);
}

double rss_mb(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

double cpu_seconds(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::stod(field);  // utime, stime
  }
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

bool alive(int pid) { return fs::exists("/proc/" + std::to_string(pid) + "/status"); }

RssWatch::RssWatch(int pid) : pid_(pid), thread_([this] { run(); }) {}

RssWatch::~RssWatch() { stop(); }

void RssWatch::stop() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

void RssWatch::run() {
  while (!stop_) {
    peak_ = std::max(peak_.load(), rss_mb(pid_));
    std::this_thread::sleep_for(20ms);
  }
}

ServerUnderLoad::ServerUnderLoad(const Options& o, const std::vector<std::string>& extra) {
  pid_ = o.pid;
  unsigned short port = o.port;
  if (pid_ == 0) {
    std::string program = o.server_program;
    if (program.empty())
      program = (fs::read_symlink("/proc/self/exe").parent_path().parent_path().parent_path() /
                 "src/rendezvous/kalondra-server")
                    .string();
    char pattern[] = "/tmp/kalondra-load-bench-XXXXXX";
    if (mkdtemp(pattern) == nullptr) give_up("no se pudo crear la carpeta temporal");
    const fs::path dir = pattern;
    std::vector<std::string> argv = {program,         "--listen", "127.0.0.1:0",
                                     "--self-signed", "--db",     (dir / "registry.db").string()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.insert(argv.end(), o.server_args.begin(), o.server_args.end());
    auto started = testing::ChildProcess::start(argv, {}, (dir / "server.err").string());
    if (!started) give_up("no arrancó " + program);
    child_.emplace(std::move(*started));
    auto listening = child_->read_until("escuchando en ", 60s);
    if (!listening) give_up("el servidor no escucha; mira " + (dir / "server.err").string());
    port = static_cast<unsigned short>(std::stoul(listening->substr(listening->rfind(':') + 1)));
    pid_ = child_->pid();
  } else if (!extra.empty()) {
    give_up("este escenario arranca su propio servidor: no vale con --pid");
  }
  endpoint_ = udp::endpoint(asio::ip::make_address("127.0.0.1"), port);
}

ServerUnderLoad::~ServerUnderLoad() {
  if (child_) child_->stop(SIGTERM);
}

ClientThreads::ClientThreads() {
  guard_.emplace(io_.get_executor());
  for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
}

ClientThreads::~ClientThreads() {
  guard_.reset();
  for (int i = 0; i < 500 && !io_.stopped(); ++i) std::this_thread::sleep_for(10ms);
  io_.stop();
  for (auto& t : threads_) t.join();
}

void raise_file_limit() {
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  setrlimit(RLIMIT_NOFILE, &files);
}

Address nth_address(unsigned n) {
  const unsigned second = 1 + n / 62'500, third = 1 + n / 250 % 250, fourth = 1 + n % 250;
  return Address((127u << 24) | (second << 16) | (third << 8) | fourth);
}

double percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(q * static_cast<double>(v.size() - 1))];
}

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

Key fresh_key() {
  Key k;
  crypto_sign_keypair(k.public_key.data(), k.secret_key.data());
  return k;
}

protocol::Msg request(const char* type, const std::string& target) {
  protocol::Msg m;
  m.type = type;
  m.target_id = target;
  return m;
}

std::string describe(const protocol::Msg& m) {
  if (m.type != "error") return m.type;
  return m.code.value_or("") + ": " + m.message.value_or("");
}

std::string tally_text(const std::map<std::string, unsigned>& tally) {
  std::string out;
  for (const auto& [what, n] : tally) {
    if (!out.empty()) out += "; ";
    out += std::to_string(n) + " × " + what;
  }
  return out.empty() ? "ninguno" : out;
}

Task<Result<std::unique_ptr<Device>>> Device::register_from(udp::endpoint server, Address from,
                                                            Key key) {
  // A named configuration: g++ 12 mishandles class temporaries inside co_await expressions.
  const quic::ClientConfig config{"localhost", true};
  auto conn = co_await quic::detail::connect_from(server, config, from);
  if (!conn) co_return std::unexpected(std::move(conn.error()).context("conectando"));
  auto stream = co_await (*conn)->open_stream();
  if (!stream) co_return std::unexpected(std::move(stream.error()).context("abriendo el flujo"));
  std::unique_ptr<Device> d(new Device(*conn, protocol::MsgStream(*stream)));

  protocol::Msg hello;
  hello.type = "hello";
  hello.pubkey = base64::encode(key.public_key);
  hello.version = "kalondra/0.1.0";
  if (auto sent = co_await d->send(hello); !sent) co_return std::unexpected(sent.error());
  auto challenge = co_await d->read();
  if (!challenge) co_return std::unexpected(challenge.error());
  if (challenge->type != "challenge" || !challenge->nonce)
    co_return fail("saludo rechazado: " + describe(*challenge));
  auto nonce = base64::decode(*challenge->nonce);
  if (!nonce) co_return fail("nonce no descifrable");
  std::array<std::uint8_t, crypto_sign_BYTES> signature{};
  crypto_sign_detached(signature.data(), nullptr, nonce->data(), nonce->size(),
                       key.secret_key.data());
  sodium_memzero(key.secret_key.data(), key.secret_key.size());
  protocol::Msg proof;
  proof.type = "proof";
  proof.signature = base64::encode(signature);
  if (auto sent = co_await d->send(proof); !sent) co_return std::unexpected(sent.error());
  auto registered = co_await d->read();
  if (!registered) co_return std::unexpected(registered.error());
  if (registered->type != "registered" || !registered->id)
    co_return fail("registro rechazado: " + describe(*registered));
  d->id_ = *registered->id;
  co_return d;
}

Task<Result<>> Device::send(const protocol::Msg& m) { co_return co_await lines_.write_msg(m); }

Task<Result<protocol::Msg>> Device::read() { co_return co_await lines_.read_msg(); }

Task<Result<std::unique_ptr<protocol::MsgStream>>> Device::open_relay(std::string ticket) {
  auto stream = co_await connection_->open_stream();
  if (!stream) co_return std::unexpected(stream.error());
  auto media = std::make_unique<protocol::MsgStream>(*stream);
  protocol::Msg open;
  open.type = "relay_open";
  open.ticket = std::move(ticket);
  if (auto sent = co_await media->write_msg(open); !sent) co_return std::unexpected(sent.error());
  co_return media;
}

void Device::close_now() { connection_->close_now(); }

std::unique_ptr<Device> registered(asio::io_context& io, udp::endpoint server, Address from) {
  auto d = run_on(io, Device::register_from(server, from, fresh_key()));
  if (!d)
    give_up("no se pudo registrar un dispositivo desde " + from.to_string() + ": " +
            d.error().one_line());
  return std::move(*d);
}

}  // namespace kalondra::load
