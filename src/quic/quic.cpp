// ngtcp2 + GnuTLS driven by Asio. Each connection (Core) runs every ngtcp2/GnuTLS call on its
// own strand; public operations hop onto that strand, act or park a waiter there, and complete
// on the caller's executor. ngtcp2 callbacks only change state and post work: read_pkt,
// writev_stream and handle_expiry must not be re-entered from inside them.

#include "quic/quic.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <variant>
#include <vector>

#include "base/fill.h"
#include "quic/detail.h"
#include "quic/tls.h"

namespace kalondra::quic {

namespace asio = boost::asio;
using udp = asio::ip::udp;

namespace {

// A fresh connection ID of `len` random bytes.
ngtcp2_cid random_cid(std::size_t len) {
  // The array inside ngtcp2_cid has a fixed capacity of NGTCP2_MAX_CIDLEN bytes, so `len` must not
  // go beyond it; the callers here pass 18 and 8.
  ngtcp2_cid cid{};
  cid.datalen = len;
  gnutls_rnd(GNUTLS_RND_RANDOM, cid.data, len);
  return cid;
}

// Also the unit of indexing: flush finds a byte by dividing its offset by kChunk, and free_acked
// drops whole chunks, so each chunk except the last must be exactly this full.
constexpr std::size_t kChunk = 64 * 1024;                 // send-buffer chunk, never moved
// pump_write stops copying at this mark and the caller's write stays parked until acknowledgements
// make room. It equals 32 chunks, but a window that starts in the middle of a chunk touches 33.
constexpr std::uint64_t kSendBufferLimit = 2 * 1024 * 1024;  // unacknowledged bytes per stream
// The first receive window of a stream a client opens at the server. Those streams are mostly
// relayed, and what they let in waits in the server while the far end is slower than the near
// one; ngtcp2 widens the window by itself (up to max_stream_window) where the bytes are taken
// as fast as they come.
constexpr std::uint64_t kServerStreamWindow = 256 * 1024;
// Short-header packets carry a connection ID without its length, so route() has to know the length
// beforehand. IDs that the server hands out must therefore have this one size.
constexpr std::size_t kServerCidLen = 18;
constexpr std::size_t kClientScidLen = 8;
// After this many the wait is armed again instead of looping on, which lets other handlers of the
// strand run in between.
constexpr int kReadBurst = 64;          // datagrams taken per readiness wake-up
constexpr std::size_t kMaxPacketsPerFlush = 64;
constexpr auto kCloseWait = std::chrono::seconds(3);  // bound on waiting for acknowledgements
// Pause before a packet that the socket had no room for is offered to it again.
constexpr auto kSendRetry = std::chrono::milliseconds(1);
// Packets of one flush leave in batches through one sendmsg each (UDP segmentation offload);
// the kernel takes at most 64 segments per call.
constexpr std::size_t kMaxSegments = 64;
constexpr int kSocketBuffer = 4 * 1024 * 1024;
// Bounds the replies of a closed connection: on_datagrams answers a batch with one copy of the
// close packet, and after eight such batches it stays silent.
constexpr int kMaxCloseResends = 8;

// Nanoseconds of the steady clock, the unit ngtcp2 counts in. to_time_point is the inverse, so an
// expiry reported by ngtcp2 can be used directly as the deadline of a steady_timer.
ngtcp2_tstamp now_ts() {
  return static_cast<ngtcp2_tstamp>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

std::chrono::steady_clock::time_point to_time_point(ngtcp2_tstamp ts) {
  return std::chrono::steady_clock::time_point(
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(
          std::chrono::nanoseconds(ts)));
}

// Connection IDs are raw bytes and may contain zeros, so the string is built from pointer and
// length. The result serves as key of ServerImpl::routes_.
std::string cid_key(const std::uint8_t* data, std::size_t len) {
  return std::string(reinterpret_cast<const char*>(data), len);
}

std::string address_text(const udp::endpoint& ep) {
  if (ep.address().is_v6()) return fill("[{}]:{}", ep.address().to_string(), ep.port());
  return fill("{}:{}", ep.address().to_string(), ep.port());
}

Error cancelled() { return Error("operación cancelada", ErrorKind::Cancelled); }

// One parked operation: its handler and the executor it completes on.
template <class R>
struct Waiter {
  // Taken from the caller's handler, so the result is delivered there and not on the connection's
  // strand.
  asio::any_io_executor executor;
  asio::any_completion_handler<void(R)> handler;
  // Lets a cancellation find its own waiter in a queue. If the operation has completed meanwhile,
  // no parked waiter has this id and the cancellation does nothing.
  std::uint64_t id = 0;

  // Posts the handler instead of calling it, so a waiter may be completed from inside an ngtcp2
  // callback without the caller's code running there. The cancellation slot is cleared just before
  // the call. Emptying `handler` afterwards turns a second complete() into a no-op.
  void complete(R value) {
    if (!handler) return;
    asio::post(executor, [h = std::move(handler), v = std::move(value)]() mutable {
      auto slot = asio::get_associated_cancellation_slot(h);
      if (slot.is_connected()) slot.clear();
      std::move(h)(std::move(v));
    });
    handler = {};
  }
};

// One received datagram with its own copy of the bytes: the server reads into a single buffer and
// reuses it at once, while the connection handles the datagram later on its own strand.
struct Datagram {
  std::vector<std::uint8_t> bytes;
  sockaddr_storage from{};
  socklen_t from_len = 0;
  std::optional<in_addr> to;  // destination address, when the socket listens on 0.0.0.0
};

// State of one stream, shared by the application's StreamHandle, the connection's map and its
// queues. It has no lock because its fields are used on the connection's strand alone. It outlives
// its entry in streams_, so a reader can still take buffered bytes after the stream or the
// connection has ended.
struct StreamState {
  std::int64_t id = -1;

  // Receiving: bytes ngtcp2 handed us and the reader has not taken yet. Flow-control credit
  // goes back to the peer only as the reader takes them.
  std::deque<std::vector<std::uint8_t>> rx;
  std::size_t rx_pos = 0;  // read position in rx.front()
  // Equals the bytes in rx less rx_pos. try_read uses it to decide whether there is data, so
  // whatever adds to or clears rx has to change it too.
  std::uint64_t rx_buffered = 0;
  bool fin_received = false;
  std::optional<std::uint64_t> reset_received;
  bool read_stopped = false;  // we told the peer to stop sending
  struct PendingRead {
    std::span<std::uint8_t> buffer;
    Waiter<Result<std::size_t>> waiter;
  };
  // At most one read is parked per stream; read_some refuses a second one.
  std::optional<PendingRead> read;

  // Sending: ngtcp2 does not copy stream data, so bytes stay at a fixed address in chunks of
  // kChunk bytes until acknowledged. tx.front()[0] is at stream offset tx_base.
  std::deque<std::vector<std::uint8_t>> tx;
  // Grows in steps of kChunk as free_acked drops chunks, so it is a multiple of kChunk and does
  // not exceed acked.
  std::uint64_t tx_base = 0;
  // Stream offsets with acked <= sent <= written. Bytes from acked to sent are in flight, those
  // from sent to written wait for flush. With acked 100, sent 300 and written 450, 200 bytes are
  // in flight and 150 still have to go.
  std::uint64_t acked = 0, sent = 0, written = 0;
  // Requested means that finish() was called and further writes fail; sent means that ngtcp2 took
  // the FIN together with the last byte. Between the two, flush keeps the stream in its queue even
  // when no data is left.
  bool fin_requested = false, fin_sent = false;
  // `blocked` is set when the peer's window for this stream is used up and cleared by
  // on_extend_stream_data. `queued` mirrors membership in send_queue_, so that a stream is not
  // listed twice.
  bool blocked = false, queued = false;
  std::optional<std::uint64_t> stop_sending_received;
  bool locally_reset = false;
  bool closed = false;  // ngtcp2 is done with the stream
  struct PendingWrite {
    // The part of the caller's data that is not yet copied into tx. It is a view, so the caller's
    // memory has to stay valid until the write completes.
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

class ServerImpl;

// Moves forward only: Handshaking to Open to Closed, or directly from Handshaking to Closed.
// error_ is set together with Closed, and code that finds Closed dereferences it without a check.
enum class State { Handshaking, Open, Closed };

// Handles, the server's routes and pending handlers each hold a shared_ptr to the Core. Its own
// waits therefore keep it alive until enter_closed cancels them, which is why a connection has to
// pass through enter_closed to be freed once its timers run.
class Core : public std::enable_shared_from_this<Core> {
 public:
  Core(asio::any_io_executor executor, bool is_server, std::chrono::milliseconds idle_timeout)
      : strand_(asio::make_strand(executor)),
        timer_(strand_),
        retry_timer_(strand_),
        close_timer_(strand_),
        linger_timer_(strand_),
        is_server_(is_server),
        idle_timeout_(idle_timeout) {
    // The TLS glue gets from a GnuTLS session to the ngtcp2 connection through this reference. It
    // stores `this`, one reason why a Core can be neither copied nor moved.
    conn_ref_.get_conn = [](ngtcp2_crypto_conn_ref* ref) {
      return static_cast<Core*>(ref->user_data)->conn_;
    };
    conn_ref_.user_data = this;
  }

  // The body runs before the members are destroyed, so the connection goes while session_, whose
  // handle it holds, still exists.
  ~Core() {
    if (conn_) ngtcp2_conn_del(conn_);
  }
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  // --- set-up (before the core is shared with any other thread) ---

  Result<> init_client(std::unique_ptr<udp::socket> socket, const ClientConfig& config,
                       std::shared_ptr<gnutls_certificate_credentials_st> credentials,
                       const std::string& alpn);
  Result<> init_server(const ngtcp2_pkt_hd& hd, std::shared_ptr<udp::socket> socket,
                       const udp::endpoint& local,
                       const Datagram& first, std::weak_ptr<ServerImpl> server,
                       std::shared_ptr<gnutls_certificate_credentials_st> credentials,
                       std::chrono::milliseconds keep_alive, std::vector<std::string>& keys_out);

  // --- operations; each runs on the strand ---

  template <class R, class Fn, class Cancel>
  Task<R> on_strand(Fn fn, Cancel on_cancel);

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

  void on_datagrams(std::vector<Datagram> batch);

  // Reads the atomic copy of the closed state, because handles and the server ask from outside the
  // strand, where state_ must not be read.
  bool is_closed() const { return closed_flag_.load(); }
  const std::string& remote_text() const { return remote_text_; }
  asio::strand<asio::any_io_executor>& strand() { return strand_; }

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
  int on_new_cid(ngtcp2_cid* cid, std::uint8_t* token, std::size_t len);
  int on_remove_cid(const ngtcp2_cid* cid);

 private:
  void fill_settings(ngtcp2_settings& settings, ngtcp2_transport_params& params) const;
  void start_client_reads();
  void on_client_readable();
  bool feed(const std::uint8_t* data, std::size_t len, const sockaddr* from, socklen_t from_len);
  void handle_read_error(int rv);
  void flush();
  void schedule_flush();
  // Sends `len` bytes: one packet, or (with `segment` below `len`) packets of `segment` bytes
  // each, the last possibly shorter. False when the socket is full: the bytes wait for room.
  bool send_packet(const std::uint8_t* data, std::size_t len, std::size_t segment = 0);
  void arm_timer();
  void on_timer();
  void close_with_liberr(int liberr, Error error);
  void send_close(const ngtcp2_connection_close_error& ccerr);
  void enter_closed(Error error);
  Error peer_close_error();
  void begin_close();
  void finish_close();
  bool all_acknowledged() const;

  // Null for a stream that on_stream_close has already removed, as well as for an unknown id;
  // callers have to expect it.
  StreamPtr find(std::int64_t id) const {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second;
  }
  // nullopt means that there is nothing to report yet and the reader has to wait; a value of 0
  // means end of stream.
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

  asio::strand<asio::any_io_executor> strand_;
  asio::steady_timer timer_;
  asio::steady_timer retry_timer_;  // resends a packet the socket refused for lack of room
  asio::steady_timer close_timer_;
  asio::steady_timer linger_timer_;  // closing period of a server-side connection
  // The expiry timer_ is armed for; UINT64_MAX stands for no armed timer, so that a real expiry
  // compares as earlier.
  ngtcp2_tstamp timer_deadline_ = UINT64_MAX;

  bool is_server_;
  std::chrono::milliseconds idle_timeout_;
  ngtcp2_conn* conn_ = nullptr;
  tls::Session session_;
  std::shared_ptr<gnutls_certificate_credentials_st> credentials_;
  ngtcp2_crypto_conn_ref conn_ref_{};
  bool verify_ = false;

  std::unique_ptr<udp::socket> socket_;  // client only
  // The server's socket, shared by its connections: its descriptor stays open (and is not
  // reused) for as long as any connection may still send on it.
  std::shared_ptr<udp::socket> shared_socket_;
  // Borrowed from socket_ or shared_socket_, whichever this side has, for the direct recvfrom and
  // sendmsg calls.
  int fd_ = -1;
  // The path between local_ and remote_, as ngtcp2 takes it.
  ngtcp2_path current_path();

  sockaddr_storage local_{};
  socklen_t local_len_ = 0;
  sockaddr_storage remote_{};
  socklen_t remote_len_ = 0;
  std::string remote_text_;
  std::vector<std::uint8_t> rx_buffer_ = std::vector<std::uint8_t>(65536);
  std::vector<std::uint8_t> tx_buffer_ = std::vector<std::uint8_t>(65536);
  // While this holds bytes, flush returns at once: newer packets must not overtake them, and a
  // second refusal would overwrite them.
  std::vector<std::uint8_t> blocked_packet_;  // waiting for socket room
  std::size_t blocked_segment_ = 0;
  bool segmentation_ = true;  // off once the kernel refuses segmented sends

  std::weak_ptr<ServerImpl> server_;
  std::vector<std::string> route_keys_;
  std::optional<in_addr> source_;
  std::vector<std::uint8_t> close_packet_;  // our CONNECTION_CLOSE, for the closing period
  // Copies of close_packet_ sent so far in answer to late packets; compared with kMaxCloseResends.
  int close_resends_ = 0;  // source address to send from on a 0.0.0.0 server socket

  State state_ = State::Handshaking;
  std::atomic<bool> closed_flag_{false};
  std::optional<Error> error_;           // why the connection ended
  // ngtcp2 reports a failed callback only by a general code, so the precise reason is left here
  // and handle_read_error prefers it.
  std::optional<Error> callback_error_;  // raised inside a callback, reported after it
  // True while a flush is posted and has not run, so several changes in one handler lead to a
  // single flush.
  bool flush_posted_ = false;
  // Set once closing has begun. From then on the callbacks that report progress check whether the
  // last acknowledgement has arrived and the wait can end early.
  bool closing_ = false;

  std::unordered_map<std::int64_t, StreamPtr> streams_;
  std::deque<StreamPtr> send_queue_;
  std::deque<StreamPtr> accept_queue_;
  std::deque<Waiter<Result<StreamPtr>>> accept_waiters_;
  std::deque<Waiter<Result<StreamPtr>>> open_waiters_;
  std::optional<Waiter<Result<>>> handshake_waiter_;
  std::vector<Waiter<std::monostate>> close_waiters_;
  // Atomic because on_strand draws the id on the caller's thread, before it hops onto the strand.
  std::atomic<std::uint64_t> next_waiter_id_{1};
};

// --- the server endpoint ---

class ServerImpl : public std::enable_shared_from_this<ServerImpl> {
 public:
  ServerImpl(asio::any_io_executor executor, ServerConfig config)
      : executor_(executor), strand_(asio::make_strand(executor)),
        socket_(std::make_shared<udp::socket>(strand_)),
        config_(std::move(config)) {}

  Result<> start(std::shared_ptr<gnutls_certificate_credentials_st> credentials,
                 const udp::endpoint& listen);
  Task<Result<std::shared_ptr<Core>>> accept();
  udp::endpoint local_endpoint() const { return local_; }
  void close();

  // Runs on the strands of the connections, while route() reads the map on the server's strand,
  // hence the mutex. After close() nothing is added: a new entry would keep its connection alive
  // with nobody left to clear the map.
  void add_route(const std::string& key, const std::shared_ptr<Core>& core) {
    std::lock_guard lock(routes_mutex_);
    if (!closed_routes_) routes_[key] = core;
  }
  void remove_routes(const std::vector<std::string>& keys) {
    std::lock_guard lock(routes_mutex_);
    for (const auto& k : keys) routes_.erase(k);
  }
  void remove_route(const std::string& key) {
    std::lock_guard lock(routes_mutex_);
    routes_.erase(key);
  }
  void on_ready(std::shared_ptr<Core> core);  // on strand_

 private:
  void arm();
  void on_readable();
  std::shared_ptr<Core> route(const Datagram& d);

  asio::any_io_executor executor_;
  asio::strand<asio::any_io_executor> strand_;
  std::shared_ptr<udp::socket> socket_;  // released on close; connections keep it open
  udp::endpoint local_;
  ServerConfig config_;
  std::shared_ptr<gnutls_certificate_credentials_st> credentials_;
  std::vector<std::uint8_t> buffer_ = std::vector<std::uint8_t>(65536);

  std::mutex routes_mutex_;
  std::unordered_map<std::string, std::shared_ptr<Core>> routes_;
  bool closed_routes_ = false;

  bool closed_ = false;  // on strand_
  // Connections whose handshake is complete and that no accept() has taken yet, oldest first.
  std::deque<std::shared_ptr<Core>> ready_;
  std::deque<Waiter<Result<std::shared_ptr<Core>>>> accept_waiters_;
  std::atomic<std::uint64_t> next_waiter_id_{1};
};

// --- ngtcp2 callback trampolines ---

Core* core_of(void* user_data) { return static_cast<Core*>(user_data); }

// The offset is dropped because ngtcp2 delivers the data of a stream in order and without gaps, so
// appending is enough.
int cb_recv_stream_data(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t,
                        const std::uint8_t* data, std::size_t len, void* ud, void*) {
  return core_of(ud)->on_stream_data(id, data, len, (flags & NGTCP2_STREAM_DATA_FLAG_FIN) != 0);
}
int cb_acked(ngtcp2_conn*, std::int64_t id, std::uint64_t offset, std::uint64_t len, void* ud,
             void*) {
  return core_of(ud)->on_acked(id, offset, len);
}
int cb_stream_open(ngtcp2_conn*, std::int64_t id, void* ud) {
  return core_of(ud)->on_stream_open(id);
}
int cb_stream_close(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t code,
                    void* ud, void*) {
  return core_of(ud)->on_stream_close(id, flags, code);
}
int cb_stream_reset(ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t code, void* ud,
                    void*) {
  return core_of(ud)->on_stream_reset(id, code);
}
int cb_stop_sending(ngtcp2_conn*, std::int64_t id, std::uint64_t code, void* ud, void*) {
  return core_of(ud)->on_stop_sending(id, code);
}
int cb_extend_local_bidi(ngtcp2_conn*, std::uint64_t, void* ud) {
  return core_of(ud)->on_extend_local_streams();
}
int cb_extend_stream_data(ngtcp2_conn*, std::int64_t id, std::uint64_t, void* ud, void*) {
  return core_of(ud)->on_extend_stream_data(id);
}
int cb_handshake_completed(ngtcp2_conn*, void* ud) {
  return core_of(ud)->on_handshake_completed();
}
int cb_new_cid(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t len, void* ud) {
  return core_of(ud)->on_new_cid(cid, token, len);
}
int cb_remove_cid(ngtcp2_conn*, const ngtcp2_cid* cid, void* ud) {
  return core_of(ud)->on_remove_cid(cid);
}
void cb_rand(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) {
  gnutls_rnd(GNUTLS_RND_RANDOM, dest, len);
}

// Packet protection and the TLS exchange go to the library's ready-made callbacks; the rest reach
// Core through the trampolines above. The two sides differ in who starts the handshake, in the
// client's handling of Retry, and in remove_connection_id, which serves the server's routing
// table.
ngtcp2_callbacks make_callbacks(bool server) {
  ngtcp2_callbacks cb{};
  if (server) {
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
    cb.remove_connection_id = cb_remove_cid;
  } else {
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  }
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.rand = cb_rand;
  cb.get_new_connection_id = cb_new_cid;
  cb.recv_stream_data = cb_recv_stream_data;
  cb.acked_stream_data_offset = cb_acked;
  cb.stream_open = cb_stream_open;
  cb.stream_close = cb_stream_close;
  cb.stream_reset = cb_stream_reset;
  cb.stream_stop_sending = cb_stop_sending;
  cb.extend_max_local_streams_bidi = cb_extend_local_bidi;
  cb.extend_max_stream_data = cb_extend_stream_data;
  cb.handshake_completed = cb_handshake_completed;
  return cb;
}

// --- Core: set-up ---

// The congestion controller: BBRv2. Measured with the end-to-end benchmark on emulated links
// (bench/e2e/links.sh), the loss-based ones (Reno, CUBIC) cannot keep a 5 Mbit/s link with 1 %
// random loss busy (under a frame per second, stalls of about 3 s), BBR keeps the rate but not
// the latency, and BBRv2 keeps both; on clean links it does as well as CUBIC.
// KALONDRA_CC (reno, cubic, bbr, bbr2) overrides it for measuring the others.
ngtcp2_cc_algo congestion_controller() {
  // The environment is read once, on first use, and the choice holds for the whole process. An
  // unset or unknown name ends in the last return.
  static const ngtcp2_cc_algo chosen = [] {
    const char* name = std::getenv("KALONDRA_CC");
    const std::string text = name ? name : "";
    if (text == "reno") return NGTCP2_CC_ALGO_RENO;
    if (text == "cubic") return NGTCP2_CC_ALGO_CUBIC;
    if (text == "bbr") return NGTCP2_CC_ALGO_BBR;
    if (text == "bbr2") return NGTCP2_CC_ALGO_BBR2;
    return NGTCP2_CC_ALGO_BBR2;
  }();
  return chosen;
}

void Core::fill_settings(ngtcp2_settings& settings, ngtcp2_transport_params& params) const {
  // ngtcp2 takes durations in nanoseconds. The same value limits the handshake and is announced to
  // the peer as the idle timeout.
  const auto idle_ns = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(idle_timeout_).count());
  ngtcp2_settings_default(&settings);
  settings.initial_ts = now_ts();
  settings.cc_algo = congestion_controller();
  // Upper limits for ngtcp2's own enlargement of the receive windows. The initial windows below
  // start lower, at 4 MiB for the connection and 1 MiB for a stream.
  settings.max_window = 24 * 1024 * 1024;
  settings.max_stream_window = 6 * 1024 * 1024;
  // A server that never answers is noticed within the idle timeout, handshake included.
  settings.handshake_timeout = idle_ns;
  ngtcp2_transport_params_default(&params);
  params.initial_max_data = 4 * 1024 * 1024;
  params.initial_max_stream_data_bidi_local = 1024 * 1024;
  params.initial_max_stream_data_bidi_remote = 1024 * 1024;
  params.initial_max_streams_bidi = 100;
  // Unidirectional streams are not used: the peer may open none, and on_stream_open skips them.
  params.initial_max_streams_uni = 0;
  params.max_idle_timeout = idle_ns;
  params.active_connection_id_limit = 7;
}

Result<> Core::init_client(std::unique_ptr<udp::socket> socket, const ClientConfig& config,
                           std::shared_ptr<gnutls_certificate_credentials_st> credentials,
                           const std::string& alpn) {
  socket_ = std::move(socket);
  // The socket must already be bound and connected, because both endpoints are read from it below
  // to form the path.
  fd_ = socket_->native_handle();
  credentials_ = std::move(credentials);
  verify_ = !config.insecure;
  const auto local = socket_->local_endpoint();
  const auto remote = socket_->remote_endpoint();
  std::memcpy(&local_, local.data(), local.size());
  local_len_ = static_cast<socklen_t>(local.size());
  std::memcpy(&remote_, remote.data(), remote.size());
  remote_len_ = static_cast<socklen_t>(remote.size());
  remote_text_ = address_text(remote);

  // The client invents the first ID of the server itself. The server replaces it with one of its
  // own, but uses this one until then to recognise the first packets.
  const ngtcp2_cid dcid = random_cid(kServerCidLen);
  const ngtcp2_cid scid = random_cid(kClientScidLen);
  const ngtcp2_path path = current_path();
  ngtcp2_settings settings;
  ngtcp2_transport_params params;
  fill_settings(settings, params);
  const ngtcp2_callbacks callbacks = make_callbacks(false);
  // From here on conn_ is owned by this object, so the later error return needs no clean-up: ~Core
  // frees it.
  if (int rv = ngtcp2_conn_client_new(&conn_, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1,
                                      &callbacks, &settings, &params, nullptr, this);
      rv != 0)
    return fail(fill("ngtcp2: {}", ngtcp2_strerror(rv)), ErrorKind::Io);
  auto session = tls::client_session(credentials_.get(), config.server_name, config.insecure,
                                     &conn_ref_, alpn);
  if (!session) return std::unexpected(session.error());
  session_ = std::move(*session);
  ngtcp2_conn_set_tls_native_handle(conn_, session_.get());
  return {};
}

Result<> Core::init_server(const ngtcp2_pkt_hd& hd, std::shared_ptr<udp::socket> socket,
                           const udp::endpoint& local,
                           const Datagram& first, std::weak_ptr<ServerImpl> server,
                           std::shared_ptr<gnutls_certificate_credentials_st> credentials,
                           std::chrono::milliseconds keep_alive,
                           std::vector<std::string>& keys_out) {
  shared_socket_ = std::move(socket);
  fd_ = shared_socket_->native_handle();
  server_ = std::move(server);
  credentials_ = std::move(credentials);
  std::memcpy(&local_, local.data(), local.size());
  local_len_ = static_cast<socklen_t>(local.size());
  if (first.to && local_.ss_family == AF_INET) {
    // Listening on 0.0.0.0: answer from the address the client wrote to.
    reinterpret_cast<sockaddr_in*>(&local_)->sin_addr = *first.to;
    source_ = *first.to;
  }
  // The sender's address is kept as received; the endpoint below is a second copy, needed just to
  // print it.
  std::memcpy(&remote_, &first.from, first.from_len);
  remote_len_ = first.from_len;
  udp::endpoint remote;
  std::memcpy(remote.data(), &first.from, first.from_len);
  remote_text_ = address_text(remote);

  const ngtcp2_cid scid = random_cid(kServerCidLen);
  const ngtcp2_path path = current_path();
  ngtcp2_settings settings;
  ngtcp2_transport_params params;
  fill_settings(settings, params);
  // Has to follow fill_settings, which puts the general 1 MiB here.
  params.initial_max_stream_data_bidi_remote = kServerStreamWindow;
  // The client compares this parameter with the ID it put into its first packet and gives up the
  // handshake if they differ.
  params.original_dcid = hd.dcid;
  params.stateless_reset_token_present = 1;
  gnutls_rnd(GNUTLS_RND_RANDOM, params.stateless_reset_token,
             sizeof(params.stateless_reset_token));
  const ngtcp2_callbacks callbacks = make_callbacks(true);
  // The peer's source ID becomes the destination of our packets, and the fresh `scid` becomes the
  // ID that the client will address from now on.
  if (int rv = ngtcp2_conn_server_new(&conn_, &hd.scid, &scid, &path, hd.version, &callbacks,
                                      &settings, &params, nullptr, this);
      rv != 0)
    return fail(fill("ngtcp2: {}", ngtcp2_strerror(rv)), ErrorKind::Io);
  // PINGs after each quiet spell: a live client answers them (its idle timer restarts too), a
  // vanished one leaves them unacknowledged until our idle timeout ends the connection.
  if (keep_alive.count() > 0)
    ngtcp2_conn_set_keep_alive_timeout(
        conn_, static_cast<ngtcp2_duration>(
                   std::chrono::duration_cast<std::chrono::nanoseconds>(keep_alive).count()));
  auto session = tls::server_session(credentials_.get(), &conn_ref_);
  if (!session) return std::unexpected(session.error());
  session_ = std::move(*session);
  ngtcp2_conn_set_tls_native_handle(conn_, session_.get());
  // Two routes from the start. The client keeps writing to the ID it invented until it has seen
  // our answer, and a repeated first packet must reach this connection instead of creating
  // another. Later IDs are added by on_new_cid.
  route_keys_.push_back(cid_key(hd.dcid.data, hd.dcid.datalen));
  route_keys_.push_back(cid_key(scid.data, scid.datalen));
  keys_out = route_keys_;
  return {};
}

// --- Core: hopping onto the strand ---

// Runs fn(Waiter<R>) on the strand; fn completes the waiter now or parks it. When the caller's
// operation is cancelled, on_cancel(id) runs on the strand and completes the waiter if it is
// still parked.
template <class R, class Fn, class Cancel>
Task<R> Core::on_strand(Fn fn, Cancel on_cancel) {
  // Not a coroutine itself: the operation is started when the caller awaits it, and completes
  // on the caller's executor.
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(R)>(
      [self = shared_from_this(), fn = std::move(fn), on_cancel = std::move(on_cancel)](
          auto handler) mutable {
        // This part still runs on the caller's side; nothing of the connection except the atomic
        // counter and the strand is used before the post below.
        const std::uint64_t id = self->next_waiter_id_.fetch_add(1);
        asio::any_io_executor executor = asio::get_associated_executor(handler);
        Waiter<R> waiter{std::move(executor), std::move(handler), id};
        // The slot is taken from the wrapped handler: wrapping it empties a slot assigned before.
        auto slot = asio::get_associated_cancellation_slot(waiter.handler);
        if (slot.is_connected()) {
          // Weak, so that a cancellation slot that is still assigned does not keep the connection
          // alive.
          std::weak_ptr<Core> weak = self;
          slot.assign([weak, id, on_cancel](asio::cancellation_type) {
            if (auto core = weak.lock())
              asio::post(core->strand(), [core, id, on_cancel] { on_cancel(*core, id); });
          });
        }
        // Holding `self` keeps the connection alive until fn has run, even if the handle is
        // dropped in between.
        asio::post(self->strand_, [self, fn = std::move(fn), w = std::move(waiter)]() mutable {
          fn(*self, std::move(w));
        });
      },
      asio::use_awaitable);
}

// For operations that cancellation does not interrupt: close() and finish() run to their end and
// report it.
struct NoCancel {
  void operator()(Core&, std::uint64_t) const {}
};

Task<Result<>> Core::handshake() {
  return on_strand<Result<>>(
      [](Core& c, Waiter<Result<>> w) {
        // The result may already be settled when this runs, so both final states are answered
        // before anything is parked.
        if (c.state_ == State::Closed) return w.complete(std::unexpected(*c.error_));
        if (c.state_ == State::Open) return w.complete({});
        // The waiter has to be in place before the first flush: an error there ends in
        // enter_closed, which completes whatever is parked.
        c.handshake_waiter_ = std::move(w);
        c.start_client_reads();
        c.flush();
      },
      [](Core& c, std::uint64_t id) {
        // Giving up on a handshake abandons the connection.
        if (!c.handshake_waiter_ || c.handshake_waiter_->id != id) return;
        c.handshake_waiter_->complete(std::unexpected(cancelled()));
        c.handshake_waiter_.reset();
        // finish_close instead of begin_close: the caller has given up, and there is no stream
        // data whose acknowledgement would be worth waiting for.
        c.closing_ = true;
        c.finish_close();
      });
}

Task<Result<StreamPtr>> Core::open_stream() {
  return on_strand<Result<StreamPtr>>(
      [](Core& c, Waiter<Result<StreamPtr>> w) {
        // Joins the end of the queue even when a stream could be opened at once, so callers are
        // served in the order they came.
        c.open_waiters_.push_back(std::move(w));
        c.retry_opens();
      },
      [](Core& c, std::uint64_t id) {
        for (auto it = c.open_waiters_.begin(); it != c.open_waiters_.end(); ++it) {
          if (it->id != id) continue;
          auto w = std::move(*it);
          c.open_waiters_.erase(it);
          return w.complete(std::unexpected(cancelled()));
        }
      });
}

// Serves parked opens from the front until the peer's stream limit is reached; the rest stay
// queued. With three waiters and room for two streams, two complete and the third waits for
// on_extend_local_streams. On a closed connection it empties the queue with error_, which is what
// enter_closed uses it for.
void Core::retry_opens() {
  while (!open_waiters_.empty()) {
    if (state_ == State::Closed) {
      open_waiters_.front().complete(std::unexpected(*error_));
      open_waiters_.pop_front();
      continue;
    }
    std::int64_t id = -1;
    const int rv = ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr);
    if (rv == NGTCP2_ERR_STREAM_ID_BLOCKED) return;  // extend_max_local_streams_bidi retries
    // The waiter leaves the queue before the result is looked at: an error other than the stream
    // limit fails this one caller and the loop goes on with the next.
    auto w = std::move(open_waiters_.front());
    open_waiters_.pop_front();
    if (rv != 0) {
      w.complete(fail(fill("no se pudo abrir el flujo: {}", ngtcp2_strerror(rv)), ErrorKind::Io));
      continue;
    }
    auto s = std::make_shared<StreamState>();
    s->id = id;
    // Registered before the caller learns of the stream, because the callbacks look it up by id.
    streams_[id] = s;
    w.complete(s);
  }
}

Task<Result<StreamPtr>> Core::accept_stream() {
  return on_strand<Result<StreamPtr>>(
      [](Core& c, Waiter<Result<StreamPtr>> w) {
        // Streams that the peer opened while nobody was accepting wait in this queue. enter_closed
        // empties it, so after the end accept_stream reports error_.
        if (!c.accept_queue_.empty()) {
          auto s = std::move(c.accept_queue_.front());
          c.accept_queue_.pop_front();
          return w.complete(std::move(s));
        }
        if (c.state_ == State::Closed) return w.complete(std::unexpected(*c.error_));
        c.accept_waiters_.push_back(std::move(w));
      },
      [](Core& c, std::uint64_t id) {
        for (auto it = c.accept_waiters_.begin(); it != c.accept_waiters_.end(); ++it) {
          if (it->id != id) continue;
          auto w = std::move(*it);
          c.accept_waiters_.erase(it);
          return w.complete(std::unexpected(cancelled()));
        }
      });
}

// --- reading ---

std::optional<Result<std::size_t>> Core::try_read(StreamState& s, std::span<std::uint8_t> buffer) {
  // Buffered bytes come before every kind of ending, so data that arrived ahead of a FIN or of the
  // connection's end is still delivered. Resets discard the buffer first and are therefore seen at
  // once.
  if (s.rx_buffered > 0) {
    std::size_t n = 0;
    while (n < buffer.size() && !s.rx.empty()) {
      auto& chunk = s.rx.front();
      // Takes the smaller of the free room and the rest of the chunk. With chunks of 1000 and 500
      // bytes and a buffer of 1200, the first goes whole, then 200 of the second, and rx_pos stays
      // at 200 for the next read.
      const std::size_t take = std::min(buffer.size() - n, chunk.size() - s.rx_pos);
      std::memcpy(buffer.data() + n, chunk.data() + s.rx_pos, take);
      n += take;
      s.rx_pos += take;
      if (s.rx_pos == chunk.size()) {
        s.rx.pop_front();
        s.rx_pos = 0;
      }
    }
    s.rx_buffered -= n;
    give_credit(s, n);
    return n;
  }
  if (s.reset_received)
    return fail(fill("el otro extremo reinició el flujo (código {})", *s.reset_received),
                ErrorKind::Reset);
  if (s.locally_reset) return fail("el flujo fue reiniciado", ErrorKind::Reset);
  // Zero bytes signal the regular end of the stream. This comes before the test for a closed
  // connection, so a stream that ended properly does not turn into an error later.
  if (s.fin_received) return std::size_t{0};
  if (state_ == State::Closed) return std::unexpected(*error_);
  if (s.closed || s.read_stopped) return fail("el flujo se cerró", ErrorKind::Reset);
  return std::nullopt;
}

// Returns flow-control credit for bytes the application took or we threw away.
void Core::give_credit(StreamState& s, std::size_t n) {
  // QUIC limits data per stream and per connection, so both windows have to be opened again.
  // Without the second one, the whole connection would stall after enough traffic even with each
  // stream read to its end. The flush carries the new limits to the peer.
  if (n == 0 || state_ == State::Closed) return;
  if (!s.closed) ngtcp2_conn_extend_max_stream_offset(conn_, s.id, n);
  ngtcp2_conn_extend_max_offset(conn_, n);
  schedule_flush();
}

// Drops what nobody will read. Only the connection's window gets the bytes back: the other streams
// share it, while this stream needs no further data. Clearing the count keeps the bytes from being
// credited twice.
void Core::discard_rx(StreamState& s) {
  const auto n = static_cast<std::size_t>(s.rx_buffered);
  s.rx.clear();
  s.rx_pos = 0;
  s.rx_buffered = 0;
  if (n > 0 && state_ != State::Closed) {
    ngtcp2_conn_extend_max_offset(conn_, n);
    schedule_flush();
  }
}

// Called after any change that may end a wait. If try_read has an answer, the parked read is taken
// out of the stream before it completes, so the next read_some finds the place free.
void Core::wake_reader(StreamState& s) {
  if (!s.read) return;
  auto r = try_read(s, s.read->buffer);
  if (!r) return;
  auto pending = std::move(*s.read);
  s.read.reset();
  pending.waiter.complete(std::move(*r));
}

Task<Result<std::size_t>> Core::read_some(StreamPtr s, std::span<std::uint8_t> buffer) {
  return on_strand<Result<std::size_t>>(
      [s, buffer](Core& c, Waiter<Result<std::size_t>> w) {
        // An empty buffer is answered here because try_read could otherwise return 0 for it, which
        // means end of stream.
        if (buffer.empty()) return w.complete(std::size_t{0});
        if (s->read)
          return w.complete(fail("ya hay una lectura en curso en este flujo", ErrorKind::Other));
        if (auto r = c.try_read(*s, buffer)) return w.complete(std::move(*r));
        // The span points into the caller's memory and is filled later by wake_reader, so it has
        // to stay valid until the read completes.
        s->read = StreamState::PendingRead{buffer, std::move(w)};
      },
      [s](Core&, std::uint64_t id) {
        if (!s->read || s->read->waiter.id != id) return;
        auto pending = std::move(*s->read);
        s->read.reset();
        pending.waiter.complete(std::unexpected(cancelled()));
      });
}

// --- writing ---

std::optional<Error> Core::write_error(const StreamState& s) const {
  // The order decides which reason the writer sees when several apply; the end of the connection
  // comes first because it explains the others.
  if (state_ == State::Closed) return *error_;
  if (s.stop_sending_received)
    return Error(fill("el otro extremo dejó de leer el flujo (código {})",
                      *s.stop_sending_received),
                 ErrorKind::Reset);
  if (s.locally_reset) return Error("el flujo fue reiniciado", ErrorKind::Reset);
  if (s.fin_requested) return Error("el flujo ya terminó de enviar", ErrorKind::Io);
  if (s.closed) return Error("el flujo se cerró", ErrorKind::Reset);
  return std::nullopt;
}

// The flag spares a search through the queue. flush clears it when it takes the stream out, and
// enter_closed when it drops the queue.
void Core::enqueue(const StreamPtr& s) {
  if (s->queued) return;
  s->queued = true;
  send_queue_.push_back(s);
}

// Copies as much of the parked write as the limit allows and completes the waiter once nothing is
// left. Completion means that the bytes are buffered, not that they were sent or acknowledged.
// on_acked comes back here through wake_writer when room has appeared.
void Core::pump_write(StreamState& s) {
  if (!s.write) return;
  if (auto e = write_error(s)) {
    auto pending = std::move(*s.write);
    s.write.reset();
    return pending.waiter.complete(std::unexpected(std::move(*e)));
  }
  auto& rest = s.write->rest;
  const std::uint64_t in_flight = s.written - s.acked;
  // With 2,087,152 bytes unacknowledged the room is 10,000. A write of 50,000 then copies 10,000
  // and stays parked with 40,000 in `rest`. At or above the limit the room is 0 instead of
  // wrapping around.
  std::uint64_t room = in_flight < kSendBufferLimit ? kSendBufferLimit - in_flight : 0;
  bool added = false;
  while (!rest.empty() && room > 0) {
    if (s.tx.empty() || s.tx.back().size() == kChunk) {
      s.tx.emplace_back();
      // ngtcp2 keeps pointers into the chunk until the bytes are acknowledged. The reserve lets
      // insert fill it without moving it, and a deque leaves its elements in place when others are
      // added or removed at its ends.
      s.tx.back().reserve(kChunk);  // filled in place, never reallocated
    }
    auto& chunk = s.tx.back();
    const std::size_t n = std::min<std::uint64_t>({rest.size(), room, kChunk - chunk.size()});
    chunk.insert(chunk.end(), rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(n));
    rest = rest.subspan(n);
    room -= n;
    s.written += n;
    added = true;
  }
  if (added) {
    // The queue needs the shared pointer, while this method has a plain reference. A stream that
    // has left the map has nothing more to send.
    if (auto shared = find(s.id)) enqueue(shared);
    schedule_flush();
  }
  if (rest.empty()) {
    auto pending = std::move(*s.write);
    s.write.reset();
    pending.waiter.complete({});
  }
}

Task<Result<>> Core::write_all(StreamPtr s, std::span<const std::uint8_t> data) {
  return on_strand<Result<>>(
      [s, data](Core& c, Waiter<Result<>> w) {
        if (s->write)
          return w.complete(fail("ya hay una escritura en curso en este flujo", ErrorKind::Other));
        // Errors are reported before the empty write is accepted, so an empty write_all on a dead
        // stream fails as well.
        if (auto e = c.write_error(*s)) return w.complete(std::unexpected(std::move(*e)));
        if (data.empty()) return w.complete({});
        s->write = StreamState::PendingWrite{data, std::move(w)};
        c.pump_write(*s);
      },
      [s](Core&, std::uint64_t id) {
        if (!s->write || s->write->waiter.id != id) return;
        auto pending = std::move(*s->write);
        // Drops just the part that was not copied yet. What already went into tx counts as written
        // and is still sent.
        s->write.reset();
        pending.waiter.complete(std::unexpected(cancelled()));
      });
}

SendProgress Core::progress(const StreamState& s) const {
  SendProgress progress;
  progress.acknowledged = s.acked;
  // A connection whose set-up failed has no statistics; the remaining fields keep their defaults.
  if (!conn_) return progress;
  ngtcp2_conn_stat stat;
  ngtcp2_conn_get_conn_stat(conn_, &stat);
  progress.congestion_window = stat.cwnd;
  // The smallest round trip seen: the path's own, without the queues that our own bursts build
  // (which the smoothed one includes).
  if (stat.first_rtt_sample_ts != UINT64_MAX)
    progress.round_trip = std::chrono::nanoseconds(stat.min_rtt);
  return progress;
}

// Completes the wait once written - acked is at most at_most, or once that can no longer happen.
// With written 500,000, acked 300,000 and at_most 100,000 it waits; at acked 400,000 it completes.
// An ended connection, a reset or a peer that stopped reading fails it first.
void Core::pump_settle(StreamState& s) {
  if (!s.settle) return;
  std::optional<Error> e;
  if (state_ == State::Closed) {
    e = *error_;
  } else if (s.stop_sending_received) {
    e = Error(fill("el otro extremo dejó de leer el flujo (código {})", *s.stop_sending_received),
              ErrorKind::Reset);
  } else if (s.locally_reset) {
    e = Error("el flujo fue reiniciado", ErrorKind::Reset);
  } else if (s.written - s.acked > s.settle->at_most) {
    // The count is looked at before `closed`, so a stream that ended with enough acknowledged
    // still reports success.
    if (!s.closed) return;  // keep waiting for acknowledgements
    e = Error("el flujo se cerró", ErrorKind::Reset);
  }
  auto pending = std::move(*s.settle);
  s.settle.reset();
  if (e) return pending.waiter.complete(std::unexpected(std::move(*e)));
  pending.waiter.complete(progress(s));
}

Task<Result<SendProgress>> Core::wait_unacknowledged(StreamPtr s, std::uint64_t at_most) {
  return on_strand<Result<SendProgress>>(
      [s, at_most](Core& c, Waiter<Result<SendProgress>> w) {
        // A parked write would keep raising `written` and move the target, so it has to be
        // complete before such a wait begins.
        if (s->settle || s->write)
          return w.complete(fail("ya hay una escritura en curso en este flujo", ErrorKind::Other));
        s->settle = StreamState::PendingSettle{at_most, std::move(w)};
        c.pump_settle(*s);
      },
      [s](Core&, std::uint64_t id) {
        if (!s->settle || s->settle->waiter.id != id) return;
        auto pending = std::move(*s->settle);
        s->settle.reset();
        pending.waiter.complete(std::unexpected(cancelled()));
      });
}

Task<Result<>> Core::finish(StreamPtr s) {
  return on_strand<Result<>>(
      [s](Core& c, Waiter<Result<>> w) {
        // Calling finish twice is no error; this comes before write_error, which would report the
        // requested end as a failure.
        if (s->fin_requested) return w.complete({});
        if (s->write)
          return w.complete(fail("ya hay una escritura en curso en este flujo", ErrorKind::Other));
        if (auto e = c.write_error(*s)) return w.complete(std::unexpected(std::move(*e)));
        s->fin_requested = true;
        // Queued even when no bytes are waiting, because the FIN may have to travel in a frame
        // without data.
        c.enqueue(s);
        c.schedule_flush();
        w.complete({});
      },
      NoCancel{});
}

void Core::reset_stream(StreamPtr s, std::uint64_t code) {
  asio::post(strand_, [self = shared_from_this(), s, code] {
    // The first code wins; a repeated reset does nothing.
    if (s->locally_reset) return;
    s->locally_reset = true;
    if (self->state_ != State::Closed && !s->closed)
      ngtcp2_conn_shutdown_stream(self->conn_, s->id, code);
    // Once locally_reset is set, both waits fail with the reset error. Unread data goes first,
    // since try_read would otherwise hand it out before the error.
    self->discard_rx(*s);
    self->wake_reader(*s);
    self->wake_writer(*s);
    self->schedule_flush();
  });
}

// The application dropped its handle: an unfinished stream is reset, a finished one stops
// the peer's sending, so neither leaks the peer's stream credit.
void Core::release_stream(StreamPtr s) {
  asio::post(strand_, [self = shared_from_this(), s] {
    // ngtcp2 needs no further word about such a stream; just the unread bytes still occupy the
    // connection's window.
    if (self->state_ == State::Closed || s->closed || s->locally_reset) {
      self->discard_rx(*s);
      return;
    }
    if (!s->fin_requested) {
      s->locally_reset = true;
      ngtcp2_conn_shutdown_stream(self->conn_, s->id, 0);
    } else if (!s->fin_received && !s->reset_received) {
      s->read_stopped = true;
      ngtcp2_conn_shutdown_stream_read(self->conn_, s->id, 0);
    }
    self->discard_rx(*s);
    self->schedule_flush();
  });
}

// --- closing ---

bool Core::all_acknowledged() const {
  // Streams that can no longer deliver anything are skipped, otherwise one reset stream would hold
  // up the close for the full kCloseWait. For the others the data has to be acknowledged and a
  // requested FIN handed over.
  for (const auto& [id, s] : streams_) {
    if (s->closed || s->locally_reset || s->stop_sending_received) continue;
    if (s->acked < s->written) return false;
    if (s->fin_requested && !s->fin_sent) return false;
  }
  return true;
}

Task<void> Core::close() {
  auto r = co_await on_strand<std::monostate>(
      [](Core& c, Waiter<std::monostate> w) {
        if (c.state_ == State::Closed) return w.complete({});
        // Parked before begin_close, which may reach enter_closed in the same call; that is where
        // the waiters of close() are completed. A second close() during the wait joins this list.
        c.close_waiters_.push_back(std::move(w));
        c.begin_close();
      },
      NoCancel{});
  (void)r;
}

void Core::begin_close() {
  // Runs once: later calls leave the wait and its deadline as they are.
  if (state_ == State::Closed || closing_) return;
  closing_ = true;
  // Before the handshake is done no stream data can be confirmed in a useful time, so the
  // connection ends at once. Otherwise on_acked or on_stream_close ends the wait early and the
  // timer limits it.
  if (state_ != State::Open || all_acknowledged()) return finish_close();
  close_timer_.expires_after(kCloseWait);
  close_timer_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
    if (!ec) self->finish_close();
  });
}

void Core::finish_close() {
  // Several paths may post this for the same connection (the last acknowledgement, the timer,
  // close_now); the first one does the work.
  if (state_ == State::Closed) return;
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_default(&ccerr);
  // An application close belongs to an established connection. Before that, the default set above
  // stays, a transport close without an error.
  if (state_ == State::Open)
    ngtcp2_connection_close_error_set_application_error(&ccerr, 0, nullptr, 0);
  send_close(ccerr);
  enter_closed(Error("la conexión QUIC se cerró", ErrorKind::Io));
}

void Core::abandon() {
  asio::post(strand_, [self = shared_from_this()] { self->begin_close(); });
}

void Core::close_now() {
  asio::post(strand_, [self = shared_from_this()] {
    // Overtakes a begin_close that is still waiting for acknowledgements; enter_closed cancels its
    // timer.
    self->closing_ = true;
    self->finish_close();
  });
}

void Core::send_close(const ngtcp2_connection_close_error& ccerr) {
  // In the draining period the peer has already closed, and QUIC forbids sending anything more.
  if (!conn_ || ngtcp2_conn_is_in_draining_period(conn_)) return;
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  // Writes into tx_buffer_, so a batch that flush has collected there must have left before this
  // is called.
  const auto n = ngtcp2_conn_write_connection_close(conn_, &ps.path, &pi, tx_buffer_.data(),
                                                    tx_buffer_.size(), &ccerr, now_ts());
  if (n > 0) {
    // Kept for repeating. An empty close_packet_ tells enter_closed that there is nothing to
    // repeat and no closing period is needed.
    close_packet_.assign(tx_buffer_.data(), tx_buffer_.data() + n);
    send_packet(tx_buffer_.data(), static_cast<std::size_t>(n));
  }
}

// The single way into Closed. State and error are set first because the calls below (retry_opens,
// wake_reader, wake_writer) pick their result from them; then timers and socket are released and
// the parked operations completed. A second call returns at once, so the first reason is the one
// reported.
void Core::enter_closed(Error error) {
  if (state_ == State::Closed) return;
  state_ = State::Closed;
  error_ = std::move(error);
  closed_flag_ = true;
  timer_.cancel();
  retry_timer_.cancel();
  close_timer_.cancel();
  // Closing the client's socket also ends its pending wait for readability, whose handler holds a
  // reference to this Core. The server's socket belongs to other connections too and stays open.
  if (socket_) {
    boost::system::error_code ignored;
    socket_->close(ignored);
  }
  if (auto server = server_.lock()) {
    // Without a close packet to repeat, the routes go at once. Otherwise they stay so that late
    // packets still find this Core; without them a repeated first packet could open a new
    // connection.
    if (close_packet_.empty() || !conn_) {
      server->remove_routes(route_keys_);
    } else {
      // Closing period: the peer may not have seen our CONNECTION_CLOSE yet; for three PTOs
      // its packets still reach us and get the close again.
      linger_timer_.expires_after(std::chrono::nanoseconds(3 * ngtcp2_conn_get_pto(conn_)));
      // The error code is ignored, so the routes are removed on cancellation too. They hold shared
      // pointers, and removing them is what lets the server let go of this Core.
      linger_timer_.async_wait([self = shared_from_this()](boost::system::error_code) {
        if (auto srv = self->server_.lock()) srv->remove_routes(self->route_keys_);
        self->close_packet_.clear();
      });
    }
  }
  if (handshake_waiter_) {
    handshake_waiter_->complete(std::unexpected(*error_));
    handshake_waiter_.reset();
  }
  for (auto& w : accept_waiters_) w.complete(std::unexpected(*error_));
  accept_waiters_.clear();
  accept_queue_.clear();
  // Fails the parked opens, since the state is already Closed.
  retry_opens();
  for (auto& w : close_waiters_) w.complete({});
  close_waiters_.clear();
  // Handles may still hold these streams. Their readers get what is left in rx and error_ after
  // that; writers get error_ at once.
  auto streams = std::move(streams_);
  streams_.clear();
  send_queue_.clear();
  for (auto& [id, s] : streams) {
    s->queued = false;
    wake_reader(*s);
    wake_writer(*s);
  }
}

Error Core::peer_close_error() {
  ngtcp2_connection_close_error ccerr;
  ngtcp2_conn_get_connection_close_error(conn_, &ccerr);
  std::string reason(reinterpret_cast<const char*>(ccerr.reason), ccerr.reasonlen);
  // TLS alerts travel as transport errors with the alert in the low byte. Code 0x128 matches the
  // range after masking and gives alert 0x28, that is 40.
  if (ccerr.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT &&
      (ccerr.error_code & ~0xffULL) == NGTCP2_CRYPTO_ERROR) {
    return Error(fill("el otro extremo rechazó el acuerdo TLS: alerta TLS {}",
                      tls::alert_text(static_cast<int>(ccerr.error_code & 0xff))),
                 ErrorKind::Tls);
  }
  std::string text = "el otro extremo cerró la conexión QUIC";
  if (ccerr.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT && ccerr.error_code != 0)
    text += fill(" (error de transporte {})", ccerr.error_code);
  else if (ccerr.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION &&
           ccerr.error_code != 0)
    text += fill(" (código {})", ccerr.error_code);
  if (!reason.empty()) text += fill(": {}", reason);
  return Error(text, ErrorKind::Io);
}

void Core::close_with_liberr(int liberr, Error error) {
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_default(&ccerr);
  ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, liberr, nullptr, 0);
  // Before enter_closed, which closes the client's socket and decides by close_packet_ whether a
  // closing period follows.
  send_close(ccerr);
  enter_closed(std::move(error));
}

