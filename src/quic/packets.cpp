// The connection core's packets: datagrams in, the write loop that turns stream data into
// packets and sends them in batches, the packets the socket had no room for, and the timer.

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <gnutls/crypto.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "base/fill.h"
#include "quic/core.h"

namespace kalondra::quic {

namespace asio = boost::asio;

ngtcp2_path Core::current_path() { return {as_ngtcp2(local_), as_ngtcp2(remote_), nullptr}; }

// --- packets in ---

bool Core::feed(const UdpSocket::Datagram& d) {
  if (state_ == State::Closed) return false;
  const ngtcp2_path path{as_ngtcp2(local_), as_ngtcp2(d.from), nullptr};
  ngtcp2_pkt_info pi{};
  pi.ecn = d.ecn;
  const ngtcp2_tstamp ts = now_ts();
  const int rv = ngtcp2_conn_read_pkt(conn_, &path, &pi, d.bytes.data(), d.bytes.size(), ts);
  if (rv == 0) {
    release_tls_session();
    last_heard_ = ts;
    refused_ = false;
    if (silent_) set_silent(false);
    return true;
  }
  handle_read_error(rv);
  return false;
}

void Core::on_datagrams(std::vector<Datagram> batch) {
  if (state_ == State::Closed) {
    if (!close_packet_.empty() && close_resends_ < kMaxCloseResends) {
      ++close_resends_;
      send_now(close_packet_);
    }
    return;
  }
  for (auto& d : batch) {
    if (!feed(UdpSocket::Datagram{d.bytes, d.from, d.to, d.ecn})) return;
  }
  if (state_ == State::Handshaking && !answered_) {
    // An acknowledgement of ours gives the first round-trip sample: the client answered.
    ngtcp2_conn_stat stat;
    ngtcp2_conn_get_conn_stat(conn_, &stat);
    if (stat.first_rtt_sample_ts != UINT64_MAX) answered_ = true;
  }
  flush();
}

void Core::start_client_reads() {
  if (state_ == State::Closed || is_server_) return;
  socket_->async_wait_readable(
      asio::bind_executor(strand_, [self = shared_from_this()](boost::system::error_code ec) {
        if (!ec) self->on_client_readable();
      }));
}

void Core::on_client_readable() {
  std::size_t taken = 0;
  while (taken < kReadBurst && state_ != State::Closed) {
    const auto received = socket_->receive();
    if (received.empty()) break;
    for (const auto& d : received) {
      ++taken;
      if (!feed(d)) break;
    }
  }
  // Nothing listens at the server's address any more, says the system; taken as a hint only
  // (check_liveness).
  if (state_ != State::Closed && !socket_->take_refusals().empty()) refused_ = true;
  if (state_ != State::Closed && conn_) {
    ngtcp2_conn_stat stat;
    ngtcp2_conn_get_conn_stat(conn_, &stat);
    if (stat.first_rtt_sample_ts != UINT64_MAX)
      smoothed_rtt_ns_.store(static_cast<std::int64_t>(stat.smoothed_rtt),
                             std::memory_order_relaxed);
  }
  flush();
  start_client_reads();
}

// --- packets out ---

std::vector<std::uint8_t>& Core::tx_buffer() {
  if (!tx_buffer_.empty()) return tx_buffer_;
  // Connections that send little share one buffer per thread: a flush sends what it wrote, or
  // copies it into unsent_, before it returns, and nothing else runs on the thread meanwhile.
  thread_local std::vector<std::uint8_t> shared(kSmallTxBytes);
  return shared;
}

void Core::schedule_flush() {
  if (flush_posted_ || state_ == State::Closed) return;
  flush_posted_ = true;
  asio::post(strand_, [self = shared_from_this()] {
    self->flush_posted_ = false;
    self->flush();
  });
}

bool Core::send_packets(const std::uint8_t* data, std::size_t len, std::size_t segment,
                        std::uint8_t ecn) {
  // Packets leave in the order they were written: behind any that still wait for room.
  const std::size_t sent = unsent_.empty() ? socket_->send({data, len}, segment, route(ecn)) : 0;
  if (sent == len) return true;
  const bool first = unsent_.empty();
  unsent_.push_back(Unsent{std::vector<std::uint8_t>(data + sent, data + len), segment, ecn});
  if (first) {
    retry_timer_.expires_after(kSendRetry);
    retry_timer_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
      if (ec || self->state_ == State::Closed) return;
      self->send_unsent();
    });
  }
  return false;
}

