// The connection core's streams: opening and accepting them, the receive buffers and the
// credit returned as the reader takes bytes, the send buffers freed as the peer acknowledges
// them, and the ngtcp2 callbacks that concern one stream.

#include <boost/asio/post.hpp>

#include <algorithm>
#include <cstring>

#include "base/fill.h"
#include "quic/core.h"

namespace kalondra::quic {

namespace asio = boost::asio;

// --- opening and accepting ---

Task<Result<StreamPtr>> Core::open_stream() {
  return on_strand<Result<StreamPtr>>(
      shared_from_this(),
      [](Core& c, Waiter<Result<StreamPtr>> w) {
        c.open_waiters_.push_back(std::move(w));
        c.retry_opens();
      },
      [](Core& c, std::uint64_t id) { cancel_queued(c.open_waiters_, id); });
}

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
    auto w = std::move(open_waiters_.front());
    open_waiters_.pop_front();
    if (rv != 0) {
      w.complete(fail(fill("no se pudo abrir el flujo: {}", ngtcp2_strerror(rv)), ErrorKind::Io));
      continue;
    }
    auto s = std::make_shared<StreamState>();
    s->id = id;
    streams_[id] = s;
    w.complete(s);
  }
}

Task<Result<StreamPtr>> Core::accept_stream() {
  return on_strand<Result<StreamPtr>>(
      shared_from_this(),
      [](Core& c, Waiter<Result<StreamPtr>> w) {
        if (!c.accept_queue_.empty()) {
          auto s = std::move(c.accept_queue_.front());
          c.accept_queue_.pop_front();
          return w.complete(std::move(s));
        }
        if (c.state_ == State::Closed) return w.complete(std::unexpected(*c.error_));
        c.accept_waiters_.push_back(std::move(w));
      },
      [](Core& c, std::uint64_t id) { cancel_queued(c.accept_waiters_, id); });
}

// --- reading ---

std::optional<Result<std::size_t>> Core::try_read(StreamState& s, std::span<std::uint8_t> buffer) {
  if (s.rx_buffered > 0) {
    std::size_t n = 0;
    while (n < buffer.size() && !s.rx.empty()) {
      auto& chunk = s.rx.front();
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
  if (s.fin_received) return std::size_t{0};
  if (state_ == State::Closed) return std::unexpected(*error_);
  if (s.closed || s.read_stopped) return fail("el flujo se cerró", ErrorKind::Reset);
  return std::nullopt;
}

// Returns flow-control credit for bytes the application took or we threw away.
void Core::give_credit(StreamState& s, std::size_t n) {
  if (n == 0 || state_ == State::Closed) return;
  if (!s.closed) ngtcp2_conn_extend_max_stream_offset(conn_, s.id, n);
  ngtcp2_conn_extend_max_offset(conn_, n);
  schedule_flush();
}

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
      shared_from_this(),
      [s, buffer](Core& c, Waiter<Result<std::size_t>> w) {
        if (buffer.empty()) return w.complete(std::size_t{0});
        if (s->read)
          return w.complete(fail("ya hay una lectura en curso en este flujo", ErrorKind::Other));
        if (auto r = c.try_read(*s, buffer)) return w.complete(std::move(*r));
        s->read = StreamState::PendingRead{buffer, std::move(w)};
      },
      [s](Core&, std::uint64_t id) { cancel_parked(s->read, id); });
}

// --- writing ---

std::optional<Error> Core::write_error(const StreamState& s) const {
  if (state_ == State::Closed) return *error_;
  if (s.stop_sending_received)
    return Error(
        fill("el otro extremo dejó de leer el flujo (código {})", *s.stop_sending_received),
        ErrorKind::Reset);
  if (s.locally_reset) return Error("el flujo fue reiniciado", ErrorKind::Reset);
  if (s.fin_requested) return Error("el flujo ya terminó de enviar", ErrorKind::Io);
  if (s.closed) return Error("el flujo se cerró", ErrorKind::Reset);
  return std::nullopt;
}

void Core::enqueue(const StreamPtr& s) {
  if (s->queued) return;
  s->queued = true;
  send_queue_.push_back(s);
}

