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
#include <deque>
#include <mutex>

#include "base/fill.h"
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
class StreamOutbox final : public Outbox {
 public:
  StreamOutbox(asio::any_io_executor executor, ByteStreamPtr stream, std::size_t limit)
      : stream_(std::move(stream)), limit_(limit), wake_(executor, 1) {}

  void push(protocol::Msg m) override {
    {
      std::lock_guard lock(mutex_);
      if (closed_) return;
      if (queue_.size() >= limit_) {
        closed_ = true;
        queue_.clear();
        stream_->reset();
      } else {
        queue_.push_back(std::move(m));
      }
    }
    wake_.try_send(boost::system::error_code{});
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
      std::deque<protocol::Msg> batch;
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
  std::mutex mutex_;
  std::deque<protocol::Msg> queue_;
  bool closed_ = false;
  asio::experimental::concurrent_channel<void(boost::system::error_code)> wake_;
};

// A relay stream after its "relay_open": its line reader (which may hold bytes already) and
// the stream, waiting in the hub for the other side or about to be joined.
class StreamEnd final : public RelayEnd, public std::enable_shared_from_this<StreamEnd> {
 public:
  StreamEnd(asio::any_io_executor executor, ByteStreamPtr stream,
            std::unique_ptr<protocol::MsgStream> lines)
      : executor_(std::move(executor)), stream_(std::move(stream)), lines_(std::move(lines)) {}

  void abandon(std::string why) override {
    asio::co_spawn(executor_, refuse(shared_from_this(), error_msg("sin_pareja", std::move(why))),
                   asio::detached);
  }

  static Task<void> refuse(std::shared_ptr<StreamEnd> self, protocol::Msg m) {
    auto written = co_await self->lines_->write_msg(m);
    if (written) co_await self->stream_->finish();
  }

  asio::any_io_executor executor_;
  ByteStreamPtr stream_;
  std::unique_ptr<protocol::MsgStream> lines_;
};

}  // namespace

// Counts a running task of the service for as long as it lives.
class TaskCount {
 public:
  explicit TaskCount(std::atomic<int>& n) : n_(n) { ++n_; }
  ~TaskCount() { --n_; }
  TaskCount(const TaskCount&) = delete;
  TaskCount& operator=(const TaskCount&) = delete;

 private:
  std::atomic<int>& n_;
};

struct Service::Impl : std::enable_shared_from_this<Service::Impl> {
  Impl(asio::any_io_executor ex, Hub& h, ServiceSettings s)
      : executor(std::move(ex)), hub(h), settings(s), sweep_strand(asio::make_strand(executor)),
        sweep_timer(sweep_strand) {}

  Task<void> signalling(ConnectionId conn, std::string endpoint, ByteStreamPtr stream);
  Task<void> relay_stream(ConnectionId conn, ByteStreamPtr stream);
  Task<void> join(std::shared_ptr<StreamEnd> first, std::shared_ptr<StreamEnd> second,
                  RelayJoin who, std::string ticket);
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
};

Service::Service(asio::any_io_executor executor, Hub& hub, ServiceSettings settings)
    : impl_(std::make_shared<Impl>(std::move(executor), hub, settings)) {}

Service::~Service() = default;

Task<void> Service::serve(std::shared_ptr<quic::Connection> connection) {
  auto impl = impl_;
  TaskCount counted(impl->tasks);
  const ConnectionId conn = impl->hub.new_connection_id();
  auto first = co_await connection->accept_stream();
  if (!first) co_return;
  // Each stream's task runs on a strand of its own, so its parts never run at once.
  asio::co_spawn(asio::make_strand(impl->executor),
                 impl->signalling(conn, connection->remote_address(), *first), asio::detached);
  for (;;) {
    auto stream = co_await connection->accept_stream();
    if (!stream) break;
    asio::co_spawn(asio::make_strand(impl->executor), impl->relay_stream(conn, *stream),
                   asio::detached);
  }
}

Task<void> Service::Impl::signalling(ConnectionId conn, std::string endpoint,
                                     ByteStreamPtr stream) {
  auto self = shared_from_this();
  TaskCount counted(tasks);
  protocol::MsgStream lines(stream);
  auto outbox = std::make_shared<StreamOutbox>(executor, stream, settings.outbox_limit);
  Session session(hub, conn, std::move(endpoint), outbox);

  auto reader = [&]() -> Task<void> {
    for (;;) {
      auto m = co_await lines.read_msg();
      if (!m) {
        if (m.error().kind() == ErrorKind::InvalidData) session.refuse_unreadable(m.error());
        break;
      }
      if (session.handle(*m) == Session::Next::Close) break;
    }
    outbox->close();
  };
  using namespace asio::experimental::awaitable_operators;
  co_await (reader() && outbox->run_writer(lines));
}

Task<void> Service::Impl::relay_stream(ConnectionId conn, ByteStreamPtr stream) {
  auto self = shared_from_this();
  TaskCount counted(tasks);
  auto lines = std::make_unique<protocol::MsgStream>(stream);

  // A stream that never says what it is for is not kept.
  asio::steady_timer deadline(co_await asio::this_coro::executor, settings.first_line_timeout);
  deadline.async_wait([stream](boost::system::error_code ec) {
    if (!ec) stream->reset();
  });
  auto first = co_await lines->read_msg();
  deadline.cancel();

  auto end = std::make_shared<StreamEnd>(executor, stream, std::move(lines));
  if (!first) {
    if (first.error().kind() == ErrorKind::InvalidData) {
      co_await StreamEnd::refuse(end, error_msg("mensaje_no_valido",
                                                fill("mensaje no válido: {}",
                                                     first.error().root().substr(0, 64))));
    }
    co_return;
  }
  if (first->type != "relay_open" || !first->ticket) {
    co_await StreamEnd::refuse(
        end, error_msg("se_esperaba_relay_open",
                       "este flujo debe empezar con relay_open y un ticket"));
    co_return;
  }
  const std::string ticket = *first->ticket;
  auto joined = hub.open_relay(conn, ticket, end);
  if (!joined) {
    co_await StreamEnd::refuse(end, error_msg(joined.error().code, joined.error().message));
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
  auto first_ok = co_await first->lines_->write_msg(ok);
  Result<> second_ok = first_ok;
  if (first_ok) second_ok = co_await second->lines_->write_msg(ok);
  if (!first_ok || !second_ok) {
    first->stream_->reset();
    second->stream_->reset();
    hub.log(fill("túnel entre {} y {} fallido al confirmarlo (ticket {})", a, b,
                 short_secret(ticket)));
  } else {
    hub.log(fill("túnel abierto entre {} y {} (ticket {})", a, b, short_secret(ticket)));
    auto ha = std::move(*first->lines_).into_halves();
    auto hb = std::move(*second->lines_).into_halves();
    auto totals = co_await relay_streams(ha.reader, *ha.writer, hb.reader, *hb.writer,
                                         settings.relay_buffer);
    hub.log(fill("túnel cerrado entre {} y {}: {} bytes de {} a {}, {} bytes de {} a {}{}", a, b,
                 totals.a_to_b, a, b, totals.b_to_a, b, a,
                 totals.clean ? "" : " (interrumpido)"));
  }
  hub.close_relay(a);
  hub.close_relay(b);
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
