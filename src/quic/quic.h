#pragma once
// QUIC transport (TLS 1.3, ALPN "kalondra/0" unless configured otherwise) for the rendezvous
// link and the links between server nodes: a client connection, a server endpoint that accepts
// many connections on one UDP socket, and bidirectional streams that behave as ByteStreams.
//
// Every object here is safe to use from any thread and any executor: each connection runs its
// protocol work on its own strand, and every operation completes on the caller's executor.
// Several tasks may use several streams of one connection at once; the read half and the write
// half of one stream may be driven by two different tasks at once. Operations honour Asio
// cancellation (e.g. `co_await (stream->read_some(buf) || timer.async_wait(...))`) and then fail
// with ErrorKind::Cancelled.
//
// Error kinds: Tls for a refused or failed handshake (the text carries the TLS alert and the
// certificate verification status), Timeout when the idle timeout ends a connection or a
// handshake, Reset when the other side reset a stream or stopped reading it, Io otherwise
// (peer closed the connection, local close, socket errors). Once a connection is gone, every
// pending and later operation on it and its streams fails with the reason it ended.
//
// Dropping the last handle of a stream resets it if it was not finished (or stops the peer's
// sending if it was); dropping the last handle of a connection closes it gracefully.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/udp.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/byte_stream.h"
#include "base/error.h"

