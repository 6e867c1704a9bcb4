// The server endpoint: one UDP socket for every connection, a receive loop on its own strand
// that routes each datagram by its connection ID (a new client's Initial makes a connection),
// and the queue of connections whose handshake completed.
//
// A handshake costs the server memory before it knows anything of the client, so new clients
// are admitted with care: handshakes under way are bounded in total and per IP address, a client
// proves its address with a Retry round trip first (always, or once many handshakes are under
// way), and an unfinished handshake is dropped after a short while, sooner while many are under
// way. A proven address may still stall its handshakes on purpose: when a bound is reached, a
// handshake whose client has not answered the server's first flight gives way to the new
// client, from the new client's own address if that one is at its bound, otherwise from the
// address holding the most handshakes, oldest first. So a few addresses cannot fill the places
// of everyone else, and many addresses only keep theirs until newer clients come.
//
// Closed connections stay routable for their closing period (our CONNECTION_CLOSE is sent again
// to what still arrives), bounded in total and per address; beyond that they go at once. After
// a burst of closed connections the freed memory goes back to the system.

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>

#include <gnutls/crypto.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>

#include "base/fill.h"
#include "base/net_address.h"
#include "quic/core.h"
#include "quic/detail.h"
#include "quic/memory.h"
#include "quic/retry.h"

namespace kalondra::quic {

namespace asio = boost::asio;
using udp = asio::ip::udp;

namespace {

// Stateless resets sent at most, per second: each answers a packet for a connection the server
// does not know, and must not make the server an amplifier of anyone's junk.
constexpr unsigned kResetsPerSecond = 200;
// A reset is smaller than the packet it answers (so two endpoints cannot ping-pong resets),
// and a packet too short to be answered that way gets none. The smallest reset: its first
// byte, the fewest random bytes ngtcp2 writes and the token. A lone PING of a client is
// longer, so that one gets its answer too.
constexpr std::size_t kMinResetSize =
    1 + NGTCP2_MIN_STATELESS_RESET_RANDLEN + NGTCP2_STATELESS_RESET_TOKENLEN;
constexpr std::size_t kMaxResetSize = 64;
// "Port unreachable" reports looked into at most, per second: each is matched against every
// connection's peer address.
constexpr unsigned kRefusalsPerSecond = 50;

// Memory goes back to the system once this many connections ended since the last time, and
// the server then saw no new end for kTrimDelay.
constexpr std::size_t kTrimAfterEnds = 32;
constexpr auto kTrimDelay = std::chrono::seconds(1);

// A handshake younger than this has had no time to be answered: it never gives way.
constexpr auto kStalledAfter = std::chrono::milliseconds(200);

// Closed connections kept for their closing period, in total and from one address.
constexpr std::size_t kMaxClosing = 1024;
constexpr std::size_t kMaxClosingPerAddress = 16;

using Clock = std::chrono::steady_clock;

class ServerImpl final : public Router, public std::enable_shared_from_this<ServerImpl> {
 public:
  ServerImpl(asio::any_io_executor executor, ServerConfig config)
      : executor_(executor),
        strand_(asio::make_strand(executor)),
        trim_timer_(strand_),
        config_(std::move(config)) {}

  Result<> start(tls::Credentials credentials, const udp::endpoint& listen);
  Task<Result<std::shared_ptr<Core>>> accept();
  udp::endpoint local_endpoint() const { return local_; }
  void close();
  asio::strand<asio::any_io_executor>& strand() { return strand_; }
  void replace_credentials(tls::Credentials credentials) {
    std::lock_guard lock(routes_mutex_);
    credentials_ = std::move(credentials);
  }