void Core::send_unsent() {
  while (!unsent_.empty()) {
    Unsent& u = unsent_.front();
    const std::size_t sent = socket_->send(u.bytes, u.segment, route(u.ecn));
    if (sent < u.bytes.size()) {
      u.bytes.erase(u.bytes.begin(), u.bytes.begin() + static_cast<std::ptrdiff_t>(sent));
      retry_timer_.expires_after(kSendRetry);
      retry_timer_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
        if (ec || self->state_ == State::Closed) return;
        self->send_unsent();
      });
      return;
    }
    unsent_.pop_front();
  }
  flush();
}

void Core::send_now(const std::vector<std::uint8_t>& packet) { socket_->send(packet, 0, route(0)); }

void Core::flush() {
  if (state_ == State::Closed || !unsent_.empty()) return;
  std::vector<std::uint8_t>* buffer = &tx_buffer();
  const ngtcp2_tstamp ts = now_ts();
  update_keep_alive();
  const std::size_t max_udp = ngtcp2_conn_get_max_tx_udp_payload_size(conn_);
  const std::size_t max_packets = std::clamp<std::size_t>(
      ngtcp2_conn_get_send_quantum(conn_) / std::max<std::size_t>(max_udp, 1), 1,
      kMaxPacketsPerFlush);
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  std::vector<std::int64_t> offered;  // streams already tried for the packet being built
  std::size_t packets = 0;
  // Finished packets lie one after another in the buffer until their batch is sent: all of the
  // first one's size but the last, which may be shorter, and all with the same ECN marking.
  const std::size_t path_max = ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_);
  std::size_t batched = 0, batch_count = 0, segment = 0;
  std::uint8_t batch_ecn = 0;
  auto send_batch = [&] {
    const bool sent = batched == 0 || send_packets(buffer->data(), batched, segment, batch_ecn);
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
      if (cand->closed || cand->locally_reset || cand->stop_sending_received ||
          (!has_data && !fin_pending)) {
        cand->queued = false;
        send_queue_.erase(send_queue_.begin() + static_cast<std::ptrdiff_t>(i));
        continue;
      }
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
    std::int64_t stream_id = -1;
    if (s) {
      stream_id = s->id;
      flags |= NGTCP2_WRITE_STREAM_FLAG_MORE;
      nvec = s->tx.pieces(s->sent, vec, total);
      if (s->fin_requested && s->sent + total == s->written) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
    }

    ngtcp2_ssize datalen = -1;
    std::uint8_t* out = buffer->data() + batched;
    const auto n = ngtcp2_conn_writev_stream(conn_, &ps.path, &pi, out, max_udp, &datalen, flags,
                                             stream_id, nvec ? vec.data() : nullptr, nvec, ts);
    if (s && datalen >= 0) {
      s->sent += static_cast<std::uint64_t>(datalen);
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
        if (ngtcp2_conn_get_max_stream_data_left(conn_, s->id) == 0) s->blocked = true;
        offered.push_back(s->id);
        continue;
      }
      if (s && n == NGTCP2_ERR_STREAM_SHUT_WR) {
        s->closed = true;
        offered.push_back(s->id);
        continue;
      }
      send_batch();
      return close_with_liberr(
          static_cast<int>(n),
          Error(fill("error QUIC: {}", ngtcp2_strerror(static_cast<int>(n))), ErrorKind::Io));
    }
    if (n == 0) break;  // nothing more may go out now (congestion window, pacing)
    offered.clear();
    const auto size = static_cast<std::size_t>(n);
    if (batched > 0 && (size > segment || pi.ecn != batch_ecn)) {
      // A larger packet or another marking cannot join the batch: it leaves first, and this
      // packet starts the next.
      const bool sent = send_batch();
      std::memmove(buffer->data(), out, size);
      if (!sent) {
        send_packets(buffer->data(), size, size, pi.ecn);  // waits behind the others
        break;
      }
    }
    if (batched == 0) {
      segment = size;
      batch_ecn = pi.ecn;
    }
    batched += size;
    ++batch_count;
    // A short packet ends its batch, a path MTU probe (larger than the path takes so far)
    // leaves alone, and a batch that one more packet would make too large for one send ends.
    const bool full = batched + max_udp > buffer->size();
    if (!socket_->segments() || size < segment || size > path_max || full ||
        batch_count >= UdpSocket::kMaxSegments) {
      if (!send_batch()) break;
      // A connection that fills the small buffer sends in bulk: from now on its batches may
      // take as many packets as one send does.
      if (full && state_ == State::Open && tx_buffer_.empty()) {
        tx_buffer_.resize(kMaxBatchBytes);
        buffer = &tx_buffer_;
      }
    }
    if (++packets >= max_packets) {
      schedule_flush();  // let reads and timers in between bursts
      break;
    }
  }
  send_batch();
  ngtcp2_conn_update_pkt_tx_time(conn_, ts);
  check_liveness(ts);
  arm_timer();
}

