#include "rendezvous/service.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "base/fill.h"
#include "rendezvous/log.h"
#include "protocol/msg_stream.h"
#include "rendezvous/session.h"

namespace kalondra::rendezvous {
namespace {

namespace asio = boost::asio;
using asio::use_awaitable;

protocol::Msg error_msg(std::string code, std::string message) {
  protocol::Msg m;
  m.type = "error";
  m.code = std::move(code);
  m.message = std::move(message);
  return m;
}

// Messages for one signalling stream, written by one writer task in order. push never waits:
// a client that does not read its answers is cut off once `limit` of them pile up.
// The hub's log gets one line when that happens, naming the connection and its device.
class StreamOutbox final : public Outbox {
 public:
  StreamOutbox(asio::any_io_executor executor, ByteStreamPtr stream, std::size_t limit, Hub& hub,
               std::string endpoint)
      : stream_(std::move(stream)),
        limit_(limit),
        hub_(hub),
        endpoint_(std::move(endpoint)),
        wake_(executor, 1) {}

  void push(protocol::Msg m) override {
    bool cut_off = false;
    std::string device;
    {
      std::lock_guard lock(mutex_);
      if (closed_) return;
      if (queue_.size() >= limit_) {
        closed_ = true;
        cut_off = true;
        device = device_;
        queue_.clear();
        stream_->reset();
      } else {
        queue_.push_back(std::move(m));
      }
    }
    if (cut_off) {
      hub_.log(
          fill("conexión de {}{} cortada: dejó {} respuestas sin leer (manda más de lo que "
               "lee, p. ej. una ráfaga de ping)",
               endpoint_, device.empty() ? std::string() : fill(" ({})", device), limit_));
    }
    wake_.try_send(boost::system::error_code{});
  }

  // The device registered on this stream, for the log line.
  void set_device(std::string device) {
    std::lock_guard lock(mutex_);
    device_ = std::move(device);
  }

  // No more messages; the writer sends what is queued and ends.
  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    wake_.try_send(boost::system::error_code{});
  }

  Task<void> run_writer(protocol::MsgStream& stream) {
    for (;;) {
      std::vector<protocol::Msg> batch;  // unlike a deque, holds no memory while empty
      bool closed;
      {
        std::lock_guard lock(mutex_);
        batch.swap(queue_);
        closed = closed_;
      }
      for (const auto& m : batch) {
        auto written = co_await stream.write_msg(m);
        if (!written) {
          close();
          co_return;
        }
      }
      if (batch.empty()) {
        if (closed) break;
        co_await wake_.async_receive(asio::as_tuple(use_awaitable));
      }
    }
    co_await stream.stream().finish();
  }

 private:
  ByteStreamPtr stream_;
  std::size_t limit_;
  Hub& hub_;
  std::string endpoint_;
  std::mutex mutex_;
  std::vector<protocol::Msg> queue_;
  std::string device_;
  bool closed_ = false;
  asio::experimental::concurrent_channel<void(boost::system::error_code)> wake_;
};

// A relay stream after its first line ("relay_open", or a node link's "node_relay"): its
// reader (which may hold bytes already) and the stream, waiting in the hub for the other side or
// about to be joined.
class StreamEnd final : public RelayEnd, public std::enable_shared_from_this<StreamEnd> {
 public:
  StreamEnd(asio::any_io_executor executor, protocol::BufferedReader reader, ByteStreamPtr stream)
      : executor_(std::move(executor)), reader_(std::move(reader)), stream_(std::move(stream)) {}

  void abandon(std::string why) override {
    asio::co_spawn(executor_, refuse(shared_from_this(), error_msg("sin_pareja", std::move(why))),
                   asio::detached);
  }

  static Task<void> refuse(std::shared_ptr<StreamEnd> self, protocol::Msg m) {
    auto written = co_await protocol::write_msg(*self->stream_, m);
    if (written) co_await self->stream_->finish();
  }

  asio::any_io_executor executor_;
  protocol::BufferedReader reader_;
  ByteStreamPtr stream_;
};

}  // namespace

// Who is connected: every connection served, and per address those not registered yet.
class Admissions {
 public:
  Admissions(std::size_t max_total, std::size_t max_unregistered, Metrics& metrics)
      : max_total_(max_total), max_unregistered_(max_unregistered), metrics_(metrics) {}