// Turns a failed read into the end of the connection. The cases differ in what the peer is told:
// nothing when it closed itself or the connection is to be dropped, the TLS alert after a failed
// handshake, and otherwise the transport error that belongs to the ngtcp2 code.
void Core::handle_read_error(int rv) {
  switch (rv) {
    case NGTCP2_ERR_DRAINING:
      return enter_closed(peer_close_error());
    case NGTCP2_ERR_DROP_CONN:
    case NGTCP2_ERR_RETRY:
      return enter_closed(Error("conexión QUIC descartada", ErrorKind::Io));
    case NGTCP2_ERR_CRYPTO: {
      const int alert = ngtcp2_conn_get_tls_alert(conn_);
      // The client asks the TLS layer for a readable reason, such as a certificate it did not
      // accept; verify_ says whether certificates are checked. Without one, the alert's name is
      // used, or a general text if there is no alert.
      std::string reason = is_server_ ? std::string() : tls::failure_reason(session_.get(), alert,
                                                                           verify_);
      if (reason.empty()) reason = alert ? fill("alerta TLS {}", tls::alert_text(alert))
                                         : std::string("error criptográfico");
      ngtcp2_connection_close_error ccerr;
      ngtcp2_connection_close_error_default(&ccerr);
      ngtcp2_connection_close_error_set_transport_error_tls_alert(&ccerr,
                                                                   static_cast<std::uint8_t>(alert),
                                                                   nullptr, 0);
      send_close(ccerr);
      return enter_closed(Error(fill("fallo en el acuerdo TLS: {}", reason), ErrorKind::Tls));
    }
    default: {
      // A callback's own error says more than the code ngtcp2 returns for it.
      Error e = callback_error_ ? *callback_error_
                                : Error(fill("error QUIC: {}", ngtcp2_strerror(rv)), ErrorKind::Io);
      return close_with_liberr(rv, std::move(e));
    }
  }
}