// --- the timer ---

void Core::arm_timer() {
  if (state_ == State::Closed) return;
  const ngtcp2_tstamp expiry = std::min(ngtcp2_conn_get_expiry(conn_), liveness_deadline());
  if (expiry == UINT64_MAX || expiry >= timer_deadline_) return;
  timer_deadline_ = expiry;
  timer_.expires_at(to_time_point(expiry));
  timer_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
    if (ec) return;  // re-armed for an earlier deadline, or closed
    self->timer_deadline_ = UINT64_MAX;
    self->on_timer();
  });
}

void Core::on_timer() {
  if (state_ == State::Closed) return;
  const int rv = ngtcp2_conn_handle_expiry(conn_, now_ts());
  if (rv == NGTCP2_ERR_IDLE_CLOSE)
    return enter_closed(
        Error(fill("tiempo de inactividad agotado: el otro extremo no respondió en {} ms",
                   effective_idle_timeout().count()),
              ErrorKind::Timeout));
  if (rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT)
    return enter_closed(
        Error(fill("tiempo agotado: sin respuesta al acuerdo QUIC en {} ms", idle_timeout_.count()),
              ErrorKind::Timeout));
  if (rv != 0)
    return close_with_liberr(rv, Error(fill("error QUIC: {}", ngtcp2_strerror(rv)), ErrorKind::Io));
  flush();
}

}  // namespace kalondra::quic