  // Router
  void add_route(const std::string& key, const std::shared_ptr<Core>& core) override {
    std::lock_guard lock(routes_mutex_);
    if (!closed_routes_) routes_[key] = core;
  }
  void remove_route(const std::string& key) override {
    std::lock_guard lock(routes_mutex_);
    routes_.erase(key);
  }
  void remove_routes(const std::vector<std::string>& keys) override {
    std::lock_guard lock(routes_mutex_);
    for (const auto& k : keys) routes_.erase(k);
  }
  void on_ready(std::shared_ptr<Core> core) override;
  void handshake_over(const Core* core, const udp::endpoint& from) override {
    std::lock_guard lock(routes_mutex_);
    release_handshake(core, from.address());
  }
  std::span<const std::uint8_t> reset_secret() const override { return reset_secret_; }
  bool busy() override {
    std::lock_guard lock(routes_mutex_);
    return pressed();
  }
  bool keep_closing(const udp::endpoint& from) override;
  void connection_gone(const udp::endpoint& from, bool was_closing) override;

  detail::ServerLoad load() {
    std::lock_guard lock(routes_mutex_);
    return {handshakes_, connections_, retries_sent_, closing_, evicted_, closes_not_kept_};
  }
  std::size_t handshakes_from(const asio::ip::address& address) {
    std::lock_guard lock(routes_mutex_);
    auto it = pending_.find(address);
    return it == pending_.end() ? 0 : it->second.size();
  }

 private:
  void arm();
  void on_readable();
  std::shared_ptr<Core> route(const Datagram& d);
  std::shared_ptr<Core> admit(const Datagram& d, const ngtcp2_pkt_hd& hd);
  // Answers a short-header packet for a connection nobody here knows (one of an earlier run
  // of this server, or one that ended) with a stateless reset, so its client stops at once.
  void send_reset(const Datagram& d, const ngtcp2_version_cid& vc);
  // The system reported that nothing listens at these peers' addresses any more: their
  // connections take it as a hint (Core::note_refusal).
  void refused(const std::vector<udp::endpoint>& peers);
  // A handshake under way, as the server counts it.
  struct Pending {
    const Core* id;
    std::weak_ptr<Core> core;
    Clock::time_point started;
  };
  // Under routes_mutex_: whether a new handshake from `address` may start. At a bound, the
  // stalled handshake that gives way leaves the count and comes back in `victim` (empty if it
  // is gone already) for the caller to drop.
  bool make_room(const asio::ip::address& address, std::shared_ptr<Core>& victim);
  void release_handshake(const Core* core, const asio::ip::address& from);    // under routes_mutex_
  bool pressed() const { return handshakes_ * 2 >= config_.max_handshakes; }  // under routes_mutex_
  void trim_later();

  asio::any_io_executor executor_;
  asio::strand<asio::any_io_executor> strand_;
  asio::steady_timer trim_timer_;
  bool trim_armed_ = false;            // on strand_
  std::shared_ptr<UdpSocket> socket_;  // released on close; connections keep it open
  udp::endpoint local_;
  ServerConfig config_;
  // Derived from the server's private key (or the shared key): a restarted server makes the
  // same tokens for the same connection IDs.
  std::array<std::uint8_t, 32> reset_secret_{};
  ngtcp2_tstamp reset_second_ = 0;  // on strand_: the second the counts below are for
  unsigned resets_this_second_ = 0;
  unsigned refusals_this_second_ = 0;

  std::mutex routes_mutex_;
  tls::Credentials credentials_;  // under routes_mutex_: replaced on a certificate renewal
  std::unordered_map<std::string, std::shared_ptr<Core>> routes_;
  bool closed_routes_ = false;
  RetryTokens retry_tokens_;
  // Under routes_mutex_: handshakes under way, in total and per client address (oldest first);
  // live connections; Retry packets sent; connections ended since memory was last given back;
  // closed connections in their closing period, in total and per address; handshakes that
  // gave way; closed connections not kept for lack of room.
  std::size_t handshakes_ = 0;
  std::unordered_map<asio::ip::address, std::deque<Pending>> pending_;
  std::size_t connections_ = 0;
  std::uint64_t retries_sent_ = 0;
  std::size_t ended_since_trim_ = 0;
  std::size_t closing_ = 0;
  std::unordered_map<asio::ip::address, std::size_t> closing_from_;
  std::uint64_t evicted_ = 0;
  std::uint64_t closes_not_kept_ = 0;

