// The connection core: set-up of both sides, the handshake, closing, and the ngtcp2 callbacks
// that concern the whole connection.

#include "quic/core.h"

#include <boost/asio/post.hpp>
#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <algorithm>
#include <cstdlib>
#include <utility>

#include "base/fill.h"
#include "quic/page_arena.h"

namespace kalondra::quic {

namespace asio = boost::asio;
using udp = asio::ip::udp;

namespace {
void cb_rand(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) {
  gnutls_rnd(GNUTLS_RND_RANDOM, dest, len);
}
}  // namespace

ngtcp2_callbacks crypto_callbacks(bool server) {
  ngtcp2_callbacks cb{};
  if (server) {
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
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
  return cb;
}

namespace {

// A fresh connection ID of `len` random bytes.
ngtcp2_cid random_cid(std::size_t len) {
  ngtcp2_cid cid{};
  cid.datalen = len;
  gnutls_rnd(GNUTLS_RND_RANDOM, cid.data, len);
  return cid;
}

// --- ngtcp2 callback trampolines ---

Core* core_of(void* user_data) { return static_cast<Core*>(user_data); }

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
int cb_handshake_completed(ngtcp2_conn*, void* ud) { return core_of(ud)->on_handshake_completed(); }
int cb_new_cid(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t len, void* ud) {
  return core_of(ud)->on_new_cid(cid, token, len);
}
int cb_remove_cid(ngtcp2_conn*, const ngtcp2_cid* cid, void* ud) {
  return core_of(ud)->on_remove_cid(cid);
}
int cb_stateless_reset(ngtcp2_conn*, const ngtcp2_pkt_stateless_reset*, void* ud) {
  return core_of(ud)->on_stateless_reset();
}
int cb_recv_crypto_data(ngtcp2_conn* conn, ngtcp2_crypto_level level, std::uint64_t offset,
                        const std::uint8_t* data, std::size_t len, void* ud) {
  if (!ngtcp2_conn_get_tls_native_handle(conn)) return core_of(ud)->on_late_crypto_data();
  return ngtcp2_crypto_recv_crypto_data_cb(conn, level, offset, data, len, ud);
}
ngtcp2_callbacks make_callbacks(bool server) {
  ngtcp2_callbacks cb = crypto_callbacks(server);
  if (server) {
    cb.remove_connection_id = cb_remove_cid;
    cb.recv_crypto_data = cb_recv_crypto_data;
  }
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
  cb.recv_stateless_reset = cb_stateless_reset;
  return cb;
}

// The congestion controller: BBRv2. Measured with the end-to-end benchmark on emulated links
// (bench/e2e/links.sh), the loss-based ones (Reno, CUBIC) cannot keep a 5 Mbit/s link with 1 %
// random loss busy (under a frame per second, stalls of about 3 s), BBR keeps the rate but not
// the latency, and BBRv2 keeps both; on clean links it does as well as CUBIC.
// KALONDRA_CC (reno, cubic, bbr, bbr2) overrides it for measuring the others.
ngtcp2_cc_algo congestion_controller() {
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

// GnuTLS asks this about a server's certificate when the client does not verify it; the session
// leads to its connection through ngtcp2's reference.
int check_unverified(gnutls_session_t session) {
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
  return static_cast<Core*>(ref->user_data)->on_unverified_certificate(session);
}

}  // namespace

// --- set-up ---

Core::Core(asio::any_io_executor executor, bool is_server, std::chrono::milliseconds idle_timeout)
    : strand_(asio::make_strand(executor)),
      timer_(strand_),
      retry_timer_(strand_),
      close_timer_(strand_),
      linger_timer_(strand_),
      handshake_timer_(strand_),
      is_server_(is_server),
      idle_timeout_(idle_timeout) {
  conn_ref_.get_conn = [](ngtcp2_crypto_conn_ref* ref) {
    return static_cast<Core*>(ref->user_data)->conn_;
  };
  conn_ref_.user_data = this;
}

Core::~Core() {
  if (conn_) ngtcp2_conn_del(conn_);
}

void Core::fill_settings(ngtcp2_settings& settings, ngtcp2_transport_params& params) const {
  const auto idle_ns = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(idle_timeout_).count());
  ngtcp2_settings_default(&settings);
  settings.initial_ts = now_ts();
  settings.cc_algo = congestion_controller();
  settings.max_window = std::max<std::uint64_t>(24 * 1024 * 1024, connection_window_);
  settings.max_stream_window = 6 * 1024 * 1024;
  // A server that never answers is noticed within the idle timeout, handshake included.
  settings.handshake_timeout = idle_ns;
  ngtcp2_transport_params_default(&params);
  params.initial_max_data = connection_window_;
  params.initial_max_stream_data_bidi_local = 1024 * 1024;
  params.initial_max_stream_data_bidi_remote = 1024 * 1024;
  params.initial_max_streams_bidi = 100;
  params.initial_max_streams_uni = 0;
  params.max_idle_timeout = idle_ns;
  params.active_connection_id_limit = 7;
}

Result<> Core::init_client(std::shared_ptr<UdpSocket> socket, const udp::endpoint& server,
                           const ClientConfig& config, tls::Credentials credentials,
                           const std::string& alpn) {
  socket_ = std::move(socket);
  credentials_ = std::move(credentials);
  alpn_ = alpn;
  connection_window_ = config.connection_window;
  verify_ = credentials_.certificate && !config.insecure;
  local_ = socket_->local_endpoint();
  remote_ = server;
  remote_text_ = address_text(remote_);

  const ngtcp2_cid dcid = random_cid(kServerCidLen);
  const ngtcp2_cid scid = random_cid(kClientScidLen);
  const ngtcp2_path path = current_path();
  ngtcp2_settings settings;
  ngtcp2_transport_params params;
  fill_settings(settings, params);
  const ngtcp2_callbacks callbacks = make_callbacks(false);
  if (int rv = ngtcp2_conn_client_new(&conn_, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &callbacks,
                                      &settings, &params, nullptr, this);
      rv != 0)
    return fail(fill("ngtcp2: {}", ngtcp2_strerror(rv)), ErrorKind::Io);
  take_liveness_settings(config.keep_alive, config.busy_keep_alive, config.silence_after,
                         config.silence_limit);
  check_unverified_ = config.check_unverified_certificate;
  auto session = tls::client_session(credentials_, config.server_name, config.insecure, &conn_ref_,
                                     alpn, check_unverified_ ? check_unverified : nullptr);
  if (!session) return std::unexpected(session.error());
  session_ = std::move(*session);
  ngtcp2_conn_set_tls_native_handle(conn_, session_.get());
  return {};
}

Result<> Core::init_server(const ngtcp2_pkt_hd& hd, const std::optional<ngtcp2_cid>& original_dcid,
                           std::shared_ptr<UdpSocket> socket, const udp::endpoint& local,
                           const Datagram& first, std::weak_ptr<Router> server,
                           tls::Credentials credentials, const ServerConfig& config,
                           std::chrono::milliseconds handshake_timeout,
                           std::vector<std::string>& keys_out) {
  socket_ = std::move(socket);
  server_ = std::move(server);
  credentials_ = std::move(credentials);
  alpn_ = config.alpn;
  connection_window_ = config.connection_window;
  local_ = local;
  if (first.to && local_.address().is_v4()) {
    // Listening on 0.0.0.0: answer from the address the client wrote to.
    local_.address(*first.to);
    source_ = *first.to;
  }
  remote_ = first.from;
  remote_text_ = address_text(remote_);

  const ngtcp2_cid scid = random_cid(kServerCidLen);
  const ngtcp2_path path = current_path();
  ngtcp2_settings settings;
  ngtcp2_transport_params params;
  fill_settings(settings, params);
  params.initial_max_stream_data_bidi_remote = kServerStreamWindow;
  params.initial_max_streams_bidi = config.max_streams;
  if (original_dcid) {
    // The client came back with our Retry's token: its address is proven.
    params.original_dcid = *original_dcid;
    params.retry_scid = hd.dcid;
    params.retry_scid_present = 1;
    settings.token = hd.token;
  } else {
    params.original_dcid = hd.dcid;
  }
  settings.handshake_timeout = static_cast<ngtcp2_duration>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(handshake_timeout).count());
  params.stateless_reset_token_present = 1;
  if (auto srv = server_.lock()) {
    const auto secret = srv->reset_secret();
    ngtcp2_crypto_generate_stateless_reset_token(params.stateless_reset_token, secret.data(),
                                                 secret.size(), &scid);
  }
  const ngtcp2_callbacks callbacks = make_callbacks(true);
  if (int rv = ngtcp2_conn_server_new(&conn_, &hd.scid, &scid, &path, hd.version, &callbacks,
                                      &settings, &params, PageArena::ngtcp2_allocator(), this);
      rv != 0)
    return fail(fill("ngtcp2: {}", ngtcp2_strerror(rv)), ErrorKind::Io);
  // PINGs after each quiet spell: a live client answers them (its idle timer restarts too), a
  // vanished one leaves them unacknowledged until our idle timeout ends the connection.
  take_liveness_settings(config.keep_alive, std::chrono::milliseconds(0), config.silence_after,
                         config.silence_limit);
  auto session = tls::server_session(credentials_, &conn_ref_, alpn_);
  if (!session) return std::unexpected(session.error());
  session_ = std::move(*session);
  ngtcp2_conn_set_tls_native_handle(conn_, session_.get());
  route_keys_.push_back(cid_key(hd.dcid.data, hd.dcid.datalen));
  route_keys_.push_back(cid_key(scid.data, scid.datalen));
  keys_out = route_keys_;
  handshake_counted_ = true;
  watch_handshake(std::chrono::steady_clock::now(), handshake_timeout,
                  config.busy_handshake_timeout);
  return {};
}

void Core::watch_handshake(std::chrono::steady_clock::time_point started,
                           std::chrono::milliseconds full, std::chrono::milliseconds busy) {
  // A handshake that goes nowhere ends here, whatever ngtcp2's own timers say.
  const auto end = started + full;
  const auto step = busy.count() > 0 ? busy : full;
  handshake_timer_.expires_at(std::min(end, std::chrono::steady_clock::now() + step));
  handshake_timer_.async_wait(
      [self = shared_from_this(), started, full, busy](boost::system::error_code ec) {
        if (ec || self->state_ != State::Handshaking) return;
        const auto server = self->server_.lock();
        if (std::chrono::steady_clock::now() < started + full && !(server && server->busy()))
          return self->watch_handshake(started, full, busy);
        self->enter_closed(Error("tiempo agotado: el acuerdo QUIC no terminó", ErrorKind::Timeout));
      });
}

void Core::evict() {
  asio::post(strand_, [self = shared_from_this()] {
    if (self->state_ != State::Handshaking) return;
    self->enter_closed(Error("acuerdo QUIC descartado: el cliente no respondió y otro esperaba",
                             ErrorKind::Timeout));
  });
}

Task<Result<>> Core::handshake() {
  return on_strand<Result<>>(
      shared_from_this(),
      [](Core& c, Waiter<Result<>> w) {
        if (c.state_ == State::Closed) return w.complete(std::unexpected(*c.error_));
        if (c.state_ == State::Open) return w.complete({});
        c.handshake_waiter_ = std::move(w);
        c.start_client_reads();
        c.flush();
      },
      [](Core& c, std::uint64_t id) {
        // Giving up on a handshake abandons the connection.
        if (!c.handshake_waiter_ || c.handshake_waiter_->id != id) return;
        c.handshake_waiter_->complete(std::unexpected(cancelled()));
        c.handshake_waiter_.reset();
        c.closing_ = true;
        c.finish_close();
      });
}

// --- closing ---

Task<void> Core::close() {
  auto r = co_await on_strand<std::monostate>(
      shared_from_this(),
      [](Core& c, Waiter<std::monostate> w) {
        if (c.state_ == State::Closed) return w.complete({});
        c.close_waiters_.push_back(std::move(w));
        c.begin_close();
      },
      NoCancel{});
  (void)r;
}

void Core::begin_close() {
  if (state_ == State::Closed || closing_) return;
  closing_ = true;
  if (state_ != State::Open || all_acknowledged()) return finish_close();
  close_timer_.expires_after(kCloseWait);
  close_timer_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
    if (!ec) self->finish_close();
  });
}