  // A refusal, or nothing once the connection is counted (until leave()).
  std::optional<Refusal> enter(const std::string& address) {
    std::lock_guard lock(mutex_);
    if (total_ >= max_total_) {
      metrics_.refused(Limit::Connections);
      return Refusal{"servidor_lleno", "el servidor está lleno; vuelve a intentarlo más tarde"};
    }
    auto& waiting = unregistered_[address];
    if (waiting >= max_unregistered_) {
      metrics_.refused(Limit::UnregisteredPerAddress);
      return Refusal{"demasiadas_conexiones",
                     "demasiadas conexiones sin registrar desde esta dirección; vuelve a "
                     "intentarlo más tarde"};
    }
    ++total_;
    ++waiting;
    metrics_.connection_admitted();
    return std::nullopt;
  }
  void registered(const std::string& address) {
    std::lock_guard lock(mutex_);
    forget_unregistered(address);
  }
  void leave(const std::string& address, bool was_registered) {
    std::lock_guard lock(mutex_);
    --total_;
    metrics_.connection_left();
    if (!was_registered) forget_unregistered(address);
  }

 private:
  void forget_unregistered(const std::string& address) {
    auto it = unregistered_.find(address);
    if (it != unregistered_.end() && --it->second == 0) unregistered_.erase(it);
  }

  std::mutex mutex_;
  std::size_t max_total_, max_unregistered_;
  std::size_t total_ = 0;
  std::unordered_map<std::string, std::size_t> unregistered_;
  Metrics& metrics_;
};

// One served connection's place in the admissions, and whether it registered in time.
struct Admitted {
  Admitted(Admissions& a, std::string addr) : admissions(a), address(std::move(addr)) {}
  ~Admitted() { admissions.leave(address, registered); }
  Admitted(const Admitted&) = delete;
  Admitted& operator=(const Admitted&) = delete;

  void mark_registered() {
    if (registered.exchange(true)) return;
    admissions.registered(address);
  }

  Admissions& admissions;
  std::string address;
  std::atomic<bool> registered{false};
};

struct Service::Impl : std::enable_shared_from_this<Service::Impl> {
  Impl(asio::any_io_executor ex, Hub& h, ServiceSettings s)
      : executor(std::move(ex)),
        hub(h),
        settings(s),
        sweep_strand(asio::make_strand(executor)),
        sweep_timer(sweep_strand),
        admissions(settings.max_connections, settings.unregistered_per_address, h.metrics()) {}

  Task<void> refuse(std::shared_ptr<quic::Connection> connection, Refusal why);
  Task<void> signalling(ConnectionId conn, std::string endpoint, ByteStreamPtr stream,
                        std::shared_ptr<Admitted> admitted);
  Task<void> relay_stream(ConnectionId conn, ByteStreamPtr stream);
  Task<void> join(std::shared_ptr<StreamEnd> first, std::shared_ptr<StreamEnd> second,
                  RelayJoin who, std::string ticket);
  Task<void> pipe_to_node(std::shared_ptr<StreamEnd> end, RelayJoin who, std::string ticket);
  Task<void> sweep_loop();

  asio::any_io_executor executor;
  Hub& hub;
  ServiceSettings settings;
  asio::strand<asio::any_io_executor> sweep_strand;
  asio::steady_timer sweep_timer;
  std::atomic<bool> stopped{false};
  std::atomic<int> tasks{0};
  std::mutex servers_mutex;
  std::vector<std::weak_ptr<quic::Server>> servers;
  Admissions admissions;
  NodeDialer* dialer = nullptr;
};

Service::Service(asio::any_io_executor executor, Hub& hub, ServiceSettings settings)
    : impl_(std::make_shared<Impl>(std::move(executor), hub, settings)) {}

Service::~Service() = default;

Task<void> Service::serve(std::shared_ptr<quic::Connection> connection) {
  auto impl = impl_;
  TaskCount counted(impl->tasks);
  const std::string address = connection->remote_endpoint().address().to_string();
  if (auto refusal = impl->admissions.enter(address)) {
    impl->hub.log(
        fill("conexión de {} rechazada: {}", connection->remote_address(), refusal->message));
    co_await impl->refuse(std::move(connection), std::move(*refusal));
    co_return;
  }
  auto admitted = std::make_shared<Admitted>(impl->admissions, address);

  // A connection that does not register in time is closed, whatever it is waiting for.
  auto deadline =
      std::make_shared<asio::steady_timer>(impl->executor, impl->settings.registration_timeout);
  deadline->async_wait([deadline, admitted, weak = std::weak_ptr(connection),
                        hub = &impl->hub](boost::system::error_code ec) {
    if (ec || admitted->registered) return;
    if (auto c = weak.lock()) {
      hub->log(fill("conexión de {} cerrada: no se registró a tiempo", c->remote_address()));
      c->close_now();
    }
  });

  const ConnectionId conn = impl->hub.new_connection_id();
  auto first = co_await connection->accept_stream();
  if (first) {
    // Each stream's task runs on a strand of its own, so its parts never run at once.
    asio::co_spawn(asio::make_strand(impl->executor),
                   impl->signalling(conn, connection->remote_address(), *first, admitted),
                   asio::detached);
    for (;;) {
      auto stream = co_await connection->accept_stream();
      if (!stream) break;
      asio::co_spawn(asio::make_strand(impl->executor), impl->relay_stream(conn, *stream),
                     asio::detached);
    }
  }
  deadline->cancel();
}