ngtcp2_path Core::current_path() {
  return {{reinterpret_cast<sockaddr*>(&local_), local_len_},
          {reinterpret_cast<sockaddr*>(&remote_), remote_len_},
          nullptr};
}

// --- packets in ---

bool Core::feed(const std::uint8_t* data, std::size_t len, const sockaddr* from,
                socklen_t from_len) {
  // False means that the connection has ended, here or through the error below, and callers drop
  // the rest of what they have read.
  if (state_ == State::Closed) return false;
  // The sender's address is taken from the datagram and not from remote_, so that ngtcp2 can see
  // when a peer's address has changed.
  ngtcp2_path path{{reinterpret_cast<sockaddr*>(&local_), local_len_},
                   {const_cast<sockaddr*>(from), from_len},
                   nullptr};
  ngtcp2_pkt_info pi{};
  const int rv = ngtcp2_conn_read_pkt(conn_, &path, &pi, data, len, now_ts());
  if (rv == 0) return true;
  handle_read_error(rv);
  return false;
}

void Core::on_datagrams(std::vector<Datagram> batch) {
  if (state_ == State::Closed) {
    // A batch gets one repetition, however many datagrams it holds. close_packet_ is cleared when
    // the closing period ends.
    if (!close_packet_.empty() && close_resends_ < kMaxCloseResends) {
      ++close_resends_;
      send_packet(close_packet_.data(), close_packet_.size());
    }
    return;
  }
  for (auto& d : batch) {
    if (!feed(d.bytes.data(), d.bytes.size(), reinterpret_cast<const sockaddr*>(&d.from),
              d.from_len))
      return;
  }
  // One flush for the whole batch, so acknowledgements and window updates share packets instead of
  // following each datagram.
  flush();
}