  bool closed_ = false;  // on strand_
  std::deque<std::shared_ptr<Core>> ready_;
  std::deque<Waiter<Result<std::shared_ptr<Core>>>> accept_waiters_;
};

Result<> ServerImpl::start(tls::Credentials credentials, const udp::endpoint& listen) {
  replace_credentials(std::move(credentials));
  std::string material = "kalondra stateless reset\n";
  if (config_.shared_key)
    material.append(config_.shared_key->secret.begin(), config_.shared_key->secret.end());
  else
    material += config_.key_pem;
  gnutls_hash_fast(GNUTLS_DIG_SHA256, material.data(), material.size(), reset_secret_.data());
  gnutls_memset(material.data(), 0, material.size());
  auto socket = UdpSocket::listen(strand_, listen);
  if (!socket) return std::unexpected(socket.error());
  socket_ = std::move(*socket);
  local_ = socket_->local_endpoint();
  asio::post(strand_, [self = shared_from_this()] { self->arm(); });
  return {};
}

void ServerImpl::arm() {
  if (closed_) return;
  socket_->async_wait_readable(
      asio::bind_executor(strand_, [self = shared_from_this()](boost::system::error_code ec) {
        // Some systems fail the wait with the ICMP answer to an earlier send to a peer that has
        // gone; the socket itself is fine, and its other peers are still there.
        if (!ec || ec == asio::error::connection_reset || ec == asio::error::connection_refused)
          self->on_readable();
      }));
}

std::shared_ptr<Core> ServerImpl::route(const Datagram& d) {
  if (d.bytes.empty()) return nullptr;  // ngtcp2 asserts on an empty datagram
  ngtcp2_version_cid vc{};
  if (ngtcp2_pkt_decode_version_cid(&vc, d.bytes.data(), d.bytes.size(), kServerCidLen) != 0)
    return nullptr;  // garbage, or a version we do not speak
  {
    std::lock_guard lock(routes_mutex_);
    if (auto it = routes_.find(cid_key(vc.dcid, vc.dcidlen)); it != routes_.end())
      return it->second;
  }
  if ((d.bytes[0] & 0x80) == 0) {  // a short header: a connection under way, not a new one
    send_reset(d, vc);
    return nullptr;
  }
  ngtcp2_pkt_hd hd{};
  if (ngtcp2_accept(&hd, d.bytes.data(), d.bytes.size()) != 0 || hd.type != NGTCP2_PKT_INITIAL)
    return nullptr;
  return admit(d, hd);
}

void ServerImpl::send_reset(const Datagram& d, const ngtcp2_version_cid& vc) {
  if (vc.dcidlen != kServerCidLen || d.bytes.size() <= kMinResetSize || !socket_) return;
  const ngtcp2_tstamp second = now_ts() / 1'000'000'000ULL;
  if (second != reset_second_) {
    reset_second_ = second;
    resets_this_second_ = 0;
    refusals_this_second_ = 0;
  }
  if (resets_this_second_ >= kResetsPerSecond) return;
  ++resets_this_second_;
  ngtcp2_cid cid{};
  cid.datalen = vc.dcidlen;
  std::memcpy(cid.data, vc.dcid, vc.dcidlen);
  std::array<std::uint8_t, NGTCP2_STATELESS_RESET_TOKENLEN> token{};
  if (ngtcp2_crypto_generate_stateless_reset_token(token.data(), reset_secret_.data(),
                                                   reset_secret_.size(), &cid) != 0)
    return;
  const std::size_t size = std::min(kMaxResetSize, d.bytes.size() - 1);
  std::array<std::uint8_t, kMaxResetSize> random{};
  gnutls_rnd(GNUTLS_RND_NONCE, random.data(), random.size());
  std::vector<std::uint8_t> packet(size);
  const auto n =
      ngtcp2_pkt_write_stateless_reset(packet.data(), packet.size(), token.data(), random.data(),
                                       size - 1 - NGTCP2_STATELESS_RESET_TOKENLEN);
  if (n <= 0) return;
  packet.resize(static_cast<std::size_t>(n));
  socket_->send(packet, 0, {d.from, d.to, 0});
}

std::shared_ptr<Core> ServerImpl::admit(const Datagram& d, const ngtcp2_pkt_hd& hd) {
  const auto now = now_ts();
  const std::span<const std::uint8_t> token(hd.token.base, hd.token.len);
  std::optional<ngtcp2_cid> original_dcid;
  if (RetryTokens::is_retry_token(token)) {
    // Forged, altered, expired or meant for another address: nothing for it.
    original_dcid = retry_tokens_.check(token, hd.version, hd.dcid, d.from, now);
    if (!original_dcid) return nullptr;
  }
  const auto address = d.from.address();
  bool retry = false;
  tls::Credentials credentials;
  {
    std::lock_guard lock(routes_mutex_);
    if (closed_routes_) return nullptr;
    credentials = credentials_;
    if (!original_dcid && (config_.retry_above == 0 || handshakes_ >= config_.retry_above)) {
      retry = true;
      ++retries_sent_;
    }
  }
  if (retry) {
    // Stateless: the answer carries all the server needs to know the client again.
    const auto packet = retry_tokens_.retry_packet(hd, d.from, now);
    if (!packet.empty()) socket_->send(packet, 0, {d.from, d.to, 0});
    return nullptr;
  }
  auto core = std::make_shared<Core>(executor_, true, config_.idle_timeout);
  std::shared_ptr<Core> victim;
  {
    std::lock_guard lock(routes_mutex_);
    if (closed_routes_ || !make_room(address, victim)) return nullptr;
    pending_[address].push_back(Pending{core.get(), core, Clock::now()});
    ++handshakes_;
    ++connections_;
  }
  if (victim) victim->evict();
  const auto deadline =
      original_dcid ? config_.handshake_timeout
                    : std::min(config_.handshake_timeout, config_.unvalidated_handshake_timeout);
  std::vector<std::string> keys;
  if (!core->init_server(hd, original_dcid, socket_, local_, d, weak_from_this(), credentials,
                         config_, deadline, keys)) {
    std::lock_guard lock(routes_mutex_);
    release_handshake(core.get(), address);
    --connections_;
    return nullptr;
  }
  {
    std::lock_guard lock(routes_mutex_);
    if (!closed_routes_) {
      for (const auto& k : keys) routes_[k] = core;
      return core;
    }
  }
  core->close_now();  // the server closed meanwhile: this one ends like the others
  return nullptr;
}

bool ServerImpl::make_room(const asio::ip::address& address, std::shared_ptr<Core>& victim) {
  const auto now = Clock::now();
  // Not answered yet, and old enough that an answer should have come.
  auto stalled = [&](const Pending& p) {
    if (now - p.started < kStalledAfter) return false;
    const auto core = p.core.lock();
    return !core || !core->answered();
  };
  auto first_stalled = [&](std::deque<Pending>& list) {
    return std::find_if(list.begin(), list.end(), stalled);
  };
  const auto own = pending_.find(address);
  const std::size_t from_here = own == pending_.end() ? 0 : own->second.size();
  std::deque<Pending>* giver = nullptr;
  std::deque<Pending>::iterator gives;
  asio::ip::address giver_address = address;
  if (from_here >= config_.max_handshakes_per_address) {
    if (own == pending_.end()) return false;  // a bound of 0: this address gets none
    giver = &own->second;
    gives = first_stalled(*giver);
    if (gives == giver->end()) return false;
  } else if (handshakes_ >= config_.max_handshakes) {
    // The address holding the most handshakes gives way; among equals, the one whose stalled
    // handshake is the oldest.
    for (auto& [from, list] : pending_) {
      const auto candidate = first_stalled(list);
      if (candidate == list.end()) continue;
      if (!giver || list.size() > giver->size() ||
          (list.size() == giver->size() && candidate->started < gives->started)) {
        giver = &list;
        gives = candidate;
        giver_address = from;
      }
    }
    if (!giver) return false;
  } else {
    return true;
  }
  victim = gives->core.lock();
  giver->erase(gives);
  --handshakes_;
  ++evicted_;
  // The new client's own list is filled again at once.
  if (giver->empty() && giver_address != address) pending_.erase(giver_address);
  return true;
}

void ServerImpl::release_handshake(const Core* core, const asio::ip::address& from) {
  auto it = pending_.find(from);
  if (it == pending_.end()) return;
  auto& list = it->second;
  // Not found: it gave way to another client and was counted out then.
  auto entry =
      std::find_if(list.begin(), list.end(), [&](const Pending& p) { return p.id == core; });
  if (entry != list.end()) {
    list.erase(entry);
    if (handshakes_ > 0) --handshakes_;
  }
  if (list.empty()) pending_.erase(it);
}

bool ServerImpl::keep_closing(const udp::endpoint& from) {
  std::lock_guard lock(routes_mutex_);
  auto& here = closing_from_[from.address()];
  if (closing_ >= kMaxClosing || here >= kMaxClosingPerAddress) {
    if (here == 0) closing_from_.erase(from.address());
    ++closes_not_kept_;
    return false;
  }
  ++here;
  ++closing_;
  return true;
}

void ServerImpl::connection_gone(const udp::endpoint& from, bool was_closing) {
  bool trim = false;
  {
    std::lock_guard lock(routes_mutex_);
    if (was_closing) {
      if (closing_ > 0) --closing_;
      if (auto it = closing_from_.find(from.address());
          it != closing_from_.end() && --it->second == 0)
        closing_from_.erase(it);
    }
    if (connections_ > 0) --connections_;
    trim = ++ended_since_trim_ >= kTrimAfterEnds;
  }
  if (trim) asio::post(strand_, [self = shared_from_this()] { self->trim_later(); });
}

void ServerImpl::trim_later() {
  // At most once per kTrimDelay, so a long burst of ends costs little.
  if (closed_ || trim_armed_) return;
  trim_armed_ = true;
  trim_timer_.expires_after(kTrimDelay);
  trim_timer_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
    self->trim_armed_ = false;
    if (ec || self->closed_) return;
    {
      std::lock_guard lock(self->routes_mutex_);
      self->ended_since_trim_ = 0;
    }
    give_back_free_memory();
  });
}