void Core::pump_write(StreamState& s) {
  if (!s.write) return;
  if (auto e = write_error(s)) {
    auto pending = std::move(*s.write);
    s.write.reset();
    return pending.waiter.complete(std::unexpected(std::move(*e)));
  }
  auto& rest = s.write->rest;
  const std::uint64_t in_flight = s.written - s.acked;
  std::uint64_t room = in_flight < kSendBufferLimit ? kSendBufferLimit - in_flight : 0;
  const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(rest.size(), room));
  if (n > 0) {
    s.tx.append(rest.first(n));
    rest = rest.subspan(n);
    s.written += n;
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
      shared_from_this(),
      [s, data](Core& c, Waiter<Result<>> w) {
        if (s->write)
          return w.complete(fail("ya hay una escritura en curso en este flujo", ErrorKind::Other));
        if (auto e = c.write_error(*s)) return w.complete(std::unexpected(std::move(*e)));
        if (data.empty()) return w.complete({});
        s->write = StreamState::PendingWrite{data, std::move(w)};
        c.pump_write(*s);
      },
      [s](Core&, std::uint64_t id) { cancel_parked(s->write, id); });
}

SendProgress Core::progress(const StreamState& s) const {
  SendProgress progress;
  progress.acknowledged = s.acked;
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
      shared_from_this(),
      [s, at_most](Core& c, Waiter<Result<SendProgress>> w) {
        if (s->settle || s->write)
          return w.complete(fail("ya hay una escritura en curso en este flujo", ErrorKind::Other));
        s->settle = StreamState::PendingSettle{at_most, std::move(w)};
        c.pump_settle(*s);
      },
      [s](Core&, std::uint64_t id) { cancel_parked(s->settle, id); });
}

Task<Result<>> Core::finish(StreamPtr s) {
  return on_strand<Result<>>(
      shared_from_this(),
      [s](Core& c, Waiter<Result<>> w) {
        if (s->fin_requested) return w.complete({});
        if (s->write)
          return w.complete(fail("ya hay una escritura en curso en este flujo", ErrorKind::Other));
        if (auto e = c.write_error(*s)) return w.complete(std::unexpected(std::move(*e)));
        s->fin_requested = true;
        c.enqueue(s);
        c.schedule_flush();
        w.complete({});
      },
      NoCancel{});
}

void Core::reset_stream(StreamPtr s, std::uint64_t code) {
  asio::post(strand_, [self = shared_from_this(), s, code] {
    if (s->locally_reset) return;
    s->locally_reset = true;
    if (self->state_ != State::Closed && !s->closed)
      ngtcp2_conn_shutdown_stream(self->conn_, s->id, code);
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

// --- acknowledgements ---

// Whether everything written on the open streams reached the peer (for a graceful close).
bool Core::all_acknowledged() const {
  for (const auto& [id, s] : streams_) {
    if (s->closed || s->locally_reset || s->stop_sending_received) continue;
    if (s->acked < s->written) return false;
    if (s->fin_requested && !s->fin_sent) return false;
  }
  return true;
}

void Core::free_acked(StreamState& s) { s.tx.acknowledge(s.acked); }

// --- stream callbacks ---

int Core::on_stream_data(std::int64_t id, const std::uint8_t* data, std::size_t len, bool fin) {
  auto s = find(id);
  if (!s || s->locally_reset || s->read_stopped) {
    if (len > 0) ngtcp2_conn_extend_max_offset(conn_, len);  // nobody will read these
    return 0;
  }
  if (len > 0) {
    s->rx.emplace_back(data, data + len);
    s->rx_buffered += len;
  }
  if (fin) s->fin_received = true;
  wake_reader(*s);
  return 0;
}

int Core::on_acked(std::int64_t id, std::uint64_t offset, std::uint64_t len) {
  auto s = find(id);
  if (!s) return 0;
  s->acked = std::max(s->acked, offset + len);
  free_acked(*s);
  wake_writer(*s);
  if (closing_ && all_acknowledged()) {
    asio::post(strand_, [self = shared_from_this()] { self->finish_close(); });
  }
  return 0;
}

int Core::on_stream_open(std::int64_t id) {
  if (!ngtcp2_is_bidi_stream(id)) return 0;
  auto s = std::make_shared<StreamState>();
  s->id = id;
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
  discard_rx(*s);
  wake_reader(*s);
  return 0;
}

int Core::on_stop_sending(std::int64_t id, std::uint64_t code) {
  auto s = find(id);
  if (!s) return 0;
  s->stop_sending_received = code;
  wake_writer(*s);
  return 0;
}

int Core::on_extend_local_streams() {
  if (!open_waiters_.empty())
    asio::post(strand_, [self = shared_from_this()] { self->retry_opens(); });
  return 0;
}

int Core::on_extend_stream_data(std::int64_t id) {
  if (auto s = find(id); s && s->blocked) {
    s->blocked = false;
    schedule_flush();
  }
  return 0;
}

}  // namespace kalondra::quic
