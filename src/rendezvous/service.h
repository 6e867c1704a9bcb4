#pragma once
// The rendezvous service over a transport: each client connection's first stream is its
// signalling stream (a Session), every later stream must start with "relay_open" and becomes one
// end of a relay. Runs on any executor, single- or multi-threaded.

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <cstddef>
#include <memory>

#include "base/byte_stream.h"
#include "protocol/msg_stream.h"
#include "quic/quic.h"
#include "rendezvous/hub.h"
#include "rendezvous/relay.h"

namespace kalondra::rendezvous {

struct ServiceSettings {
  std::size_t relay_buffer = kRelayBufferSize;
  // A relay stream that says nothing for this long is reset.
  std::chrono::milliseconds first_line_timeout{30'000};
  // Messages waiting for one signalling stream; a client that lets more pile up is cut off.
  std::size_t outbox_limit = 256;
  std::chrono::milliseconds sweep_period{5'000};
  // A connection must open its signalling stream and complete its registration within this
  // long, or it is closed.
  std::chrono::milliseconds registration_timeout{10'000};
  // Connections served at once; one more is refused with "servidor_lleno".
  std::size_t max_connections = 20'000;
  // Connections from one address that are not registered (yet); one more is refused with
  // "demasiadas_conexiones".
  std::size_t unregistered_per_address = 64;
};

// Opens relay streams to other nodes of the cluster (the node links).
class NodeDialer {
 public:
  virtual ~NodeDialer() = default;
  // A stream to the node `to` for `ticket`, speaking for `device`; what follows on it are the
  // relay's bytes, both ways.
  virtual Task<Result<ByteStreamPtr>> open_relay(const Presence& to, std::string_view ticket,
                                                 std::string_view device) = 0;
};

class Service {
 public:
  // `hub` must outlive every task this service starts.
  Service(boost::asio::any_io_executor executor, Hub& hub, ServiceSettings settings = {});
  ~Service();

  // Serves one client connection until it ends (all of its streams run as tasks of their own).
  Task<void> serve(std::shared_ptr<quic::Connection> connection);
  // A relay stream that the node `from_node` opened for its device `device`, the target of
  // `ticket`, after its first line (`reader` may hold the bytes behind it).
  Task<void> serve_node_relay(std::string from_node, std::string ticket, std::string device,
                              protocol::BufferedReader reader, ByteStreamPtr stream);
  // Where relays go whose partner waits at another node; before the first connection.
  void set_node_dialer(NodeDialer& dialer);
  // Accepts and serves connections until the server closes or stop() is called; also sweeps
  // expired tickets.
  Task<void> run(std::shared_ptr<quic::Server> server);
  void stop();
  // Connection and stream tasks still running (the sweep is not counted).
  int running_tasks() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace kalondra::rendezvous
