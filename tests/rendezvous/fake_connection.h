#pragma once
// A client connection made of in-memory pipes, so that the service's stream handling can be
// tested without a network: the client side opens streams, the service accepts them.

#include <memory>
#include <string>

#include "quic/quic.h"

namespace kalondra::rendezvous::testing {

class FakeConnection final : public quic::Connection {
 public:
  FakeConnection(boost::asio::any_io_executor executor, std::string remote,
                 std::size_t pipe_capacity = 64 * 1024);
  ~FakeConnection() override;

  // The client opens a stream: it gets one end, the service's accept_stream the other.
  ByteStreamPtr open_client_stream();
  // The client goes away: accept_stream fails from now on.
  void drop();

  Task<Result<ByteStreamPtr>> open_stream() override;
  Task<Result<ByteStreamPtr>> accept_stream() override;
  std::string remote_address() const override { return remote_; }
  // The endpoint of remote_address(); the unspecified one when that is not "ip:port".
  boost::asio::ip::udp::endpoint remote_endpoint() const override;
  Task<void> close() override;
  void close_now() override { drop(); }
  bool is_closed() const override;

 private:
  struct State;
  std::unique_ptr<State> state_;
  std::string remote_;
};

}  // namespace kalondra::rendezvous::testing