// Does nothing on the server, where ServerImpl reads the shared socket. The wait covers one
// readiness event and is armed again after each burst.
void Core::start_client_reads() {
  if (state_ == State::Closed || !socket_) return;
  socket_->async_wait(udp::socket::wait_read,
                      asio::bind_executor(strand_, [self = shared_from_this()](
                                                       boost::system::error_code ec) {
                        if (!ec) self->on_client_readable();
                      }));
}

void Core::on_client_readable() {
  for (int i = 0; i < kReadBurst && state_ != State::Closed; ++i) {
    sockaddr_storage from{};
    socklen_t from_len = sizeof(from);
    const ssize_t n = ::recvfrom(fd_, rx_buffer_.data(), rx_buffer_.size(), MSG_DONTWAIT,
                                 reinterpret_cast<sockaddr*>(&from), &from_len);
    if (n < 0) {
      // On a connected UDP socket this error reports an earlier ICMP answer, not a fault of the
      // read. It does not end the connection; whether the peer is gone is left to the timeouts.
      // The attempt still counts towards the burst.
      if (errno == EINTR || errno == ECONNREFUSED) continue;
      break;
    }
    if (!feed(rx_buffer_.data(), static_cast<std::size_t>(n),
              reinterpret_cast<const sockaddr*>(&from), from_len))
      break;
  }
  flush();
  start_client_reads();
}