namespace kalondra::quic {

inline constexpr const char* kAlpn = "kalondra/0";

// A secret shared by the members of a closed group (the nodes of one cluster), with which both
// sides of a connection prove to each other that they belong, instead of certificates: TLS 1.3
// with an external pre-shared key derived from `secret` and the ALPN protocol, always together
// with an (EC)DHE exchange, so traffic recorded today stays sealed should the secret leak later.
// A peer without the same secret fails the handshake.
struct SharedKey {
  std::string identity;              // this side's name, sent in clear during the handshake
  std::vector<std::uint8_t> secret;  // at least kMinSharedSecret random bytes
};
inline constexpr std::size_t kMinSharedSecret = 32;

// Liveness. A peer that has gone cannot be told from a network that has paused by silence
// alone, so a connection tells them apart by what it does hear:
// - A peer that lost the connection's state (a server that restarted) answers our next packet
//   with a stateless reset: the connection ends at once, saying so.
// - A peer whose process is gone while its machine is up makes the system answer "port
//   unreachable"; once our packets went unanswered for silence_after as well, the connection
//   ends, saying so.
// - Otherwise, once packets we sent (data, or a keep-alive PING) went unacknowledged for
//   silence_after, the connection counts as silent: Connection::watch_silence hears of it, and
//   again when the peer is heard from. A silent connection ends after silence_limit (kind
//   Timeout), or with 0 only at the idle timeout: a pause shorter than that is survived.
// silence_after 0 turns all three off but the stateless reset.

struct ClientConfig {
  std::string server_name;  // checked against the certificate; sent as SNI unless an IP literal
  bool insecure = false;    // do not verify the certificate chain (see the check below)
  std::chrono::milliseconds idle_timeout{90'000};
  std::string alpn = kAlpn;  // the one protocol offered
  // When set, the server proves the same key instead of a certificate (server_name and
  // insecure are then unused), and this side proves it too.
  std::optional<SharedKey> shared_key{};
  // After this long without traffic the client sends a PING; 0 sends none (the rendezvous
  // client's only periodic traffic is its heartbeat).
  std::chrono::milliseconds keep_alive{0};
  // The same, but only while the connection carries more streams than its first one (a
  // session's media stream beside the signalling stream), so that a peer that went away
  // during a session is noticed even while only the peer was sending; 0 sends none then.
  std::chrono::milliseconds busy_keep_alive{0};
  // How a dead peer is told from a quiet one (see Liveness below).
  std::chrono::milliseconds silence_after{3'000};
  std::chrono::milliseconds silence_limit{0};
  // Bytes the peer may send on all streams together before this side has read them; each
  // stream is bounded by its own window too. A connection whose many streams may each stall
  // (the link between two server nodes, carrying many relays) needs this well above what the
  // stalled ones can hold, or they hold up every other stream on it.
  std::uint64_t connection_window = 4 * 1024 * 1024;
  // PEM certificates trusted besides the system's authorities: a self-hosted server's own
  // certificate, or the authority that signed it. The name is still checked. Unused when
  // insecure.
  std::string trusted_pem{};
  // With insecure: shown the server's own certificate (DER) during the handshake, before
  // anything is sent on the connection. An error refuses the server: the handshake fails and the
  // connection with it, with that very error. Unset: every certificate is accepted.
  std::function<Result<>(std::span<const std::uint8_t> leaf_der)> check_unverified_certificate{};
};

struct ServerConfig {
  std::string listen;  // "host:port"; port 0 picks a free one
  std::string cert_pem, key_pem;
  // A client that answers nothing for this long is dropped (the smaller of this and the
  // client's own idle timeout applies to both sides of a connection). As long as the clients'
  // own (90 s), so that a network pause that long ends no session; a client that never
  // completes its handshake is dropped much earlier (handshake_timeout), and one that does
  // but goes silent is kept up to this long: what a registered device costs, that much longer.
  std::chrono::milliseconds idle_timeout{90'000};
  // After this long without traffic the server sends a PING, so a quiet but live client keeps
  // answering; 0 sends none. Keep it well below idle_timeout: a vanished client is noticed at
  // the latest idle_timeout + keep_alive after its last packet.
  std::chrono::milliseconds keep_alive{4'000};
  // How a dead peer is told from a quiet one (see Liveness below).
  std::chrono::milliseconds silence_after{3'000};
  std::chrono::milliseconds silence_limit{0};
  // Handshakes under way hold memory until they complete or time out, so they are bounded:
  // in total, and from one IP address. At either bound a handshake whose client has not
  // answered for a while gives way to the new client (one of its own address at the address's
  // bound, else one of the address holding the most); with none to give way the new client's
  // Initial is dropped (the client sends it again a moment later).
  std::size_t max_handshakes = 256;
  std::size_t max_handshakes_per_address = 16;
  // Once this many handshakes are under way, a client first proves that it receives at its
  // address (a Retry round trip) before the server keeps anything for it; 0 asks every client.
  std::size_t retry_above = 0;
  // A handshake not complete after this long is dropped; the shorter bound applies while the
  // client's address is unproven.
  std::chrono::milliseconds handshake_timeout{10'000};
  std::chrono::milliseconds unvalidated_handshake_timeout{3'000};
  // While half of max_handshakes or more are under way, a handshake not complete after this
  // long is dropped, whichever its deadline otherwise.
  std::chrono::milliseconds busy_handshake_timeout{2'000};
  std::string alpn = kAlpn;  // the one protocol accepted
  // When set, only clients that prove this key are accepted and the server proves it in
  // return; cert_pem and key_pem are then unused. Its identity is not used here.
  std::optional<SharedKey> shared_key{};
  // Streams one client may have open at once; it waits for one to end before opening more.
  std::uint64_t max_streams = 100;
  // Bytes the peer may send on all streams together before this side has read them; each
  // stream is bounded by its own window too. A connection whose many streams may each stall
  // (the link between two server nodes, carrying many relays) needs this well above what the
  // stalled ones can hold, or they hold up every other stream on it.
  std::uint64_t connection_window = 4 * 1024 * 1024;
};

// Loads a PEM file, for a ServerConfig's cert_pem or key_pem.
Result<std::string> read_pem_file(const std::filesystem::path& path);

class Connection {  // always held by shared_ptr; thread-safe
 public:
  virtual ~Connection() = default;

  // Opens a bidirectional stream; waits while the peer's stream limit is reached.
  virtual Task<Result<ByteStreamPtr>> open_stream() = 0;
  // The next stream the peer opened; an error once the connection is gone.
  virtual Task<Result<ByteStreamPtr>> accept_stream() = 0;
  // "ip:port" of the other side as seen here ("[ip]:port" for IPv6), for messages.
  virtual std::string remote_address() const = 0;
  // The other side's address and port as seen here.
  virtual boost::asio::ip::udp::endpoint remote_endpoint() const = 0;
  // On a server's connection with a shared key: the name the peer presented in the handshake
  // (SharedKey::identity), which the key vouches for; empty otherwise.
  virtual std::string peer_identity() const { return {}; }
  // Graceful close: waits (bounded) until what was written is acknowledged, then closes.
  virtual Task<void> close() = 0;
  // Closes at once (CONNECTION_CLOSE now), whatever is still unacknowledged; never suspends.
  virtual void close_now() = 0;
  virtual bool is_closed() const = 0;
  // Called with true once the connection turns silent (see Liveness), with false once the
  // peer is heard from again; never after the connection ended. Called on no particular thread,
  // one call at a time; it must not block. Replaces an earlier observer.
  virtual void watch_silence(std::function<void(bool silent)> observer) { (void)observer; }
  // The transport's smoothed round-trip estimate of the path to the peer, queueing included, as
  // of the last packets received; 0 before the first sample (and where no network is underneath).
  virtual std::chrono::nanoseconds round_trip() const { return std::chrono::nanoseconds(0); }
};

// Connects from a fresh UDP socket on 0.0.0.0:0 and completes the handshake. The error text
// carries the real reason (TLS alert, certificate verification status, idle timeout).
//
// Both arguments are copied before the first suspension. (The configuration is taken by
// reference: g++ 12 mishandles by-value class arguments of calls inside co_await expressions.)
Task<Result<std::shared_ptr<Connection>>> connect(const boost::asio::ip::udp::endpoint& server,
                                                  const ClientConfig& config);

class Server {  // always held by shared_ptr; thread-safe
 public:
  virtual ~Server() = default;

  static Result<std::shared_ptr<Server>> create(boost::asio::any_io_executor executor,
                                                ServerConfig config);

  // The next connection whose handshake completed; an error once the server is closed.
  virtual Task<Result<std::shared_ptr<Connection>>> accept() = 0;
  virtual boost::asio::ip::udp::endpoint local_endpoint() const = 0;
  // Connections whose handshake is under way (half-open), for the operator's figures.
  virtual std::size_t handshakes_under_way() const = 0;
  // Stops accepting and closes every connection.
  virtual void close() = 0;
  // Handshakes from now on prove this certificate chain and key (PEM); connections already
  // made keep theirs. On an error (unreadable, or the key is not the certificate's) the pair in
  // use stays. Not for a server of a shared key.
  virtual Result<> replace_certificate(const std::string& cert_pem, const std::string& key_pem) = 0;
};

struct SelfSigned {
  std::string cert_pem, key_pem;
  std::string sha256_fingerprint;  // of the DER certificate, lower-case hex, no separators
};

// SHA-256 of a DER certificate, lower-case hex without separators (SelfSigned's form).
std::string certificate_fingerprint(std::span<const std::uint8_t> der);

// A fingerprint as people compare it: pairs of upper-case hex digits joined by colons.
std::string fingerprint_text(std::string_view hex);

// How many certificates `pem` holds; an error when it holds none or one of them cannot be read.
Result<std::size_t> count_certificates(const std::string& pem);

// The fingerprint of the first certificate of `cert_pem`, once `key_pem` is known to be its
// private key: an error when either cannot be read or they do not belong together.
Result<std::string> key_pair_fingerprint(const std::string& cert_pem, const std::string& key_pem);

// A fresh ECDSA P-256 key and a self-signed certificate for `common_name` (also as DNS
// subjectAltName, or IP subjectAltName when it is an IP literal), valid for ten years.
Result<SelfSigned> make_self_signed(const std::string& common_name);

}  // namespace kalondra::quic