void ServerImpl::on_readable() {
  // Consecutive datagrams of one connection reach its strand as one batch.
  std::vector<std::pair<std::shared_ptr<Core>, std::vector<Datagram>>> batches;
  std::size_t taken = 0;
  while (taken < kReadBurst && !closed_) {
    const auto received = socket_->receive();
    if (received.empty()) break;
    for (const auto& r : received) {
      ++taken;
      Datagram d{std::vector<std::uint8_t>(r.bytes.begin(), r.bytes.end()), r.from, r.to, r.ecn};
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
  }
  for (auto& [core, batch] : batches) {
    asio::post(core->strand(),
               [core, b = std::move(batch)]() mutable { core->on_datagrams(std::move(b)); });
  }
  if (!closed_) {
    if (auto peers = socket_->take_refusals(); !peers.empty()) refused(peers);
  }
  arm();
}

void ServerImpl::refused(const std::vector<udp::endpoint>& peers) {
  const ngtcp2_tstamp second = now_ts() / 1'000'000'000ULL;
  if (second != reset_second_) {
    reset_second_ = second;
    resets_this_second_ = 0;
    refusals_this_second_ = 0;
  }
  std::vector<std::shared_ptr<Core>> told;
  for (const auto& peer : peers) {
    if (refusals_this_second_ >= kRefusalsPerSecond) break;
    ++refusals_this_second_;
    std::lock_guard lock(routes_mutex_);
    for (const auto& [key, core] : routes_) {
      if (core->remote() == peer && std::find(told.begin(), told.end(), core) == told.end())
        told.push_back(core);
    }
  }
  for (auto& core : told) core->note_refusal();
}

void ServerImpl::on_ready(std::shared_ptr<Core> core) {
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
  return on_strand<R>(
      shared_from_this(),
      [](ServerImpl& s, Waiter<R> w) {
        while (!s.ready_.empty()) {
          auto core = std::move(s.ready_.front());
          s.ready_.pop_front();
          if (!core->is_closed()) return w.complete(std::move(core));
        }
        if (s.closed_) return w.complete(fail("el servidor QUIC está cerrado", ErrorKind::Io));
        s.accept_waiters_.push_back(std::move(w));
      },
      [](ServerImpl& s, std::uint64_t id) { cancel_queued(s.accept_waiters_, id); });
}

void ServerImpl::close() {
  asio::post(strand_, [self = shared_from_this()] {
    if (self->closed_) return;
    self->closed_ = true;
    self->trim_timer_.cancel();
    self->socket_->cancel();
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
      routes.swap(self->routes_);
    }
    for (auto& [key, core] : routes) core->close_now();
  });
}

