#pragma once
// The registered link to the rendezvous server: one QUIC connection, its first bidirectional
// stream as the signalling stream, and the device ID the server confirmed. Requests are
// fire-and-forget; their answers arrive through read_msg in the driver's loop. Media streams
// are further streams on the same connection (open_relay).

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/byte_stream.h"
#include "base/error.h"
#include "features/features.h"
#include "protocol/msg.h"
#include "protocol/msg_stream.h"

namespace kalondra::identity {
class DeviceIdentity;
}
namespace kalondra::quic {
class Connection;
}

namespace kalondra::signaling {

inline constexpr const char* kHelloVersion = "kalondra/0.1.0";
// While a session runs on the connection, the transport's keep-alive after this long without
// traffic (none otherwise: the heartbeat is the only periodic traffic of a registered device).
inline constexpr std::chrono::milliseconds kSessionKeepAlive{1'000};

struct Registration {
  std::string id;
  std::string public_address;  // this device's address as the server sees it; may be empty
  // The server passes feature lists between devices (ours do; others say nothing of them).
  bool carries_features = false;
};

// hello → challenge → proof → registered on an open signalling stream. Records the confirmed
// ID in `identity` (which saves its file only when the ID changed). Then, when the server
// carries feature lists and `offer` is not empty, sends it the list ("features"); a server that
// does not carry them gets nothing beyond the common exchange.
Task<Result<Registration>> register_device(protocol::MsgStream& stream,
                                           identity::DeviceIdentity& identity,
                                           const features::List& offer = {});

// Sends "relay_open" with `ticket` on a fresh media stream and waits for "relay_ok".
Task<Result<>> await_relay(protocol::MsgStream& stream, std::string ticket);

class SignalingClient {
 public:
  SignalingClient(std::shared_ptr<quic::Connection> connection, protocol::MsgStream stream,
                  Registration registration, features::List offered = {});

  const std::string& id() const { return registration_.id; }
  const std::string& public_address() const { return registration_.public_address; }
  // What this device told the server it offers: empty when it told nothing.
  const features::List& offered() const { return offered_; }
  // Sessions keep their own handle to open their media streams.
  const std::shared_ptr<quic::Connection>& connection() const { return connection_; }

  Task<Result<>> lookup(std::string device_id);
  Task<Result<>> request_connect(std::string device_id);
  Task<Result<>> send_ping();
  Task<Result<protocol::Msg>> read_msg();

 private:
  std::shared_ptr<quic::Connection> connection_;
  protocol::MsgStream stream_;
  Registration registration_;
  features::List offered_;
};

// The certificates, beside the identity file, that a self-hosted server may be verified with as
// well as the system's authorities: one or more, PEM.
inline constexpr std::string_view kTrustedServersFile = "trusted_servers.pem";

// What this device holds a server to, beyond the system's authorities.
struct ServerTrust {
  // kTrustedServersFile, or empty for none; a missing file adds nothing, an unreadable one or
  // one without a certificate is an error. Unused when insecure.
  std::filesystem::path trusted_servers;
  // With insecure, the servers met before (identity::kKnownServersFile): the certificate a
  // server address shows the first time is remembered there, and a different one is refused
  // before anything is sent to it. Empty: every certificate is accepted.
  std::filesystem::path known_servers;
  // Told the line to show when a server's certificate is remembered for the first time.
  std::function<void(const std::string&)> first_meeting;
};

// Both files of a ServerTrust beside the identity file `identity_path`.
ServerTrust trust_beside_identity(const std::filesystem::path& identity_path);

// Resolves `server` ("host:port"), connects with TLS (verifying the chain and the name against
// the system's authorities and `trust`'s certificates unless `insecure`; with `insecure`, holding
// the server to the certificate it showed first when `trust` remembers servers), opens the
// signalling stream and registers, offering `offer`.
Task<Result<SignalingClient>> connect_and_register(std::string server, bool insecure,
                                                   identity::DeviceIdentity& identity,
                                                   features::List offer = {},
                                                   ServerTrust trust = {});

// A media stream on `connection`, acknowledged by the server: from here on a pipe to the device
// that holds the other half of `ticket`.
Task<Result<protocol::MsgStream>> open_relay(std::shared_ptr<quic::Connection> connection,
                                             std::string ticket);

}  // namespace kalondra::signaling