namespace kalondra::quic {

// --- liveness ---

namespace {
std::uint64_t ns(std::chrono::milliseconds ms) {
  return ms.count() > 0 ? static_cast<std::uint64_t>(ms.count()) * 1'000'000ULL : 0;
}
}  // namespace

void Core::take_liveness_settings(std::chrono::milliseconds keep_alive,
                                  std::chrono::milliseconds busy_keep_alive,
                                  std::chrono::milliseconds silence_after,
                                  std::chrono::milliseconds silence_limit) {
  keep_alive_ns_ = ns(keep_alive);
  busy_keep_alive_ns_ = ns(busy_keep_alive);
  silence_after_ns_ = ns(silence_after);
  silence_limit_ns_ =
      silence_after_ns_ && ns(silence_limit) ? std::max(ns(silence_limit), silence_after_ns_) : 0;
  update_keep_alive();
}

void Core::update_keep_alive() {
  if (!conn_) return;
  // The signalling stream alone: the connection's own keep-alive; a session's streams beside
  // it: the busier one, if any.
  std::uint64_t period = keep_alive_ns_;
  if (busy_keep_alive_ns_ && state_ == State::Open && streams_.size() > 1)
    period = period ? std::min(period, busy_keep_alive_ns_) : busy_keep_alive_ns_;
  if (period == keep_alive_set_ns_) return;
  keep_alive_set_ns_ = period;
  ngtcp2_conn_set_keep_alive_timeout(conn_, period);
}

void Core::check_liveness(ngtcp2_tstamp now) {
  if (state_ != State::Open || silence_after_ns_ == 0) return;
  ngtcp2_conn_stat stat;
  ngtcp2_conn_get_conn_stat(conn_, &stat);
  if (stat.bytes_in_flight == 0) {
    waiting_since_ = 0;
    return;
  }
  // Unanswered since the first packet in flight, or since the peer was last heard from.
  if (waiting_since_ == 0)
    waiting_since_ = now;
  else if (waiting_since_ < last_heard_)
    waiting_since_ = last_heard_;
  const ngtcp2_tstamp unanswered = now - waiting_since_;
  if (unanswered < silence_after_ns_) return;
  if (refused_)
    return give_up(Error(fill("{} ya no escucha: el sistema responde que el puerto no está abierto",
                              is_server_ ? fill("el otro extremo {}", remote_text_)
                                         : fill("el servidor {}", remote_text_)),
                         ErrorKind::Io));
  if (!silent_) set_silent(true);
  const auto probe_ns = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(kSilentProbe).count());
  if (is_server_ && now - last_probe_ >= probe_ns) {
    // A NEW_TOKEN frame is the one frame ngtcp2 0.12 lets a server send at will, and it asks for
    // an acknowledgement: a probe at a steady pace, which gets through soon after the network
    // comes back. The token is random: a client may keep it or drop it, it proves nothing here.
    std::array<std::uint8_t, 16> token{};
    gnutls_rnd(GNUTLS_RND_NONCE, token.data(), token.size());
    if (ngtcp2_conn_submit_new_token(conn_, token.data(), token.size()) == 0) {
      last_probe_ = now;
      schedule_flush();
    }
  }
  if (silence_limit_ns_ && unanswered >= silence_limit_ns_)
    return give_up(
        Error(fill("sin respuesta del otro extremo en {} ms", silence_limit_ns_ / 1'000'000),
              ErrorKind::Timeout));
}

void Core::give_up(Error error) {
  // Should the peer still be there after all, it learns that we are gone.
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_default(&ccerr);
  send_close(ccerr);
  enter_closed(std::move(error));
}

ngtcp2_tstamp Core::liveness_deadline() const {
  if (state_ != State::Open || silence_after_ns_ == 0 || waiting_since_ == 0) return UINT64_MAX;
  if (!silent_ || refused_) return waiting_since_ + silence_after_ns_;
  ngtcp2_tstamp next = silence_limit_ns_ ? waiting_since_ + silence_limit_ns_ : UINT64_MAX;
  if (is_server_)
    next = std::min<ngtcp2_tstamp>(
        next, last_probe_ +
                  static_cast<std::uint64_t>(
                      std::chrono::duration_cast<std::chrono::nanoseconds>(kSilentProbe).count()));
  return next;
}

void Core::set_silent(bool silent) {
  silent_ = silent;
  if (silence_observer_) silence_observer_(silent);
}

void Core::note_refusal() {
  asio::post(strand_, [self = shared_from_this()] {
    if (self->state_ != State::Open) return;
    self->refused_ = true;
    self->arm_timer();
  });
}

void Core::watch_silence(std::function<void(bool)> observer) {
  asio::post(strand_, [self = shared_from_this(), observer = std::move(observer)]() mutable {
    if (self->state_ == State::Closed) return;
    self->silence_observer_ = std::move(observer);
    if (self->silent_ && self->silence_observer_) self->silence_observer_(true);
  });
}

std::chrono::milliseconds Core::effective_idle_timeout() {
  std::uint64_t idle = ns(idle_timeout_);
  if (conn_ && state_ != State::Handshaking) {
    if (const auto* remote = ngtcp2_conn_get_remote_transport_params(conn_);
        remote && remote->max_idle_timeout > 0)
      idle =
          idle ? std::min<std::uint64_t>(idle, remote->max_idle_timeout) : remote->max_idle_timeout;
    // Never shorter than three probe timeouts.
    idle = std::max<std::uint64_t>(idle, 3 * ngtcp2_conn_get_pto(conn_));
  }
  return std::chrono::milliseconds(idle / 1'000'000ULL);
}

}  // namespace kalondra::quic