class ServerHandle final : public Server {
 public:
  explicit ServerHandle(std::shared_ptr<ServerImpl> impl) : impl_(std::move(impl)) {}
  ~ServerHandle() override { impl_->close(); }

  Task<Result<std::shared_ptr<Connection>>> accept() override {
    auto core = co_await impl_->accept();
    if (!core) co_return std::unexpected(core.error());
    co_return make_connection(std::move(*core));
  }
  udp::endpoint local_endpoint() const override { return impl_->local_endpoint(); }
  std::size_t handshakes_under_way() const override { return impl_->load().handshakes; }
  void close() override { impl_->close(); }
  Result<> replace_certificate(const std::string& cert_pem, const std::string& key_pem) override {
    auto credentials = tls::server_credentials(cert_pem, key_pem);
    if (!credentials) return std::unexpected(credentials.error());
    impl_->replace_credentials(std::move(*credentials));
    return {};
  }

 private:
  std::shared_ptr<ServerImpl> impl_;

  friend detail::ServerLoad detail::server_load(const Server& server);
  friend std::size_t detail::handshakes_from(const Server& server,
                                             const asio::ip::address& address);
};

Result<udp::endpoint> parse_listen(const std::string& listen) {
  const std::string what = fill("dirección de escucha no válida: {}", listen);
  auto hp = net::parse_host_port(listen);
  if (!hp) return std::unexpected(std::move(hp.error()).context(what));
  auto address = net::listen_address(hp->host);
  if (!address) return std::unexpected(std::move(address.error()).context(what));
  return udp::endpoint(*address, hp->port);
}

}  // namespace

namespace detail {

ServerLoad server_load(const Server& server) {
  return static_cast<const ServerHandle&>(server).impl_->load();
}

std::size_t handshakes_from(const Server& server, const asio::ip::address& address) {
  return static_cast<const ServerHandle&>(server).impl_->handshakes_from(address);
}

}  // namespace detail

Result<std::shared_ptr<Server>> Server::create(asio::any_io_executor executor,
                                               ServerConfig config) {
  auto listen = parse_listen(config.listen);
  if (!listen) return std::unexpected(listen.error());
  auto credentials = config.shared_key
                         ? tls::shared_key_credentials(*config.shared_key, config.alpn, true)
                         : tls::server_credentials(config.cert_pem, config.key_pem);
  if (!credentials) return std::unexpected(credentials.error());
  auto impl = std::make_shared<ServerImpl>(executor, std::move(config));
  if (auto r = impl->start(std::move(*credentials), *listen); !r) return std::unexpected(r.error());
  return std::make_shared<ServerHandle>(std::move(impl));
}

}  // namespace kalondra::quic
