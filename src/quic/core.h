#pragma once
// The connection core shared by the client and the server: one QUIC connection (ngtcp2 +
// GnuTLS) driven on its own strand, its streams' buffers, and what a server-side connection
// tells the endpoint that routes datagrams to it. Internal to src/quic.
//
// Every ngtcp2/GnuTLS call of a connection runs on its strand; public operations hop onto that
// strand (waiter.h), act or park a waiter there, and complete on the caller's executor. ngtcp2
// callbacks only change state and post work: read_pkt, writev_stream and handle_expiry must not
// be re-entered from inside them.
//
// The core is spread over three files: core.cpp (set-up, handshake, closing, connection-level
// callbacks), packets.cpp (datagrams in and out, the timer) and streams.cpp (opening, reading,
// writing and acknowledging streams, and the stream callbacks).

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "base/byte_stream.h"
#include "base/error.h"
#include "quic/fifo.h"
#include "quic/quic.h"
#include "quic/send_chain.h"
#include "quic/tls.h"
#include "quic/udp.h"
#include "quic/waiter.h"

namespace kalondra::quic {

constexpr std::uint64_t kSendBufferLimit = 2 * 1024 * 1024;  // unacknowledged bytes per stream
// The first receive window of a stream a client opens at the server. Those streams are mostly
// relayed, and what they let in waits in the server while the far end is slower than the near
// one; ngtcp2 widens the window by itself (up to max_stream_window) where the bytes are taken
// as fast as they come.
constexpr std::uint64_t kServerStreamWindow = 256 * 1024;
constexpr std::size_t kServerCidLen = 18;
constexpr std::size_t kClientScidLen = 8;
constexpr std::size_t kReadBurst = 64;  // datagrams taken per readiness wake-up
constexpr std::size_t kMaxPacketsPerFlush = 64;
// Bytes of packets one send may take: the largest UDP payload over IPv4.
constexpr std::size_t kMaxBatchBytes = 65507;
// Room for the packets of one flush at first: a few packets of at most the largest UDP payload
// ngtcp2 writes, which a handshake or a signalling exchange needs. Such connections share one
// buffer of this size per thread; an open connection that fills it gets one of its own, of
// kMaxBatchBytes.
constexpr std::size_t kSmallTxBytes = 4 * 1500;
constexpr auto kCloseWait = std::chrono::seconds(3);  // bound on waiting for acknowledgements
constexpr auto kSendRetry = std::chrono::milliseconds(1);
constexpr int kMaxCloseResends = 8;
// A silent server-side connection probes its client this often (the loss-recovery probes back
// off exponentially, so after a long pause they may come too late for the idle timeout).
constexpr auto kSilentProbe = std::chrono::seconds(2);

inline ngtcp2_tstamp now_ts() {
  return static_cast<ngtcp2_tstamp>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

inline std::chrono::steady_clock::time_point to_time_point(ngtcp2_tstamp ts) {
  return std::chrono::steady_clock::time_point(
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(
          std::chrono::nanoseconds(ts)));
}

inline std::string cid_key(const std::uint8_t* data, std::size_t len) {
  return std::string(reinterpret_cast<const char*>(data), len);
}

// An endpoint as ngtcp2 takes addresses: the same system structure underneath, borrowed.
inline ngtcp2_addr as_ngtcp2(const boost::asio::ip::udp::endpoint& ep) {
  return {const_cast<ngtcp2_sockaddr*>(ep.data()), static_cast<ngtcp2_socklen>(ep.size())};
}

// One received datagram on its way from the server's receive loop to its connection's strand.
struct Datagram {
  std::vector<std::uint8_t> bytes;
  boost::asio::ip::udp::endpoint from;
  std::optional<boost::asio::ip::address> to;  // destination, on a socket listening on 0.0.0.0
  std::uint8_t ecn = 0;
};

struct StreamState {
  std::int64_t id = -1;

  // Receiving: bytes ngtcp2 handed us and the reader has not taken yet. Flow-control credit
  // goes back to the peer only as the reader takes them.
  Fifo<std::vector<std::uint8_t>> rx;
  std::size_t rx_pos = 0;  // read position in rx.front()
  std::uint64_t rx_buffered = 0;
  bool fin_received = false;
  std::optional<std::uint64_t> reset_received;
  bool read_stopped = false;  // we told the peer to stop sending
  struct PendingRead {
    std::span<std::uint8_t> buffer;
    Waiter<Result<std::size_t>> waiter;
  };
  std::optional<PendingRead> read;

  // Sending: what was written and is not acknowledged yet, at fixed addresses (ngtcp2 does not
  // copy stream data); nothing once the peer has it all.
  SendChain tx;
  std::uint64_t acked = 0, sent = 0, written = 0;
  bool fin_requested = false, fin_sent = false;
  bool blocked = false, queued = false;
  std::optional<std::uint64_t> stop_sending_received;
  bool locally_reset = false;
  bool closed = false;  // ngtcp2 is done with the stream
  struct PendingWrite {
    std::span<const std::uint8_t> rest;
    Waiter<Result<>> waiter;
  };
  std::optional<PendingWrite> write;
  struct PendingSettle {
    std::uint64_t at_most = 0;
    Waiter<Result<SendProgress>> waiter;
  };
  std::optional<PendingSettle> settle;  // waiting until few enough bytes are unacknowledged
};
using StreamPtr = std::shared_ptr<StreamState>;

class Core;

// What a server-side connection tells the endpoint that routes datagrams to it by connection
// ID. Called from the connection's strand.
class Router {
 public:
  virtual void add_route(const std::string& key, const std::shared_ptr<Core>& core) = 0;
  virtual void remove_route(const std::string& key) = 0;
  virtual void remove_routes(const std::vector<std::string>& keys) = 0;
  // The secret the server's stateless reset tokens derive from: the same across restarts, so
  // that a restarted server can end the connections it no longer knows.
  virtual std::span<const std::uint8_t> reset_secret() const = 0;
  // The connection's handshake completed: it is ready to be accepted.
  virtual void on_ready(std::shared_ptr<Core> core) = 0;
  // The handshake of `core`, from `from`, is over, completed or not (once per connection).
  virtual void handshake_over(const Core* core, const boost::asio::ip::udp::endpoint& from) = 0;
  // Whether so many handshakes are under way that one going nowhere should end sooner.
  virtual bool busy() = 0;
  // Whether a connection from `from` that just closed may stay routable for its closing period;
  // if so, connection_gone says was_closing when the period is over.
  virtual bool keep_closing(const boost::asio::ip::udp::endpoint& from) = 0;
  // The connection is gone: nothing routes to it any more (once per connection).
  virtual void connection_gone(const boost::asio::ip::udp::endpoint& from, bool was_closing) = 0;

 protected:
  ~Router() = default;
};

class Core : public std::enable_shared_from_this<Core> {
 public:
  Core(boost::asio::any_io_executor executor, bool is_server,
       std::chrono::milliseconds idle_timeout);
  ~Core();
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  // --- set-up (before the core is shared with any other thread) ---

  Result<> init_client(std::shared_ptr<UdpSocket> socket,
                       const boost::asio::ip::udp::endpoint& server, const ClientConfig& config,
                       tls::Credentials credentials, const std::string& alpn);
  // `original_dcid`: the client's first destination connection ID, taken from its Retry
  // token when it proved its address (hd.dcid is then the one our Retry gave it); nullopt
  // without Retry. The handshake is dropped unless complete within `handshake_timeout`.
  // `keys_out`: the connection IDs to route to this connection from now on. The client must
  // agree on `config.alpn`; `config` gives the keep-alive and the stream limit too.
  Result<> init_server(const ngtcp2_pkt_hd& hd, const std::optional<ngtcp2_cid>& original_dcid,
                       std::shared_ptr<UdpSocket> socket,
                       const boost::asio::ip::udp::endpoint& local, const Datagram& first,
                       std::weak_ptr<Router> server, tls::Credentials credentials,
                       const ServerConfig& config, std::chrono::milliseconds handshake_timeout,
                       std::vector<std::string>& keys_out);

  // --- operations; each runs on the strand ---

  Task<Result<>> handshake();
  Task<Result<StreamPtr>> open_stream();
  Task<Result<StreamPtr>> accept_stream();
  Task<Result<std::size_t>> read_some(StreamPtr s, std::span<std::uint8_t> buffer);
  Task<Result<>> write_all(StreamPtr s, std::span<const std::uint8_t> data);
  Task<Result<SendProgress>> wait_unacknowledged(StreamPtr s, std::uint64_t at_most);
  Task<Result<>> finish(StreamPtr s);
  Task<void> close();
  void reset_stream(StreamPtr s, std::uint64_t code);
  void release_stream(StreamPtr s);
  void abandon();
  void close_now();  // stop at once (server shutting down)
  void watch_silence(std::function<void(bool)> observer);
  // The system says nothing listens at the peer's address any more (a hint: check_liveness).
  void note_refusal();
  // A server-side handshake gives way to another client: it ends at once, silently, unless it
  // completed meanwhile.
  void evict();

  void on_datagrams(std::vector<Datagram> batch);

  bool is_closed() const { return closed_flag_.load(); }
  // The smoothed round-trip estimate as of the last datagrams a client read; 0 before a sample.
  std::chrono::nanoseconds round_trip() const {
    return std::chrono::nanoseconds(smoothed_rtt_ns_.load(std::memory_order_relaxed));
  }
  // A server-side handshake whose client has answered the server's first flight (it
  // acknowledged one of its packets): it is making progress, not stalled.
  bool answered() const { return answered_.load(); }
  const std::string& remote_text() const { return remote_text_; }
  // Set before the core is shared, never changed.
  const boost::asio::ip::udp::endpoint& remote() const { return remote_; }
  // Set once the handshake completed, before the connection is handed out.
  const std::string& peer_identity() const { return peer_identity_; }
  boost::asio::strand<boost::asio::any_io_executor>& strand() { return strand_; }

  // --- ngtcp2 callbacks (inside read_pkt / writev_stream / handle_expiry) ---
  int on_stream_data(std::int64_t id, const std::uint8_t* data, std::size_t len, bool fin);
  int on_acked(std::int64_t id, std::uint64_t offset, std::uint64_t len);
  int on_stream_open(std::int64_t id);
  int on_stream_close(std::int64_t id, std::uint32_t flags, std::uint64_t code);
  int on_stream_reset(std::int64_t id, std::uint64_t code);
  int on_stop_sending(std::int64_t id, std::uint64_t code);
  int on_extend_local_streams();
  int on_extend_stream_data(std::int64_t id);
  int on_handshake_completed();
  // TLS handshake bytes after a server-side connection let its TLS session go: a client has
  // nothing to send there once the handshake is done, so they end the connection.
  int on_late_crypto_data();
  // GnuTLS's verification of a server we do not verify: the configuration's check decides.
  int on_unverified_certificate(gnutls_session_t session);
  int on_new_cid(ngtcp2_cid* cid, std::uint8_t* token, std::size_t len);
  int on_remove_cid(const ngtcp2_cid* cid);
  int on_stateless_reset();

 private:
  enum class State { Handshaking, Open, Closed };

  // A batch of packets the socket had no room for, in the order they must go.
  struct Unsent {
    std::vector<std::uint8_t> bytes;
    std::size_t segment = 0;
    std::uint8_t ecn = 0;
  };

  // core.cpp
  void fill_settings(ngtcp2_settings& settings, ngtcp2_transport_params& params) const;
  void handle_read_error(int rv);
  void close_with_liberr(int liberr, Error error);
  void send_close(const ngtcp2_connection_close_error& ccerr);
  void enter_closed(Error error);
  void end_handshake();  // tells the server the handshake is over, once
  // The deadline of a server-side handshake started at `started`: `full`, or every `busy` the
  // server is asked whether it is busy, and the handshake ends if so.
  void watch_handshake(std::chrono::steady_clock::time_point started,
                       std::chrono::milliseconds full, std::chrono::milliseconds busy);
  // After the close: the protocol state and its buffers go; a closing period needs only
  // close_packet_.
  void release_protocol_state();
  Error peer_close_error();
  void begin_close();
  void finish_close();

  // packets.cpp
  ngtcp2_path current_path();  // the path between local_ and remote_
  void start_client_reads();
  void on_client_readable();
  bool feed(const UdpSocket::Datagram& d);
  void flush();
  void schedule_flush();
  // Where a flush writes its packets: the thread's shared small buffer until the connection
  // sends in bulk, then tx_buffer_.
  std::vector<std::uint8_t>& tx_buffer();
  // Sends `len` bytes: one packet, or (with `segment` below `len`) packets of `segment` bytes
  // each, the last possibly shorter, all marked `ecn`. False when the socket is full, or earlier
  // packets still wait for room: the bytes then wait behind them.
  bool send_packets(const std::uint8_t* data, std::size_t len, std::size_t segment,
                    std::uint8_t ecn);
  // Sends once, at once, whatever waits: for CONNECTION_CLOSE, which nothing follows.
  void send_now(const std::vector<std::uint8_t>& packet);
  void send_unsent();
  UdpSocket::Route route(std::uint8_t ecn) const { return {remote_, source_, ecn}; }
  void arm_timer();
  void on_timer();
  // Liveness (quic.h): the keep-alive for the streams open now, whether our packets have gone
  // unanswered too long, and when that is to be looked at next (UINT64_MAX: not needed).
  void take_liveness_settings(std::chrono::milliseconds keep_alive,
                              std::chrono::milliseconds busy_keep_alive,
                              std::chrono::milliseconds silence_after,
                              std::chrono::milliseconds silence_limit);
  void update_keep_alive();
  void check_liveness(ngtcp2_tstamp now);
  ngtcp2_tstamp liveness_deadline() const;
  void set_silent(bool silent);
  void give_up(Error error);  // the peer is taken for gone
  // The idle timeout in force: the smaller of ours and the peer's, once the peer's is known.
  std::chrono::milliseconds effective_idle_timeout();

  // streams.cpp
  StreamPtr find(std::int64_t id) const {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second;
  }
  std::optional<Result<std::size_t>> try_read(StreamState& s, std::span<std::uint8_t> buffer);
  void give_credit(StreamState& s, std::size_t n);
  void discard_rx(StreamState& s);
  void wake_reader(StreamState& s);
  std::optional<Error> write_error(const StreamState& s) const;
  void pump_write(StreamState& s);
  void pump_settle(StreamState& s);
  // Both waits of the sending side, after anything that may end or advance them.
  void wake_writer(StreamState& s) {
    pump_write(s);
    pump_settle(s);
  }
  SendProgress progress(const StreamState& s) const;
  void enqueue(const StreamPtr& s);
  void retry_opens();
  void free_acked(StreamState& s);
  bool all_acknowledged() const;

  boost::asio::strand<boost::asio::any_io_executor> strand_;
  boost::asio::steady_timer timer_;
  boost::asio::steady_timer retry_timer_;  // resends packets the socket refused for lack of room
  boost::asio::steady_timer close_timer_;
  boost::asio::steady_timer linger_timer_;     // closing period of a server-side connection
  boost::asio::steady_timer handshake_timer_;  // a server-side handshake's deadline
  ngtcp2_tstamp timer_deadline_ = UINT64_MAX;

  bool is_server_;
  std::chrono::milliseconds idle_timeout_;
  std::uint64_t connection_window_ = 0;  // from the configuration, before fill_settings
  ngtcp2_conn* conn_ = nullptr;
  // A server-side connection lets its TLS session go once the handshake is done (from then on
  // only the packet keys, kept by ngtcp2, are needed), after the packet that completed it.
  void release_tls_session();
  tls::Session session_;
  tls::Credentials credentials_;
  std::string alpn_;  // the protocol both sides must agree on
  ngtcp2_crypto_conn_ref conn_ref_{};
  bool verify_ = false;
  // A client's check of the certificate it does not verify (ClientConfig).
  std::function<Result<>(std::span<const std::uint8_t>)> check_unverified_;

  // A client's own socket, or the server's, shared by its connections: then it stays open for
  // as long as any connection may still send on it.
  std::shared_ptr<UdpSocket> socket_;
  boost::asio::ip::udp::endpoint local_, remote_;
  // The source address to send from, on a server socket that listens on 0.0.0.0.
  std::optional<boost::asio::ip::address> source_;
  std::string remote_text_;
  std::string peer_identity_;
  std::vector<std::uint8_t> tx_buffer_;  // empty until the connection sends in bulk
  Fifo<Unsent> unsent_;                  // waiting for socket room

  std::weak_ptr<Router> server_;
  std::vector<std::string> route_keys_;
  bool handshake_counted_ = false;          // the server counts this handshake as under way
  std::vector<std::uint8_t> close_packet_;  // our CONNECTION_CLOSE, for the closing period
  int close_resends_ = 0;

  State state_ = State::Handshaking;
  std::atomic<bool> closed_flag_{false};
  std::atomic<bool> answered_{false};
  std::atomic<std::int64_t> smoothed_rtt_ns_{0};  // read from any thread (round_trip)
  std::optional<Error> error_;                    // why the connection ended
  std::optional<Error> callback_error_;           // raised inside a callback, reported after it
  bool flush_posted_ = false;
  bool closing_ = false;

  // Liveness (quic.h), all in nanoseconds of now_ts(); 0 where unset.
  std::uint64_t keep_alive_ns_ = 0, busy_keep_alive_ns_ = 0, keep_alive_set_ns_ = 0;
  std::uint64_t silence_after_ns_ = 0, silence_limit_ns_ = 0;
  ngtcp2_tstamp last_heard_ = 0;     // the last packet from the peer
  ngtcp2_tstamp waiting_since_ = 0;  // our packets in flight since then; 0: none in flight
  bool silent_ = false;
  ngtcp2_tstamp last_probe_ = 0;  // a silent server-side connection's last probe
  bool refused_ = false;          // "port unreachable" since the peer was last heard from
  bool reset_by_peer_ = false;    // a stateless reset ended the connection
  std::function<void(bool)> silence_observer_;

  std::unordered_map<std::int64_t, StreamPtr> streams_;
  Fifo<StreamPtr> send_queue_;
  Fifo<StreamPtr> accept_queue_;
  // Lists, which hold nothing while empty: Asio's type-erased handlers must not be moved
  // around the way a vector moves its elements (each move would wrap them once more).
  std::list<Waiter<Result<StreamPtr>>> accept_waiters_;
  std::list<Waiter<Result<StreamPtr>>> open_waiters_;
  std::optional<Waiter<Result<>>> handshake_waiter_;
  std::vector<Waiter<std::monostate>> close_waiters_;
};

// The callbacks ngtcp2's GnuTLS glue provides (the TLS handshake, packet protection, key
// updates) and randomness, for a server's or a client's connection.
ngtcp2_callbacks crypto_callbacks(bool server);

// The public face of a connection (connection.cpp): its handle keeps the core, and closes it
// gracefully when dropped.
std::shared_ptr<Connection> make_connection(std::shared_ptr<Core> core);

}  // namespace kalondra::quic