void Core::finish_close() {
  if (state_ == State::Closed) return;
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_default(&ccerr);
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
    self->closing_ = true;
    self->finish_close();
  });
}

void Core::send_close(const ngtcp2_connection_close_error& ccerr) {
  if (!conn_ || ngtcp2_conn_is_in_draining_period(conn_)) return;
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  auto& buffer = tx_buffer();
  const auto n = ngtcp2_conn_write_connection_close(conn_, &ps.path, &pi, buffer.data(),
                                                    buffer.size(), &ccerr, now_ts());
  if (n > 0) {
    close_packet_.assign(buffer.data(), buffer.data() + n);
    send_now(close_packet_);
  }
}

void Core::enter_closed(Error error) {
  if (state_ == State::Closed) return;
  state_ = State::Closed;
  error_ = std::move(error);
  closed_flag_ = true;
  timer_.cancel();
  retry_timer_.cancel();
  close_timer_.cancel();
  handshake_timer_.cancel();
  unsent_.clear();
  tx_buffer_ = {};
  end_handshake();
  if (!is_server_ && socket_) socket_->close();
  if (auto server = server_.lock()) {
    if (close_packet_.empty() || !conn_ || !server->keep_closing(remote_)) {
      server->remove_routes(route_keys_);
      server->connection_gone(remote_, false);
      close_packet_ = {};
    } else {
      // Closing period: the peer may not have seen our CONNECTION_CLOSE yet; for three PTOs
      // its packets still reach us and get the close again.
      linger_timer_.expires_after(std::chrono::nanoseconds(3 * ngtcp2_conn_get_pto(conn_)));
      linger_timer_.async_wait([self = shared_from_this()](boost::system::error_code) {
        if (auto srv = self->server_.lock()) {
          srv->remove_routes(self->route_keys_);
          srv->connection_gone(self->remote_, true);
        }
        self->close_packet_ = {};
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
  retry_opens();
  for (auto& w : close_waiters_) w.complete({});
  close_waiters_.clear();
  auto streams = std::move(streams_);
  streams_.clear();
  send_queue_.clear();
  for (auto& [id, s] : streams) {
    s->queued = false;
    wake_reader(*s);
    wake_writer(*s);
  }
  release_protocol_state();
}

void Core::release_protocol_state() {
  // Never inside an ngtcp2 call: enter_closed runs after read_pkt, writev_stream or
  // handle_expiry returned, or from a timer or a posted task.
  if (conn_) {
    ngtcp2_conn_del(conn_);  // before the TLS session it points to
    conn_ = nullptr;
  }
  session_.reset();
  unsent_ = {};
  tx_buffer_ = {};
  send_queue_ = {};
  accept_queue_ = {};
}

void Core::end_handshake() {
  if (!handshake_counted_) return;
  handshake_counted_ = false;
  if (auto server = server_.lock()) server->handshake_over(this, remote_);
}

Error Core::peer_close_error() {
  ngtcp2_connection_close_error ccerr;
  ngtcp2_conn_get_connection_close_error(conn_, &ccerr);
  std::string reason(reinterpret_cast<const char*>(ccerr.reason), ccerr.reasonlen);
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
  send_close(ccerr);
  enter_closed(std::move(error));
}

void Core::handle_read_error(int rv) {
  switch (rv) {
    case NGTCP2_ERR_DRAINING:
      if (reset_by_peer_)
        return enter_closed(
            Error(fill("{} ya no conoce esta conexión (se reinició o la dio por terminada)",
                       is_server_ ? "el otro extremo" : fill("el servidor {}", remote_text_)),
                  ErrorKind::Io));
      return enter_closed(peer_close_error());
    case NGTCP2_ERR_DROP_CONN:
    case NGTCP2_ERR_RETRY:
      return enter_closed(Error("conexión QUIC descartada", ErrorKind::Io));
    case NGTCP2_ERR_CRYPTO: {
      const int alert = ngtcp2_conn_get_tls_alert(conn_);
      // A certificate our own check refused: its words are the reason.
      std::optional<Error> refused = std::exchange(callback_error_, std::nullopt);
      std::string reason =
          is_server_ ? std::string() : tls::failure_reason(session_.get(), alert, verify_);
      if (reason.empty())
        reason = alert ? fill("alerta TLS {}", tls::alert_text(alert))
                       : std::string("error criptográfico");
      ngtcp2_connection_close_error ccerr;
      ngtcp2_connection_close_error_default(&ccerr);
      ngtcp2_connection_close_error_set_transport_error_tls_alert(
          &ccerr, static_cast<std::uint8_t>(alert), nullptr, 0);
      send_close(ccerr);
      if (refused) return enter_closed(std::move(*refused));
      return enter_closed(Error(fill("fallo en el acuerdo TLS: {}", reason), ErrorKind::Tls));
    }
    default: {
      Error e = callback_error_ ? *callback_error_
                                : Error(fill("error QUIC: {}", ngtcp2_strerror(rv)), ErrorKind::Io);
      return close_with_liberr(rv, std::move(e));
    }
  }
}

// --- connection-level callbacks ---

void Core::release_tls_session() {
  if (!is_server_ || state_ != State::Open || !session_) return;
  ngtcp2_conn_set_tls_native_handle(conn_, nullptr);
  session_.reset();
}

int Core::on_late_crypto_data() {
  callback_error_ =
      Error("el cliente envió datos del saludo TLS después de completarlo", ErrorKind::Protocol);
  return NGTCP2_ERR_CALLBACK_FAILURE;
}

int Core::on_handshake_completed() {
  if (!tls::alpn_agreed(session_.get(), alpn_)) {
    callback_error_ =
        Error(fill("el otro extremo no acordó el protocolo {} (ALPN)", alpn_), ErrorKind::Tls);
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  peer_identity_ = tls::shared_key_peer(session_.get());
  state_ = State::Open;
  handshake_timer_.cancel();
  end_handshake();
  if (handshake_waiter_) {
    handshake_waiter_->complete({});
    handshake_waiter_.reset();
  }
  if (auto server = server_.lock()) server->on_ready(shared_from_this());
  return 0;
}

int Core::on_unverified_certificate(gnutls_session_t session) {
  const auto leaf = tls::peer_leaf(session);
  Result<> accepted =
      leaf.empty() ? Result<>(fail("el servidor no presentó ningún certificado", ErrorKind::Tls))
                   : check_unverified_(leaf);
  if (accepted) return 0;
  callback_error_ = std::move(accepted.error());
  return GNUTLS_E_CERTIFICATE_ERROR;
}

int Core::on_new_cid(ngtcp2_cid* cid, std::uint8_t* token, std::size_t len) {
  gnutls_rnd(GNUTLS_RND_RANDOM, cid->data, len);
  cid->datalen = len;
  gnutls_rnd(GNUTLS_RND_RANDOM, token, NGTCP2_STATELESS_RESET_TOKENLEN);
  if (auto server = server_.lock()) {
    const auto secret = server->reset_secret();
    ngtcp2_crypto_generate_stateless_reset_token(token, secret.data(), secret.size(), cid);
    auto key = cid_key(cid->data, cid->datalen);
    route_keys_.push_back(key);
    server->add_route(key, shared_from_this());
  }
  return 0;
}

int Core::on_stateless_reset() {
  reset_by_peer_ = true;
  return 0;
}

int Core::on_remove_cid(const ngtcp2_cid* cid) {
  auto key = cid_key(cid->data, cid->datalen);
  std::erase(route_keys_, key);
  if (auto server = server_.lock()) server->remove_route(key);
  return 0;
}

}  // namespace kalondra::quic