// Answers the connection's first stream with the refusal, then closes the connection.
Task<void> Service::Impl::refuse(std::shared_ptr<quic::Connection> connection, Refusal why) {
  auto self = shared_from_this();
  asio::steady_timer timer(co_await asio::this_coro::executor, settings.registration_timeout);
  using namespace asio::experimental::awaitable_operators;
  auto first =
      co_await (connection->accept_stream() || timer.async_wait(asio::as_tuple(use_awaitable)));
  if (first.index() == 0) {
    if (auto stream = std::get<0>(std::move(first))) {
      protocol::MsgStream lines(*stream);
      if (co_await lines.write_msg(error_msg(why.code, why.message))) {
        co_await (*stream)->finish();
      }
    }
  }
  co_await connection->close();
}

Task<void> Service::Impl::signalling(ConnectionId conn, std::string endpoint, ByteStreamPtr stream,
                                     std::shared_ptr<Admitted> admitted) {
  auto self = shared_from_this();
  TaskCount counted(tasks);
  protocol::MsgStream lines(stream);
  auto outbox =
      std::make_shared<StreamOutbox>(executor, stream, settings.outbox_limit, hub, endpoint);
  Session session(hub, conn, std::move(endpoint), outbox);

  auto reader = [&]() -> Task<void> {
    for (;;) {
      auto m = co_await lines.read_msg();
      if (!m) {
        if (m.error().kind() == ErrorKind::InvalidData) session.refuse_unreadable(m.error());
        break;
      }
      const bool was_registered = session.registered();
      const auto next = session.handle(*m);
      if (session.registered()) {
        admitted->mark_registered();
        if (!was_registered) outbox->set_device(session.device());
      }
      if (next == Session::Next::Close) break;
    }
    outbox->close();
  };
  using namespace asio::experimental::awaitable_operators;
  co_await (reader() && outbox->run_writer(lines));
}

Task<void> Service::Impl::relay_stream(ConnectionId conn, ByteStreamPtr stream) {
  auto self = shared_from_this();
  TaskCount counted(tasks);
  protocol::MsgStream lines(stream);
  auto first = co_await read_first_msg(lines, stream, settings.first_line_timeout);

  auto end = std::make_shared<StreamEnd>(executor, std::move(lines).into_halves().reader, stream);
  if (!first) {
    if (first.error().kind() == ErrorKind::InvalidData) {
      co_await StreamEnd::refuse(
          end, error_msg("mensaje_no_valido",
                         fill("mensaje no válido: {}", first.error().root().substr(0, 64))));
    }
    co_return;
  }
  if (first->type != "relay_open" || !first->ticket) {
    co_await StreamEnd::refuse(
        end,
        error_msg("se_esperaba_relay_open", "este flujo debe empezar con relay_open y un ticket"));
    co_return;
  }
  const std::string ticket = *first->ticket;
  auto joined = hub.open_relay(conn, ticket, end);
  if (!joined) {
    co_await StreamEnd::refuse(end, error_msg(joined.error().code, joined.error().message));
    co_return;
  }
  if (joined->pipe_to) {
    co_await pipe_to_node(std::move(end), std::move(*joined), ticket);
    co_return;
  }
  if (!joined->partner) {
    hub.log(fill("túnel de {} esperando al otro extremo (ticket {})", joined->device,
                 short_secret(ticket)));
    co_return;  // the hub holds this end until the other side comes or the ticket expires
  }
  auto partner = std::static_pointer_cast<StreamEnd>(joined->partner);
  co_await join(std::move(partner), std::move(end), std::move(*joined), ticket);
}