// --- packets out ---

void Core::schedule_flush() {
  // Posting puts the flush outside whatever is running now, which makes this usable from ngtcp2
  // callbacks, where flush itself must not be called.
  if (flush_posted_ || state_ == State::Closed) return;
  flush_posted_ = true;
  asio::post(strand_, [self = shared_from_this()] {
    self->flush_posted_ = false;
    self->flush();
  });
}

bool Core::send_packet(const std::uint8_t* data, std::size_t len, std::size_t segment) {
  // A length up to one segment goes as a plain packet and needs no segmentation from the kernel.
  const bool segmented = segment > 0 && segment < len;
  if (segmented && !segmentation_) {
    // With 3000 bytes and a segment of 1200 this sends 1200, 1200 and 600. If the second is
    // refused, bytes 1200 to 2999 are stored with the segment size, and the retry splits them in
    // the same way.
    for (std::size_t at = 0; at < len; at += segment) {
      const std::size_t part = std::min(segment, len - at);
      if (!send_packet(data + at, part)) {
        // The part that did not fit waits with everything behind it.
        blocked_packet_.assign(data + at, data + len);
        blocked_segment_ = segment;
        return false;
      }
    }
    return true;
  }
  iovec iov{const_cast<std::uint8_t*>(data), len};
  msghdr msg{};
  alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(in_pktinfo)) +
                                        CMSG_SPACE(sizeof(std::uint16_t))> control{};
  std::size_t control_len = 0;
  // Appends one control message. CMSG_SPACE includes the padding, so the next one starts aligned;
  // the array above has room for exactly the two kinds used below.
  auto add_control = [&](int level, int type, const void* value, std::size_t size) {
    auto* cm = reinterpret_cast<cmsghdr*>(control.data() + control_len);
    cm->cmsg_level = level;
    cm->cmsg_type = type;
    cm->cmsg_len = CMSG_LEN(size);
    std::memcpy(CMSG_DATA(cm), value, size);
    control_len += CMSG_SPACE(size);
  };
  // The client's socket is connected and needs no address; naming the peer is necessary on the
  // server's.
  if (!socket_) {  // the server's shared socket is not connected
    msg.msg_name = &remote_;
    msg.msg_namelen = remote_len_;
    if (source_) {
      in_pktinfo info{};
      // In a sent message this field chooses the source address. Without it the kernel could pick
      // another one on a host with several, and the client would not recognise the answer.
      info.ipi_spec_dst = *source_;
      add_control(IPPROTO_IP, IP_PKTINFO, &info, sizeof(info));
    }
  }
  if (segmented) {
    const auto size = static_cast<std::uint16_t>(segment);
    add_control(SOL_UDP, UDP_SEGMENT, &size, sizeof(size));
  }
  if (control_len > 0) {
    msg.msg_control = control.data();
    msg.msg_controllen = control_len;
  }
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  for (;;) {
    if (::sendmsg(fd_, &msg, MSG_DONTWAIT) >= 0) return true;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) {
      // The data lies in a buffer that will be written again, so it is copied. The retry continues
      // with flush, which did nothing in the meantime.
      blocked_packet_.assign(data, data + len);
      blocked_segment_ = segment;
      retry_timer_.expires_after(kSendRetry);
      retry_timer_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
        if (ec || self->state_ == State::Closed) return;
        // Moved out before sending: send_packet fills blocked_packet_ again if the socket is still
        // full, and must not read from the vector it is assigning. It also has to be empty for the
        // flush that follows.
        auto packet = std::move(self->blocked_packet_);
        self->blocked_packet_.clear();
        if (self->send_packet(packet.data(), packet.size(), self->blocked_segment_))
          self->flush();
      });
      return false;
    }
    if (segmented) {
      // This kernel or interface cannot segment: packets go one by one from now on.
      segmentation_ = false;
      // With segmentation_ now off, this second call takes the packet-by-packet branch above, so
      // it cannot come back here.
      return send_packet(data, len, segment);
    }
    return true;  // other failures count as loss; QUIC retransmits
  }
}

