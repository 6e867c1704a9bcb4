#pragma once
// What every load scenario shares: its options, the server under load (started here or given by
// pid and port) as /proc shows it, and a device that registers for real (hello, the challenge
// signed with its own Ed25519 key, "registered") from a chosen loopback address.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_future.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/error.h"
#include "protocol/msg.h"
#include "protocol/msg_stream.h"
#include "quic/quic.h"
#include "support/child_process.h"

namespace kalondra::load {

using Clock = std::chrono::steady_clock;
using udp = boost::asio::ip::udp;
using Address = boost::asio::ip::address_v4;

[[noreturn]] void give_up(const std::string& why);

struct Options {
  std::string scenario;
  unsigned count = 0;  // 0: the scenario's own default
  double seconds = 0;  // 0: the scenario's own default
  std::string from = "127.0.0.2";
  unsigned addresses = 0;  // stalled, refused: senders' addresses (1: --from; 0: the default)
  unsigned probe_ms = 250;
  double after = -1;    // seconds of watching once the load ended; <0: the scenario's own default
  bool raised = false;  // lookups: start the server with the look-up limits raised
  std::string server_program;
  std::vector<std::string> server_args;
  int pid = 0;
  unsigned short port = 0;
};

// --- the server as /proc shows it ---

double rss_mb(int pid);
double cpu_seconds(int pid);
bool alive(int pid);

// Samples the resident memory every 20 ms until stopped; the peak over the run.
class RssWatch {
 public:
  explicit RssWatch(int pid);
  ~RssWatch();
  void stop();
  double peak() const { return peak_; }

 private:
  void run();
  int pid_;
  std::atomic<bool> stop_{false};
  std::atomic<double> peak_{0};
  std::thread thread_;
};

// The server under load: the kalondra-server built beside this program, started with --listen
// 127.0.0.1:0 --self-signed --db in a temporary folder plus `extra` (its log goes to server.err
// there), or the one the options name by --pid and --port. Stopped with SIGTERM when dropped.
class ServerUnderLoad {
 public:
  ServerUnderLoad(const Options& o, const std::vector<std::string>& extra);
  ~ServerUnderLoad();
  ServerUnderLoad(const ServerUnderLoad&) = delete;
  ServerUnderLoad& operator=(const ServerUnderLoad&) = delete;

  int pid() const { return pid_; }
  udp::endpoint endpoint() const { return endpoint_; }
  bool started_here() const { return child_.has_value(); }

 private:
  std::optional<testing::ChildProcess> child_;
  int pid_ = 0;
  udp::endpoint endpoint_;
};

// Two threads on one io_context for the clients; stopped (after a bounded wait for the closes
// to go out) when dropped.
class ClientThreads {
 public:
  ClientThreads();
  ~ClientThreads();
  ClientThreads(const ClientThreads&) = delete;
  ClientThreads& operator=(const ClientThreads&) = delete;
  boost::asio::io_context& io() { return io_; }

 private:
  boost::asio::io_context io_{2};
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard_;
  std::vector<std::thread> threads_;
};

// Each real connection has its own UDP socket: as many files as the system lets this process
// have.
void raise_file_limit();

// 127.(1 + n / 62 500).(1 + n / 250 % 250).(1 + n % 250): the nth of the loopback addresses that
// stand for other machines (127.0.0.0/16 is left to the fixed roles of the scenarios).
Address nth_address(unsigned n);

double percentile(std::vector<double> v, double q);
double ms_since(Clock::time_point t0);

// --- a registered device ---

struct Key {
  std::array<std::uint8_t, 32> public_key{};
  std::array<std::uint8_t, 64> secret_key{};
};
Key fresh_key();

class Device {
 public:
  // Connects from `from` (insecure: the server's certificate is self-signed), opens the
  // signalling stream and registers with `key`. An error carries the server's refusal.
  static Task<Result<std::unique_ptr<Device>>> register_from(udp::endpoint server, Address from,
                                                             Key key);

  const std::string& id() const { return id_; }
  const std::shared_ptr<quic::Connection>& connection() const { return connection_; }
  Task<Result<>> send(const protocol::Msg& m);
  Task<Result<protocol::Msg>> read();
  // A media stream with "relay_open" for `ticket` sent: the caller reads the answer.
  Task<Result<std::unique_ptr<protocol::MsgStream>>> open_relay(std::string ticket);
  void close_now();

 private:
  Device(std::shared_ptr<quic::Connection> c, protocol::MsgStream lines)
      : connection_(std::move(c)), lines_(std::move(lines)) {}
  std::shared_ptr<quic::Connection> connection_;
  protocol::MsgStream lines_;
  std::string id_;
};

// Runs `task` on the client threads and waits for its result.
template <class T>
T run_on(boost::asio::io_context& io, Task<T> task) {
  return boost::asio::co_spawn(io, std::move(task), boost::asio::use_future).get();
}

// A device registered from `from` with a fresh key; gives up when the server refuses it.
std::unique_ptr<Device> registered(boost::asio::io_context& io, udp::endpoint server, Address from);

protocol::Msg request(const char* type, const std::string& target);

// "code: message" of an error, or the type of any other message.
std::string describe(const protocol::Msg& m);

// How many times each description was seen, as "N × text; M × other".
std::string tally_text(const std::map<std::string, unsigned>& tally);

}  // namespace kalondra::load