Task<void> Service::Impl::join(std::shared_ptr<StreamEnd> first, std::shared_ptr<StreamEnd> second,
                               RelayJoin who, std::string ticket) {
  const std::string& a = who.partner_device;  // first came, waited
  const std::string& b = who.device;
  protocol::Msg ok;
  ok.type = "relay_ok";
  auto first_ok = co_await protocol::write_msg(*first->stream_, ok);
  Result<> second_ok = first_ok;
  if (first_ok) second_ok = co_await protocol::write_msg(*second->stream_, ok);
  if (!first_ok || !second_ok) {
    first->stream_->reset();
    second->stream_->reset();
    hub.log(
        fill("túnel entre {} y {} fallido al confirmarlo (ticket {})", a, b, short_secret(ticket)));
  } else {
    hub.log(fill("túnel abierto entre {} y {} (ticket {})", a, b, short_secret(ticket)));
    hub.metrics().relay_started();
    auto totals =
        co_await relay_streams(first->reader_, *first->stream_, second->reader_, *second->stream_,
                               settings.relay_buffer, &hub.metrics().bytes_relayed());
    hub.metrics().relay_ended();
    hub.log(fill("túnel cerrado entre {} y {}: {} de {} a {}, {} de {} a {}{}", a, b,
                 count_of(totals.a_to_b, "byte", "bytes"), a, b,
                 count_of(totals.b_to_a, "byte", "bytes"), b, a,
                 totals.clean ? "" : " (interrumpido)"));
  }
  if (!who.partner_remote) hub.close_relay(a);
  if (!who.device_remote) hub.close_relay(b);
}

Task<void> Service::Impl::pipe_to_node(std::shared_ptr<StreamEnd> end, RelayJoin who,
                                       std::string ticket) {
  const Presence& to = *who.pipe_to;
  Result<ByteStreamPtr> link = fail("este servidor no tiene enlaces con otros nodos");
  if (dialer) link = co_await dialer->open_relay(to, ticket, who.device);
  if (!link) {
    hub.log(fill("túnel de {} hacia el nodo {} fallido (ticket {}): {}", who.device, to.node,
                 short_secret(ticket), link.error().one_line()));
    co_await StreamEnd::refuse(
        end, error_msg("sin_pareja", "no se pudo llegar al servidor del otro dispositivo"));
  } else {
    hub.log(fill("túnel de {} enlazado con el nodo {} de {} (ticket {})", who.device, to.node,
                 who.partner_device, short_secret(ticket)));
    // The node there joins the two ends and says relay_ok; from here on bytes pass unchanged.
    protocol::BufferedReader there(*link);
    hub.metrics().relay_started();
    auto totals = co_await relay_streams(end->reader_, *end->stream_, there, **link,
                                         settings.relay_buffer, &hub.metrics().bytes_relayed());
    hub.metrics().relay_ended();
    hub.log(fill("túnel de {} por el nodo {} cerrado: {} hacia allí, {} desde allí{}", who.device,
                 to.node, count_of(totals.a_to_b, "byte", "bytes"),
                 count_of(totals.b_to_a, "byte", "bytes"), totals.clean ? "" : " (interrumpido)"));
  }
  hub.close_relay(who.device);
}

Task<void> Service::Impl::sweep_loop() {
  auto self = shared_from_this();
  while (!stopped) {
    sweep_timer.expires_after(settings.sweep_period);
    co_await sweep_timer.async_wait(asio::as_tuple(use_awaitable));
    if (stopped) break;
    hub.sweep();
  }
}

Task<void> Service::run(std::shared_ptr<quic::Server> server) {
  auto impl = impl_;
  TaskCount counted(impl->tasks);
  {
    std::lock_guard lock(impl->servers_mutex);
    impl->servers.push_back(server);
  }
  asio::co_spawn(impl->sweep_strand, impl->sweep_loop(), asio::detached);
  while (!impl->stopped) {
    auto connection = co_await server->accept();
    if (!connection) break;
    asio::co_spawn(impl->executor, serve(*connection), asio::detached);
  }
}

void Service::set_node_dialer(NodeDialer& dialer) { impl_->dialer = &dialer; }

Task<void> Service::serve_node_relay(std::string from_node, std::string ticket, std::string device,
                                     protocol::BufferedReader reader, ByteStreamPtr stream) {
  auto impl = impl_;
  TaskCount counted(impl->tasks);
  auto end = std::make_shared<StreamEnd>(impl->executor, std::move(reader), std::move(stream));
  auto joined = impl->hub.open_relay_from_node(from_node, ticket, device, end);
  if (!joined) {
    co_await StreamEnd::refuse(end, error_msg(joined.error().code, joined.error().message));
    co_return;
  }
  if (!joined->partner) {
    impl->hub.log(fill("túnel de {} (nodo {}) esperando al otro extremo (ticket {})", device,
                       from_node, short_secret(ticket)));
    co_return;
  }
  auto partner = std::static_pointer_cast<StreamEnd>(joined->partner);
  co_await impl->join(std::move(partner), std::move(end), std::move(*joined), ticket);
}

int Service::running_tasks() const { return impl_->tasks; }

void Service::stop() {
  impl_->stopped = true;
  asio::post(impl_->sweep_strand, [impl = impl_] { impl->sweep_timer.cancel(); });
  std::lock_guard lock(impl_->servers_mutex);
  for (auto& weak : impl_->servers) {
    if (auto server = weak.lock()) server->close();
  }
}

}  // namespace kalondra::rendezvous