void Core::free_acked(StreamState& s) {
  // Chunks go when they are full and acknowledged to their end. With tx_base 0 and acked 150,000,
  // the first two full chunks go and tx_base becomes 131,072; the third stays because it ends at
  // 196,608. A last chunk that is not full stays, since pump_write still appends to it.
  while (!s.tx.empty() && s.tx.front().size() == kChunk && s.acked >= s.tx_base + kChunk) {
    s.tx.pop_front();
    s.tx_base += kChunk;
  }
}

void Core::flush() {
  // Packets that the socket refused go first; the retry timer calls flush again after them.
  if (state_ == State::Closed || !blocked_packet_.empty()) return;
  const ngtcp2_tstamp ts = now_ts();
  // Serves as the size limit of a packet and as the segment size of a batch, so the kernel cuts
  // the batch exactly where the packets end.
  const std::size_t max_udp = ngtcp2_conn_get_max_tx_udp_payload_size(conn_);
  // The congestion controller's burst size in packets, from 1 to 64. A quantum of 14,520 bytes
  // with packets of 1452 gives 10.
  const std::size_t max_packets = std::clamp<std::size_t>(
      ngtcp2_conn_get_send_quantum(conn_) / std::max<std::size_t>(max_udp, 1), 1,
      kMaxPacketsPerFlush);
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  // Needed because one packet may carry data of several streams: without it the loop would offer
  // the same stream again and not get on to finish the packet.
  std::vector<std::int64_t> offered;  // streams already tried for the packet being built
  std::size_t packets = 0;
  // Finished packets lie one after another in tx_buffer_ until their batch is sent; all but the
  // last are full-sized.
  std::size_t batched = 0, batch_count = 0;
  auto send_batch = [&] {
    const bool sent = batched == 0 || send_packet(tx_buffer_.data(), batched, max_udp);
    // Reset even when sending failed, as the bytes are then held in blocked_packet_; the
    // send_batch after the loop finds nothing to do.
    batched = batch_count = 0;
    return sent;
  };

  for (;;) {
    // Next stream with something to send, round robin.
    const bool conn_credit = ngtcp2_conn_get_max_data_left(conn_) > 0;
    StreamPtr s;
    for (std::size_t i = 0; i < send_queue_.size();) {
      auto& cand = send_queue_[i];
      const bool has_data = cand->written > cand->sent;
      const bool fin_pending = cand->fin_requested && !cand->fin_sent;
      // Streams with nothing left to send leave the queue here. They come back through enqueue
      // when something is written or the end is requested.
      if (cand->closed || cand->locally_reset || cand->stop_sending_received ||
          (!has_data && !fin_pending)) {
        cand->queued = false;
        send_queue_.erase(send_queue_.begin() + static_cast<std::ptrdiff_t>(i));
        continue;
      }
      // Stays queued but is passed over for now: it waits for credit or was already tried for this
      // packet.
      if (cand->blocked || (has_data && !conn_credit) ||
          std::find(offered.begin(), offered.end(), cand->id) != offered.end()) {
        ++i;
        continue;
      }
      s = cand;
      break;
    }

    std::array<ngtcp2_vec, 8> vec{};
    std::size_t nvec = 0, total = 0;
    std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_NONE;
    // Stays -1 if no stream qualifies. The call below then writes what else is due, such as
    // acknowledgements, and completes a packet that earlier rounds have begun.
    std::int64_t stream_id = -1;
    if (s) {
      stream_id = s->id;
      // Asks ngtcp2 to keep the packet open if room is left, so that data of further streams can
      // be added. That case comes back as NGTCP2_ERR_WRITE_MORE.
      flags |= NGTCP2_WRITE_STREAM_FLAG_MORE;
      // With sent 200,000 and tx_base 131,072 the distance is 68,928, which leads to chunk 1 at
      // position 3392. `in` returns to 0 for the chunks that follow.
      const std::uint64_t from = s->sent - s->tx_base;
      std::size_t index = static_cast<std::size_t>(from / kChunk);
      std::size_t in = static_cast<std::size_t>(from % kChunk);
      for (; index < s->tx.size() && nvec < vec.size(); ++index, in = 0) {
        auto& chunk = s->tx[index];
        if (in >= chunk.size()) continue;
        vec[nvec++] = {chunk.data() + in, chunk.size() - in};
        total += chunk.size() - in;
      }
      // At most eight chunks are offered at a time, so the FIN goes along only if they reach the
      // end of what was written.
      if (s->fin_requested && s->sent + total == s->written) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
    }

    ngtcp2_ssize datalen = -1;
    // After NGTCP2_ERR_WRITE_MORE `batched` is unchanged, so the next call continues in the same
    // place, as ngtcp2 requires for an open packet.
    std::uint8_t* out = tx_buffer_.data() + batched;
    const auto n = ngtcp2_conn_writev_stream(conn_, &ps.path, &pi, out, max_udp, &datalen, flags,
                                             stream_id, nvec ? vec.data() : nullptr, nvec, ts);
    // datalen tells how much stream data went into the packet and is -1 if none did. It is valid
    // along with NGTCP2_ERR_WRITE_MORE too, so it is counted before n is examined. A FIN without
    // data gives 0.
    if (s && datalen >= 0) {
      s->sent += static_cast<std::uint64_t>(datalen);
      // The FIN has gone only if all offered bytes were taken; a partial take leaves it for a
      // later packet.
      if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && static_cast<std::size_t>(datalen) == total)
        s->fin_sent = true;
      // Round robin: this stream goes behind the others.
      auto it = std::find(send_queue_.begin(), send_queue_.end(), s);
      if (it != send_queue_.end()) {
        send_queue_.erase(it);
        send_queue_.push_back(s);
      }
    }
    if (n < 0) {
      if (n == NGTCP2_ERR_WRITE_MORE) {
        if (s) offered.push_back(s->id);
        continue;
      }
      if (s && n == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
        // The same code is returned when the connection's window is full. Only a stream without
        // credit of its own is marked, because on_extend_stream_data is what clears the mark.
        if (ngtcp2_conn_get_max_stream_data_left(conn_, s->id) == 0) s->blocked = true;
        offered.push_back(s->id);
        continue;
      }
      if (s && n == NGTCP2_ERR_STREAM_SHUT_WR) {
        s->closed = true;
        offered.push_back(s->id);
        continue;
      }
      // Finished packets lie in tx_buffer_, which send_close is about to overwrite.
      send_batch();
      return close_with_liberr(static_cast<int>(n),
                               Error(fill("error QUIC: {}", ngtcp2_strerror(static_cast<int>(n))),
                                     ErrorKind::Io));
    }
    if (n == 0) break;  // nothing more may go out now (congestion window, pacing)
    offered.clear();
    const auto size = static_cast<std::size_t>(n);
    batched += size;
    ++batch_count;
    // A short packet ends its batch; so does a full buffer or the kernel's segment limit.
    if (!segmentation_ || size < max_udp || batched + max_udp > tx_buffer_.size() ||
        batch_count >= kMaxSegments) {
      // The socket is full; the batch waits in blocked_packet_ and further packets would have
      // nowhere to go.
      if (!send_batch()) break;
    }
    if (++packets >= max_packets) {
      schedule_flush();  // let reads and timers in between bursts
      break;
    }
  }
  send_batch();
  // Tells ngtcp2 when this burst left, so that it can space the next one. The timer comes after it
  // because the expiry includes that pacing time.
  ngtcp2_conn_update_pkt_tx_time(conn_, ts);
  arm_timer();
}

void Core::arm_timer() {
  if (state_ == State::Closed) return;
  const ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(conn_);
  // A later expiry leaves the running timer alone. If it is set for 50 ms and the new expiry is
  // 80, it fires at 50, finds little to do, and the flush after it arms it for 80. An expiry of 30
  // replaces it. This saves setting the timer anew after each packet.
  if (expiry == UINT64_MAX || expiry >= timer_deadline_) return;
  timer_deadline_ = expiry;
  timer_.expires_at(to_time_point(expiry));
  timer_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
    if (ec) return;  // re-armed for an earlier deadline, or closed
    // Cleared before on_timer, whose flush would otherwise take the expired deadline for an armed
    // timer and not set a new one.
    self->timer_deadline_ = UINT64_MAX;
    self->on_timer();
  });
}

