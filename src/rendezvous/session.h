#pragma once
// One connection's signalling conversation, free of any transport: messages in, answers out
// through the connection's Outbox.
//
//   AwaitHello --hello(valid key)--> AwaitProof --proof(valid signature)--> Registered
//
// Registration is strict: anything else before "registered" is answered with "error" and ends
// the conversation. Once registered, "lookup", "connect" and "ping" are served; a readable but
// unexpected message gets an "error" and the conversation goes on.

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "base/error.h"
#include "protocol/msg.h"
#include "rendezvous/hub.h"

namespace kalondra::rendezvous {

class Session {
 public:
  Session(Hub& hub, ConnectionId conn, std::string endpoint, std::shared_ptr<Outbox> outbox);
  ~Session();  // the connection leaves the hub
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  enum class Next { Continue, Close };
  Next handle(const protocol::Msg& m);
  // A line that does not read as a message: answered with "error"; the stream is then closed.
  void refuse_unreadable(const Error& why);

  bool registered() const { return state_ == State::Registered; }
  const std::string& device() const { return device_; }
  ConnectionId connection() const { return conn_; }

 private:
  enum class State { AwaitHello, AwaitProof, Registered };

  Next on_hello(const protocol::Msg& m);
  Next on_proof(const protocol::Msg& m);
  void send_error(std::string code, std::string message);

  Hub& hub_;
  ConnectionId conn_;
  std::string endpoint_;
  std::shared_ptr<Outbox> outbox_;
  State state_ = State::AwaitHello;
  PublicKey key_{};
  std::array<std::uint8_t, 32> nonce_{};
  std::string device_;
};

}  // namespace kalondra::rendezvous