void Core::on_timer() {
  if (state_ == State::Closed) return;
  const int rv = ngtcp2_conn_handle_expiry(conn_, now_ts());
  // In both timeout cases the connection ends without a close packet: the peer has been silent for
  // the whole period.
  if (rv == NGTCP2_ERR_IDLE_CLOSE)
    return enter_closed(
        Error(fill("tiempo de inactividad agotado: el otro extremo no respondió en {} ms",
                   idle_timeout_.count()),
              ErrorKind::Timeout));
  if (rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT)
    return enter_closed(
        Error(fill("tiempo agotado: sin respuesta al acuerdo QUIC en {} ms", idle_timeout_.count()),
              ErrorKind::Timeout));
  if (rv != 0)
    return close_with_liberr(rv, Error(fill("error QUIC: {}", ngtcp2_strerror(rv)), ErrorKind::Io));
  // Handling an expiry just marks what is due, such as a repetition of lost data; the packets
  // themselves are written here.
  flush();
}

// --- callbacks ---

int Core::on_stream_data(std::int64_t id, const std::uint8_t* data, std::size_t len, bool fin) {
  auto s = find(id);
  if (!s || s->locally_reset || s->read_stopped) {
    // Data for a stream nobody reads still uses up the connection's window, so it is credited at
    // once. Otherwise each abandoned stream would narrow the window for the others.
    if (len > 0) ngtcp2_conn_extend_max_offset(conn_, len);  // nobody will read these
    return 0;
  }
  if (len > 0) {
    s->rx.emplace_back(data, data + len);
    s->rx_buffered += len;
  }
  // Set before the reader is woken, so a FIN that comes without data ends a waiting read with 0.
  if (fin) s->fin_received = true;
  wake_reader(*s);
  return 0;
}

int Core::on_acked(std::int64_t id, std::uint64_t offset, std::uint64_t len) {
  auto s = find(id);
  if (!s) return 0;
  // acked counts from the start of the stream and does not go back. Raising it may free chunks,
  // make room for a parked write and end a parked settle, hence the two calls below.
  s->acked = std::max(s->acked, offset + len);
  free_acked(*s);
  wake_writer(*s);
  if (closing_ && all_acknowledged()) {
    // Posted because finish_close writes a packet, which is not allowed inside a callback.
    asio::post(strand_, [self = shared_from_this()] { self->finish_close(); });
  }
  return 0;
}

int Core::on_stream_open(std::int64_t id) {
  if (!ngtcp2_is_bidi_stream(id)) return 0;
  auto s = std::make_shared<StreamState>();
  s->id = id;
  // Entered in the map before it is handed out, since data for it may follow within the same
  // packet.
  streams_[id] = s;
  if (!accept_waiters_.empty()) {
    auto w = std::move(accept_waiters_.front());
    accept_waiters_.pop_front();
    w.complete(std::move(s));
  } else {
    accept_queue_.push_back(std::move(s));
  }
  return 0;
}

int Core::on_stream_close(std::int64_t id, std::uint32_t, std::uint64_t) {
  // Peers get one more stream for each of theirs that ends.
  if (!ngtcp2_conn_is_local_stream(conn_, id)) ngtcp2_conn_extend_max_streams_bidi(conn_, 1);
  auto s = find(id);
  if (!s) return 0;
  // The map lets go of the stream, but `s` and the handle keep its state, so buffered data can
  // still be read to the end.
  streams_.erase(id);
  s->closed = true;
  s->tx.clear();
  wake_reader(*s);
  wake_writer(*s);
  if (closing_ && all_acknowledged())
    asio::post(strand_, [self = shared_from_this()] { self->finish_close(); });
  return 0;
}

int Core::on_stream_reset(std::int64_t id, std::uint64_t code) {
  auto s = find(id);
  if (!s) return 0;
  s->reset_received = code;
  // Discarding comes before waking, so that the reader sees the reset and not the remaining data.
  // The sending side is separate in QUIC and goes on.
  discard_rx(*s);
  wake_reader(*s);
  return 0;
}

int Core::on_stop_sending(std::int64_t id, std::uint64_t code) {
  auto s = find(id);
  if (!s) return 0;
  s->stop_sending_received = code;
  // Fails a parked write or settle with the peer's code. flush takes the stream out of its queue
  // on the next round.
  wake_writer(*s);
  return 0;
}

int Core::on_extend_local_streams() {
  if (!open_waiters_.empty())
    asio::post(strand_, [self = shared_from_this()] { self->retry_opens(); });
  return 0;
}

int Core::on_extend_stream_data(std::int64_t id) {
  // Only a stream marked as blocked needs a flush; for the others the new credit matters when they
  // next send.
  if (auto s = find(id); s && s->blocked) {
    s->blocked = false;
    schedule_flush();
  }
  return 0;
}

int Core::on_handshake_completed() {
  if (!tls::alpn_agreed(session_.get())) {
    callback_error_ = Error(fill("el otro extremo no acordó el protocolo {} (ALPN)", kAlpn),
                            ErrorKind::Tls);
    // Makes ngtcp2_conn_read_pkt fail; handle_read_error then finds callback_error_, tells the
    // peer and closes.
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  state_ = State::Open;
  if (handshake_waiter_) {
    handshake_waiter_->complete({});
    handshake_waiter_.reset();
  }
  // Only now does the server offer the connection to accept(), so an application does not see
  // half-finished handshakes. On the client server_ is empty.
  if (auto server = server_.lock()) server->on_ready(shared_from_this());
  return 0;
}

int Core::on_new_cid(ngtcp2_cid* cid, std::uint8_t* token, std::size_t len) {
  gnutls_rnd(GNUTLS_RND_RANDOM, cid->data, len);
  // On the server `len` follows the length of its first ID, so new IDs fit the fixed size that
  // route() expects.
  cid->datalen = len;
  gnutls_rnd(GNUTLS_RND_RANDOM, token, NGTCP2_STATELESS_RESET_TOKENLEN);
  if (auto server = server_.lock()) {
    auto key = cid_key(cid->data, cid->datalen);
    // Stored here as well as in the server's map, so that enter_closed can remove each route of
    // this connection.
    route_keys_.push_back(key);
    server->add_route(key, shared_from_this());
  }
  return 0;
}

// ngtcp2 reports an ID that is no longer in use. Its route goes at once instead of waiting for the
// end of the connection.
int Core::on_remove_cid(const ngtcp2_cid* cid) {
  auto key = cid_key(cid->data, cid->datalen);
  std::erase(route_keys_, key);
  if (auto server = server_.lock()) server->remove_route(key);
  return 0;
}

// --- ServerImpl ---

Result<> ServerImpl::start(std::shared_ptr<gnutls_certificate_credentials_st> credentials,
                           const udp::endpoint& listen) {
  credentials_ = std::move(credentials);
  boost::system::error_code ec;
  socket_->open(listen.protocol(), ec);
  if (!ec) socket_->bind(listen, ec);
  if (ec)
    return fail(fill("no se pudo escuchar en {}: {}", address_text(listen), ec.message()),
                ErrorKind::Io);
  // Failures from here on are not reported: buffer sizes are a matter of speed, and the reads ask
  // for MSG_DONTWAIT themselves.
  socket_->non_blocking(true, ec);
  if (listen.address().is_v4() && listen.address().is_unspecified()) {
    // Learn each datagram's destination so replies leave from the address the client used.
    const int on = 1;
    ::setsockopt(socket_->native_handle(), IPPROTO_IP, IP_PKTINFO, &on, sizeof(on));
  }
  socket_->set_option(asio::socket_base::receive_buffer_size(kSocketBuffer), ec);
  socket_->set_option(asio::socket_base::send_buffer_size(kSocketBuffer), ec);
  // Read back from the socket because port 0 in the configuration lets the system choose one.
  local_ = socket_->local_endpoint(ec);
  asio::post(strand_, [self = shared_from_this()] { self->arm(); });
  return {};
}

void ServerImpl::arm() {
  if (closed_) return;
  socket_->async_wait(udp::socket::wait_read,
                     asio::bind_executor(strand_, [self = shared_from_this()](
                                                      boost::system::error_code ec) {
                       if (!ec) self->on_readable();
                     }));
}

std::shared_ptr<Core> ServerImpl::route(const Datagram& d) {
  if (d.bytes.empty()) return nullptr;  // ngtcp2 asserts on an empty datagram
  ngtcp2_version_cid vc{};
  // The last argument gives the ID length for short-header packets, which do not state it
  // themselves.
  if (ngtcp2_pkt_decode_version_cid(&vc, d.bytes.data(), d.bytes.size(), kServerCidLen) != 0)
    return nullptr;  // garbage, or a version we do not speak
  {
    std::lock_guard lock(routes_mutex_);
    // Known connections are found before anything is created. A closed one in its closing period
    // is still found here and answers with its close packet.
    if (auto it = routes_.find(cid_key(vc.dcid, vc.dcidlen)); it != routes_.end())
      return it->second;
  }
  ngtcp2_pkt_hd hd{};
  // Only a packet that can begin a connection passes. Stray packets of forgotten connections end
  // here without costing any state.
  if (ngtcp2_accept(&hd, d.bytes.data(), d.bytes.size()) != 0) return nullptr;
  auto core = std::make_shared<Core>(executor_, true, config_.idle_timeout);
  std::vector<std::string> keys;
  if (!core->init_server(hd, socket_, local_, d, weak_from_this(), credentials_,
                         config_.keep_alive, keys))
    return nullptr;
  // The lock was released while the connection was set up, so the closed flag is looked at once
  // more before the routes are entered. The first datagram goes to the new connection the same way
  // as later ones, through on_readable.
  std::lock_guard lock(routes_mutex_);
  if (closed_routes_) return nullptr;
  for (const auto& k : keys) routes_[k] = core;
  return core;
}

void ServerImpl::on_readable() {
  // Groups the datagrams of a burst by connection, so each connection gets one post and one flush.
  // The order within a connection is kept. A plain search is enough, as a burst holds at most 64
  // datagrams.
  std::vector<std::pair<std::shared_ptr<Core>, std::vector<Datagram>>> batches;
  // closed_ is tested before the socket is used: a wait that had completed before close() still
  // ends up here, when socket_ is already null.
  for (int i = 0; i < kReadBurst && !closed_; ++i) {
    Datagram d;
    iovec iov{buffer_.data(), buffer_.size()};
    alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(in_pktinfo))> control{};
    msghdr msg{};
    msg.msg_name = &d.from;
    msg.msg_namelen = sizeof(d.from);
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control.data();
    msg.msg_controllen = control.size();
    const ssize_t n = ::recvmsg(socket_->native_handle(), &msg, MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR || errno == ECONNREFUSED) continue;
      break;
    }
    d.from_len = msg.msg_namelen;
    for (cmsghdr* cm = CMSG_FIRSTHDR(&msg); cm; cm = CMSG_NXTHDR(&msg, cm)) {
      if (cm->cmsg_level == IPPROTO_IP && cm->cmsg_type == IP_PKTINFO) {
        in_pktinfo info{};
        std::memcpy(&info, CMSG_DATA(cm), sizeof(info));
        // The address in the IP header, which init_server uses as the source of its answers. It
        // stays unset unless start() asked for this information.
        d.to = info.ipi_addr;
      }
    }
    d.bytes.assign(buffer_.begin(), buffer_.begin() + n);
    auto core = route(d);
    if (!core) continue;
    auto it = std::find_if(batches.begin(), batches.end(),
                           [&](const auto& b) { return b.first == core; });
    if (it == batches.end()) {
      batches.emplace_back(core, std::vector<Datagram>{});
      it = std::prev(batches.end());
    }
    it->second.push_back(std::move(d));
  }
  for (auto& [core, batch] : batches) {
    asio::post(core->strand(), [core, b = std::move(batch)]() mutable {
      core->on_datagrams(std::move(b));
    });
  }
  arm();
}

void ServerImpl::on_ready(std::shared_ptr<Core> core) {
  // Called from a connection's strand inside an ngtcp2 callback, so the server's queues are
  // reached by a post. If the server closed meanwhile, the connection ends instead of waiting for
  // an accept() that will not come.
  asio::post(strand_, [self = shared_from_this(), core = std::move(core)]() mutable {
    if (self->closed_) return core->close_now();
    if (!self->accept_waiters_.empty()) {
      auto w = std::move(self->accept_waiters_.front());
      self->accept_waiters_.pop_front();
      return w.complete(std::move(core));
    }
    self->ready_.push_back(std::move(core));
  });
}

Task<Result<std::shared_ptr<Core>>> ServerImpl::accept() {
  using R = Result<std::shared_ptr<Core>>;
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(R)>(
      [self = shared_from_this()](auto handler) {
        // The same pattern as Core::on_strand, written out for the server's strand: a numbered
        // waiter, a cancellation that searches for the number, and the work posted to the strand.
        const std::uint64_t id = self->next_waiter_id_.fetch_add(1);
        asio::any_io_executor executor = asio::get_associated_executor(handler);
        Waiter<R> waiter{std::move(executor), std::move(handler), id};
        auto slot = asio::get_associated_cancellation_slot(waiter.handler);
        if (slot.is_connected()) {
          slot.assign([self, id](asio::cancellation_type) {
            asio::post(self->strand_, [self, id] {
              auto& ws = self->accept_waiters_;
              for (auto it = ws.begin(); it != ws.end(); ++it) {
                if (it->id != id) continue;
                auto w = std::move(*it);
                ws.erase(it);
                return w.complete(std::unexpected(cancelled()));
              }
            });
          });
        }
        asio::post(self->strand_, [self, w = std::move(waiter)]() mutable {
          while (!self->ready_.empty()) {
            auto core = std::move(self->ready_.front());
            self->ready_.pop_front();
            // A connection may have ended while it waited in ready_; such ones are dropped and the
            // next is tried.
            if (!core->is_closed()) return w.complete(std::move(core));
          }
          if (self->closed_) return w.complete(fail("el servidor QUIC está cerrado", ErrorKind::Io));
          self->accept_waiters_.push_back(std::move(w));
        });
      },
      asio::use_awaitable);
}

void ServerImpl::close() {
  asio::post(strand_, [self = shared_from_this()] {
    if (self->closed_) return;
    self->closed_ = true;
    boost::system::error_code ignored;
    // Ends the pending wait, whose handler holds a reference to this object. Connections keep
    // shares of the socket, so their close packets can still go out after the reset.
    self->socket_->cancel(ignored);
    self->socket_.reset();
    for (auto& w : self->accept_waiters_)
      w.complete(fail("el servidor QUIC está cerrado", ErrorKind::Io));
    self->accept_waiters_.clear();
    for (auto& core : self->ready_) core->close_now();
    self->ready_.clear();
    std::unordered_map<std::string, std::shared_ptr<Core>> routes;
    {
      std::lock_guard lock(self->routes_mutex_);
      self->closed_routes_ = true;
      // Swapped out under the lock and closed outside it. Connections still in their handshake are
      // in this map but not in ready_. One that has several IDs is closed several times, which has
      // no further effect.
      routes.swap(self->routes_);
    }
    for (auto& [key, core] : routes) core->close_now();
  });
}

// --- public handles ---

class ConnectionHandle;

class StreamHandle final : public ByteStream {
 public:
  StreamHandle(std::shared_ptr<ConnectionHandle> connection, std::shared_ptr<Core> core,
               StreamPtr state)
      : connection_(std::move(connection)), core_(std::move(core)), state_(std::move(state)) {}
  // The state outlives the handle on the strand, where release_stream decides how the stream ends.
  // The connection handle is released after this post, so the stream is dealt with before a close
  // that its release may trigger.
  ~StreamHandle() override { core_->release_stream(state_); }

  Task<Result<std::size_t>> read_some(std::span<std::uint8_t> buffer) override {
    return core_->read_some(state_, buffer);
  }
  Task<Result<>> write_all(std::span<const std::uint8_t> data) override {
    return core_->write_all(state_, data);
  }
  Task<Result<SendProgress>> wait_unacknowledged(std::uint64_t at_most) override {
    return core_->wait_unacknowledged(state_, at_most);
  }
  Task<Result<>> finish() override { return core_->finish(state_); }
  void reset(std::uint64_t code) override { core_->reset_stream(state_, code); }

 private:
  std::shared_ptr<ConnectionHandle> connection_;  // the connection lives as long as its streams
  std::shared_ptr<Core> core_;
  StreamPtr state_;
};

class ConnectionHandle final : public Connection,
                               public std::enable_shared_from_this<ConnectionHandle> {
 public:
  explicit ConnectionHandle(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  // Runs when the application and its streams have let go. It posts an orderly close, so written
  // data still gets its time to be acknowledged, but nobody is told the result.
  ~ConnectionHandle() override { core_->abandon(); }

  Task<Result<ByteStreamPtr>> open_stream() override {
    // Keeps this handle alive across the co_await. Without it, dropping the last outside pointer
    // meanwhile would start closing the connection.
    auto self = shared_from_this();
    auto s = co_await core_->open_stream();
    if (!s) co_return std::unexpected(s.error());
    co_return std::make_shared<StreamHandle>(self, core_, std::move(*s));
  }
  Task<Result<ByteStreamPtr>> accept_stream() override {
    auto self = shared_from_this();
    auto s = co_await core_->accept_stream();
    if (!s) co_return std::unexpected(s.error());
    co_return std::make_shared<StreamHandle>(self, core_, std::move(*s));
  }
  std::string remote_address() const override { return core_->remote_text(); }
  Task<void> close() override { return core_->close(); }
  void close_now() override { core_->close_now(); }
  bool is_closed() const override { return core_->is_closed(); }

 private:
  std::shared_ptr<Core> core_;
};

class ServerHandle final : public Server {
 public:
  explicit ServerHandle(std::shared_ptr<ServerImpl> impl) : impl_(std::move(impl)) {}
  // Also ends connections that were already accepted, because close() goes through the whole
  // routing table.
  ~ServerHandle() override { impl_->close(); }

  Task<Result<std::shared_ptr<Connection>>> accept() override {
    auto core = co_await impl_->accept();
    if (!core) co_return std::unexpected(core.error());
    co_return std::make_shared<ConnectionHandle>(std::move(*core));
  }
  udp::endpoint local_endpoint() const override { return impl_->local_endpoint(); }
  void close() override { impl_->close(); }

 private:
  std::shared_ptr<ServerImpl> impl_;
};

Result<udp::endpoint> parse_listen(const std::string& listen) {
  // The last colon separates the port, so "[::1]:4433" splits into "[::1]" and "4433", and the
  // brackets are removed below.
  const auto colon = listen.rfind(':');
  if (colon == std::string::npos)
    return fail(fill("dirección de escucha sin puerto: {}", listen), ErrorKind::Other);
  std::string host = listen.substr(0, colon);
  const std::string port_text = listen.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  // ":4433" and "*:4433" both mean every IPv4 address.
  if (host.empty() || host == "*") host = "0.0.0.0";
  if (host == "localhost") host = "127.0.0.1";
  unsigned long port = 0;
  try {
    std::size_t used = 0;
    port = std::stoul(port_text, &used);
    // stoul stops at the first character that is not a digit: for "44x" it has used 2 of 3
    // characters, and the port is refused. The exception thrown here and those of stoul end in the
    // same handler.
    if (used != port_text.size() || port > 65535) throw std::out_of_range("port");
  } catch (const std::exception&) {
    return fail(fill("puerto de escucha no válido: {}", listen), ErrorKind::Other);
  }
  boost::system::error_code ec;
  const auto address = asio::ip::make_address(host, ec);
  if (ec) return fail(fill("dirección de escucha no válida: {}", listen), ErrorKind::Other);
  return udp::endpoint(address, static_cast<unsigned short>(port));
}

}  // namespace

namespace {

struct ConnectArgs {
  udp::endpoint server;
  ClientConfig config;
  std::string alpn;
};

// The arguments travel in one shared block passed as an lvalue: g++ 12 mishandles class-type
// coroutine parameters initialised from rvalues.
Task<Result<std::shared_ptr<Connection>>> connect_with(std::shared_ptr<const ConnectArgs> args) {
  const udp::endpoint& server = args->server;
  const ClientConfig& config = args->config;
  const std::string& alpn = args->alpn;
  // The caller's executor; the Core makes its own strand on it.
  auto executor = co_await asio::this_coro::executor;
  if (!server.address().is_v4())
    co_return fail(fill("{} no es una dirección IPv4 y el socket local es IPv4",
                        address_text(server)),
                   ErrorKind::Io);
  auto credentials = tls::client_credentials(config.insecure);
  if (!credentials) co_return std::unexpected(credentials.error());

  auto core = std::make_shared<Core>(executor, false, config.idle_timeout);
  // Bound to the connection's strand, and owned by the Core from init_client on.
  auto socket = std::make_unique<udp::socket>(core->strand());
  boost::system::error_code ec;
  socket->open(udp::v4(), ec);
  if (!ec) socket->bind(udp::endpoint(asio::ip::address_v4::any(), 0), ec);
  if (ec) co_return fail(fill("abriendo socket UDP local: {}", ec.message()), ErrorKind::Io);
  socket->non_blocking(true, ec);
  socket->set_option(asio::socket_base::receive_buffer_size(kSocketBuffer), ec);
  socket->set_option(asio::socket_base::send_buffer_size(kSocketBuffer), ec);
  // Unsuccessful options above are no reason to give up, and their error must not be taken for one
  // of connect().
  ec.clear();
  // Sends nothing. It fixes the peer, so that the kernel filters out datagrams from others, and
  // settles the local address that init_client reads.
  socket->connect(server, ec);
  if (ec)
    co_return fail(fill("no se puede usar la dirección {}: {}", address_text(server), ec.message()),
                   ErrorKind::Io);
  if (auto r = core->init_client(std::move(socket), config, std::move(*credentials), alpn); !r)
    co_return std::unexpected(r.error());
  // A connection that failed here is already closed, so dropping the Core is enough.
  if (auto r = co_await core->handshake(); !r) co_return std::unexpected(r.error());
  co_return std::make_shared<ConnectionHandle>(std::move(core));
}

}  // namespace

namespace detail {

Task<Result<std::shared_ptr<Connection>>> connect_offering(const udp::endpoint& server,
                                                           const ClientConfig& config,
                                                           const std::string& alpn) {
  // Copied while the call itself runs. The task starts only when it is awaited, and by then the
  // references given here may no longer be valid.
  auto args = std::make_shared<const ConnectArgs>(ConnectArgs{server, config, alpn});
  return connect_with(args);
}

}  // namespace detail

Task<Result<std::shared_ptr<Connection>>> connect(const udp::endpoint& server,
                                                  const ClientConfig& config) {
  return detail::connect_offering(server, config, kAlpn);
}

Result<std::shared_ptr<Server>> Server::create(asio::any_io_executor executor,
                                               ServerConfig config) {
  // Address and credentials are checked before the socket is opened, and both are taken from
  // config before it is moved into the server.
  auto listen = parse_listen(config.listen);
  if (!listen) return std::unexpected(listen.error());
  auto credentials = tls::server_credentials(config.cert_pem, config.key_pem);
  if (!credentials) return std::unexpected(credentials.error());
  // Has to be owned by a shared_ptr before start(), which calls shared_from_this.
  auto impl = std::make_shared<ServerImpl>(executor, std::move(config));
  if (auto r = impl->start(std::move(*credentials), *listen); !r)
    return std::unexpected(r.error());
  return std::make_shared<ServerHandle>(std::move(impl));
}

}  // namespace kalondra::quic
