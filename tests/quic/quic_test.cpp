// The transport end to end on loopback: an in-process server and clients on a two-thread
// io_context, with a certificate made by make_self_signed.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <array>
#include <atomic>
#include <future>
#include <numeric>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "quic/detail.h"
#include "quic/loopback_fixture.h"
#include "quic/quic.h"
#include "support/pattern.h"
#include "support/system.h"

namespace kalondra::quic {
namespace {

namespace asio = boost::asio;
using udp = asio::ip::udp;
using namespace std::chrono_literals;
using testing::echo_connection;
using testing::echo_server;
using Bytes = std::vector<std::uint8_t>;

using kalondra::testing::pattern;

std::span<const std::uint8_t> as_bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Reads until the end of the stream; an error ends the read with that error.
Task<Result<Bytes>> read_to_end(ByteStreamPtr stream) {
  Bytes out;
  std::array<std::uint8_t, 16384> buf{};
  for (;;) {
    auto n = co_await stream->read_some(buf);
    if (!n) co_return std::unexpected(n.error());
    if (*n == 0) co_return out;
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }
}

// Sends `text` on a new stream of `c`, finishes it, and reads what comes back to its end.
Task<Result<Bytes>> round_trip(std::shared_ptr<Connection> c, std::string text) {
  auto s = co_await c->open_stream();
  if (!s) co_return std::unexpected(s.error());
  if (auto w = co_await (*s)->write_all(as_bytes(text)); !w) co_return std::unexpected(w.error());
  if (auto f = co_await (*s)->finish(); !f) co_return std::unexpected(f.error());
  co_return co_await read_to_end(*s);
}

// A loopback UDP forwarder between clients and the server that can go silent in both directions
// at once, as a device whose process or network vanished without a word would. Held by
// shared_ptr; close() stops it.
class Forwarder : public std::enable_shared_from_this<Forwarder> {
 public:
  Forwarder(asio::io_context& io, udp::endpoint server)
      : strand_(asio::make_strand(io)),
        front_(strand_, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
        back_(strand_, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
        server_(server) {}

  void start() {
    asio::post(strand_, [self = shared_from_this()] {
      self->from_client();
      self->from_server();
    });
  }
  udp::endpoint endpoint() const { return front_.local_endpoint(); }
  void cut() { cut_ = true; }
  void close() {
    asio::post(strand_, [self = shared_from_this()] {
      self->front_.close();
      self->back_.close();
    });
  }

 private:
  void from_client() {
    front_.async_receive_from(
        asio::buffer(up_), client_,
        [self = shared_from_this()](boost::system::error_code ec, std::size_t n) {
          if (ec == asio::error::operation_aborted || !self->front_.is_open()) return;
          boost::system::error_code ignored;
          if (!ec && !self->cut_)
            self->back_.send_to(asio::buffer(self->up_, n), self->server_, 0, ignored);
          self->from_client();
        });
  }
  void from_server() {
    back_.async_receive_from(
        asio::buffer(down_), sender_,
        [self = shared_from_this()](boost::system::error_code ec, std::size_t n) {
          if (ec == asio::error::operation_aborted || !self->back_.is_open()) return;
          boost::system::error_code ignored;
          if (!ec && !self->cut_)
            self->front_.send_to(asio::buffer(self->down_, n), self->client_, 0, ignored);
          self->from_server();
        });
  }

  asio::strand<asio::io_context::executor_type> strand_;
  udp::socket front_, back_;
  udp::endpoint server_, client_, sender_;
  std::array<std::uint8_t, 65536> up_{}, down_{};
  std::atomic<bool> cut_{false};
};

class QuicTest : public testing::LoopbackFixture {
 protected:
  void close_more() override {
    for (auto& f : forwarders_) f->close();
    forwarders_.clear();
  }

  template <class T>
  T run(Task<T> task) {
    return asio::co_spawn(io_, std::move(task), asio::use_future).get();
  }

  void start_server(std::chrono::milliseconds idle = 90'000ms,
                    const std::string& listen = "127.0.0.1:0",
                    std::chrono::milliseconds keep_alive = ServerConfig{}.keep_alive) {
    auto s = Server::create(io_.get_executor(),
                            ServerConfig{listen, cert_.cert_pem, cert_.key_pem, idle, keep_alive});
    ASSERT_TRUE(s) << s.error().one_line();
    server_ = *s;
  }

  void start_echo_server(const std::string& listen = "127.0.0.1:0") {
    start_server(90'000ms, listen);
    asio::co_spawn(io_, echo_server(server_), asio::detached);
  }

  // A client connection and the server's side of it (an error when the client did not connect).
  std::pair<std::shared_ptr<Connection>, Result<std::shared_ptr<Connection>>> connect_both(
      std::chrono::milliseconds idle = 90'000ms) {
    auto accepted = asio::co_spawn(io_, server_->accept(), asio::use_future);
    auto client = connect_insecure(idle);
    if (!client) return {nullptr, fail("el cliente no conectó")};
    return {client, accepted.get()};
  }

  std::shared_ptr<Connection> connect_insecure(std::chrono::milliseconds idle = 90'000ms) {
    auto c = run(connect(server_endpoint(), ClientConfig{"localhost", true, idle}));
    EXPECT_TRUE(c) << c.error().one_line();
    return c ? *c : nullptr;
  }

  std::shared_ptr<Forwarder> start_forwarder() {
    auto f = std::make_shared<Forwarder>(io_, server_endpoint());
    f->start();
    forwarders_.push_back(f);
    return f;
  }

  std::vector<std::shared_ptr<Forwarder>> forwarders_;
};

TEST_F(QuicTest, EchoOnOneStream) {
  start_echo_server();
  auto conn = connect_insecure();
  ASSERT_TRUE(conn);
  auto reply = run(round_trip(conn, "{\"type\":\"hello\"}\n"));
  ASSERT_TRUE(reply) << reply.error().one_line();
  EXPECT_EQ(std::string(reply->begin(), reply->end()), "{\"type\":\"hello\"}\n");
  EXPECT_FALSE(conn->is_closed());
  EXPECT_EQ(conn->remote_address(),
            "127.0.0.1:" + std::to_string(server_->local_endpoint().port()));
}

// The client's estimate of the round trip comes from the handshake's own acknowledgements, so it
// is there once connected; on loopback it is far below a second. Only the client reads it.
TEST_F(QuicTest, ClientKnowsTheRoundTripOnceConnected) {
  start_echo_server();
  auto conn = connect_insecure();
  ASSERT_TRUE(conn);
  auto reply = run(round_trip(conn, "x\n"));
  ASSERT_TRUE(reply) << reply.error().one_line();
  EXPECT_GT(conn->round_trip().count(), 0);
  EXPECT_LT(conn->round_trip(), std::chrono::seconds(1));
}

// A server listening on every address answers from the one the client wrote to (a client's
// connected socket takes nothing else).
TEST_F(QuicTest, ServerOnAllAddressesAnswers) {
  start_echo_server("0.0.0.0:0");
  auto conn = connect_insecure();
  ASSERT_TRUE(conn);
  auto reply = run(round_trip(conn, "todas"));
  ASSERT_TRUE(reply) << reply.error().one_line();
  EXPECT_EQ(std::string(reply->begin(), reply->end()), "todas");
}

TEST_F(QuicTest, ServerSeesClientAddressAndPeerOpenedStreams) {
  start_server();
  auto [client, server_conn] = connect_both();
  ASSERT_TRUE(client);
  ASSERT_TRUE(server_conn) << server_conn.error().one_line();
  EXPECT_TRUE((*server_conn)->remote_address().starts_with("127.0.0.1:"));

  // The server opens a stream; the client accepts it.
  auto got = run([](std::shared_ptr<Connection> server_side,
                    std::shared_ptr<Connection> client_side) -> Task<Result<Bytes>> {
    auto s = co_await server_side->open_stream();
    if (!s) co_return std::unexpected(s.error());
    (void)co_await (*s)->write_all(as_bytes("desde el servidor"));
    (void)co_await (*s)->finish();
    auto in = co_await client_side->accept_stream();
    if (!in) co_return std::unexpected(in.error());
    co_return co_await read_to_end(*in);
  }(*server_conn, client));
  ASSERT_TRUE(got) << got.error().one_line();
  EXPECT_EQ(std::string(got->begin(), got->end()), "desde el servidor");
}

// A client bound to another loopback address reaches the server from it, and the answers find
// their way back (the handshake completes).
TEST_F(QuicTest, ClientBoundToAChosenAddressIsSeenFromIt) {
  if (kalondra::testing::running_under_wine())
    GTEST_SKIP() << "wine sends every loopback datagram from 127.0.0.1, whatever address the "
                    "socket is bound to";
  start_server();
  auto accepted = asio::co_spawn(io_, server_->accept(), asio::use_future);
  const auto local = asio::ip::make_address_v4("127.3.2.1");
  auto client =
      run(detail::connect_from(server_endpoint(), ClientConfig{"localhost", true}, local));
  ASSERT_TRUE(client) << client.error().one_line();
  auto server_conn = accepted.get();
  ASSERT_TRUE(server_conn) << server_conn.error().one_line();
  EXPECT_TRUE((*server_conn)->remote_address().starts_with("127.3.2.1:"))
      << (*server_conn)->remote_address();
}

// More streams than the server's initial stream limit (100), all at once: the limit is raised
// as streams end, and every stream gets back exactly its own bytes.
TEST_F(QuicTest, ManyConcurrentStreamsOnOneConnection) {
  start_echo_server();
  auto conn = connect_insecure();
  ASSERT_TRUE(conn);
  constexpr int kStreams = 150;
  std::vector<std::future<Result<bool>>> results;
  for (int i = 0; i < kStreams; ++i) {
    results.push_back(asio::co_spawn(
        io_,
        [](std::shared_ptr<Connection> c, int n) -> Task<Result<bool>> {
          auto s = co_await c->open_stream();
          if (!s) co_return std::unexpected(s.error());
          const Bytes payload = pattern(4000 + static_cast<std::size_t>(n) * 37, n);
          if (auto w = co_await (*s)->write_all(payload); !w) co_return std::unexpected(w.error());
          if (auto f = co_await (*s)->finish(); !f) co_return std::unexpected(f.error());
          auto back = co_await read_to_end(*s);
          if (!back) co_return std::unexpected(back.error());
          co_return *back == payload;
        }(conn, i),
        asio::use_future));
  }
  for (int i = 0; i < kStreams; ++i) {
    auto r = results[i].get();
    ASSERT_TRUE(r) << "flujo " << i << ": " << r.error().one_line();
    EXPECT_TRUE(*r) << "flujo " << i;
  }
}

// 32 MB each way at the same time on one stream; reader and writer are different tasks, and
// flow control holds each sender back until the other side reads.
TEST_F(QuicTest, LargeTransferBothDirectionsIsByteExact) {
  start_server();
  constexpr std::size_t kSize = 32 * 1024 * 1024;
  const Bytes up = pattern(kSize, 1);
  const Bytes down = pattern(kSize, 2);

  auto writer = [](ByteStreamPtr s, const Bytes* data) -> Task<Result<>> {
    for (std::size_t off = 0; off < data->size(); off += 256 * 1024) {
      const auto n = std::min<std::size_t>(256 * 1024, data->size() - off);
      if (auto w = co_await s->write_all(std::span(data->data() + off, n)); !w) co_return w;
    }
    co_return co_await s->finish();
  };

  auto server_side = asio::co_spawn(
      io_,
      [](std::shared_ptr<Server> server, const Bytes* down_data,
         decltype(writer) write) -> Task<Result<Bytes>> {
        auto c = co_await server->accept();
        if (!c) co_return std::unexpected(c.error());
        auto s = co_await (*c)->accept_stream();
        if (!s) co_return std::unexpected(s.error());
        auto ex = co_await asio::this_coro::executor;
        auto sent = asio::co_spawn(ex, write(*s, down_data), asio::use_future);
        auto got = co_await read_to_end(*s);
        auto w = sent.get();
        if (!w) co_return std::unexpected(w.error());
        co_await (*c)->close();
        co_return got;
      }(server_, &down, writer),
      asio::use_future);

  auto conn = connect_insecure();
  ASSERT_TRUE(conn);
  auto stream = run(conn->open_stream());
  ASSERT_TRUE(stream) << stream.error().one_line();
  auto sending = asio::co_spawn(io_, writer(*stream, &up), asio::use_future);
  auto received = run(read_to_end(*stream));
  auto sent = sending.get();
  ASSERT_TRUE(sent) << sent.error().one_line();
  ASSERT_TRUE(received) << received.error().one_line();
  EXPECT_EQ(received->size(), kSize);
  EXPECT_TRUE(*received == down);
  auto at_server = server_side.get();
  ASSERT_TRUE(at_server) << at_server.error().one_line();
  EXPECT_EQ(at_server->size(), kSize);
  EXPECT_TRUE(*at_server == up);
}

// A stream's send buffer empties once the peer has everything and fills again for what comes
// later: writes of every size, onto an emptied buffer and onto one still holding bytes, arrive
// whole and in order, both ways.
TEST_F(QuicTest, WritesAfterTheSendBufferEmptiedArriveWhole) {
  start_server();
  auto [conn, server_conn] = connect_both();
  ASSERT_TRUE(conn);
  ASSERT_TRUE(server_conn);
  const std::vector<std::size_t> sizes = {1, 180, 1024, 1025, 5000, 70'000, 3, 600'000, 40};
  auto s = run(conn->open_stream());
  ASSERT_TRUE(s);
  ASSERT_TRUE(run((*s)->write_all(as_bytes("x"))));
  auto peer = run((*server_conn)->accept_stream());
  ASSERT_TRUE(peer);
  Bytes got(1);
  ASSERT_TRUE(run((*peer)->read_some(got)));

  for (ByteStreamPtr from : {*s, *peer}) {
    ByteStreamPtr to = from == *s ? *peer : *s;
    Bytes sent;
    std::uint32_t seed = 10;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      const Bytes data = pattern(sizes[i], seed++);
      sent.insert(sent.end(), data.begin(), data.end());
      ASSERT_TRUE(run(from->write_all(data)));
      // After every other write the reader takes all there is and the writer waits until the
      // peer has acknowledged it; the other writes go onto a buffer that still holds bytes.
      if (i % 2 == 1) continue;
      Bytes part(sent.size());
      for (std::size_t have = 0; have < part.size();) {
        auto n = run(to->read_some(std::span(part).subspan(have)));
        ASSERT_TRUE(n && *n > 0);
        have += *n;
      }
      EXPECT_EQ(part, sent) << "up to write " << i;
      auto settled = run(from->wait_unacknowledged(0));
      ASSERT_TRUE(settled) << settled.error().one_line();
      sent.clear();
    }
  }
}

// A reader that does not read holds the writer back: credit returns only as bytes are read,
// and the sender buffers a bounded amount. Once the reader reads, every byte arrives.
TEST_F(QuicTest, UnreadStreamHoldsTheWriterBack) {
  start_server();
  auto [conn, server_conn] = connect_both();
  ASSERT_TRUE(conn);
  ASSERT_TRUE(server_conn);
  auto s = run(conn->open_stream());
  ASSERT_TRUE(s);

  constexpr std::size_t kPiece = 64 * 1024;
  constexpr std::size_t kPieces = 512;  // 32 MB
  std::atomic<std::size_t> written{0};
  auto writing = asio::co_spawn(
      io_,
      [](ByteStreamPtr stream, std::atomic<std::size_t>* count) -> Task<Result<>> {
        for (std::size_t i = 0; i < kPieces; ++i) {
          const Bytes piece = pattern(kPiece, static_cast<std::uint32_t>(i));
          if (auto w = co_await stream->write_all(piece); !w) co_return w;
          *count += kPiece;
        }
        co_return co_await stream->finish();
      }(*s, &written),
      asio::use_future);

  auto peer = run((*server_conn)->accept_stream());
  ASSERT_TRUE(peer);
  std::size_t last = 0;
  do {  // until the writer stops getting further
    last = written.load();
    std::this_thread::sleep_for(300ms);
  } while (written.load() != last);
  EXPECT_GT(last, 0u);
  EXPECT_LT(last, 12u * 1024 * 1024);  // windows and the send buffer, far below 32 MB

  auto got = run(read_to_end(*peer));
  ASSERT_TRUE(got) << got.error().one_line();
  ASSERT_EQ(got->size(), kPiece * kPieces);
  for (std::size_t i = 0; i < kPieces; ++i) {
    ASSERT_TRUE(std::equal(got->begin() + static_cast<std::ptrdiff_t>(i * kPiece),
                           got->begin() + static_cast<std::ptrdiff_t>((i + 1) * kPiece),
                           pattern(kPiece, static_cast<std::uint32_t>(i)).begin()))
        << "trozo " << i;
  }
  auto w = writing.get();
  EXPECT_TRUE(w) << w.error().one_line();
}

// The server's window for a stream the client opened (256 KB at first) holds back what a peer
// that does not read gets, so the rest stays unacknowledged until it reads.
TEST_F(QuicTest, WaitForAcknowledgementFollowsThePeer) {
  start_server();
  auto [conn, server_conn] = connect_both();
  ASSERT_TRUE(conn);
  ASSERT_TRUE(server_conn);
  constexpr std::size_t kSent = 1536 * 1024;
  const Bytes data = pattern(kSent, 7);
  auto wait = [&](ByteStreamPtr s, std::uint64_t at_most) {
    return asio::co_spawn(io_, s->wait_unacknowledged(at_most), asio::use_future);
  };

  auto s = run(conn->open_stream());
  ASSERT_TRUE(s);
  ASSERT_TRUE(run((*s)->write_all(data)));
  auto peer = run((*server_conn)->accept_stream());
  ASSERT_TRUE(peer);
  {  // what the window let through is acknowledged: at most the rest is outstanding
    auto partly = run((*s)->wait_unacknowledged(kSent - 256 * 1024));
    EXPECT_TRUE(partly) << partly.error().one_line();
  }
  auto all_acknowledged = wait(*s, 0);
  EXPECT_EQ(all_acknowledged.wait_for(300ms), std::future_status::timeout)
      << "more than a megabyte cannot have been sent yet";
  EXPECT_FALSE(run((*s)->wait_unacknowledged(0))) << "one wait at a time";
  std::vector<std::uint8_t> got(kSent);
  std::size_t have = 0;
  while (have < kSent) {
    auto n = run((*peer)->read_some(std::span(got).subspan(have)));
    ASSERT_TRUE(n && *n > 0);
    have += *n;
  }
  EXPECT_EQ(got, data);
  auto progress = all_acknowledged.get();
  ASSERT_TRUE(progress) << progress.error().one_line();
  EXPECT_EQ(progress->acknowledged, kSent);
  EXPECT_GT(progress->round_trip.count(), 0) << "a round trip was measured";
  EXPECT_TRUE(run((*s)->wait_unacknowledged(0))) << "nothing outstanding: at once";

  // A wait fails when the peer abandons the stream...
  ASSERT_TRUE(run((*s)->write_all(data)));
  auto stopped = wait(*s, 0);
  EXPECT_EQ(stopped.wait_for(100ms), std::future_status::timeout);
  (*peer)->reset(5);
  auto r = stopped.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Reset) << r.error().one_line();

  // ... and when the connection goes.
  auto other = run(conn->open_stream());
  ASSERT_TRUE(other);
  ASSERT_TRUE(run((*other)->write_all(data)));
  auto closed = wait(*other, 0);
  EXPECT_EQ(closed.wait_for(100ms), std::future_status::timeout);
  run((*server_conn)->close());
  auto c = closed.get();
  ASSERT_FALSE(c);
  EXPECT_NE(c.error().one_line().find("cerró la conexión"), std::string::npos)
      << c.error().one_line();
}

// What the reading side sees when the sender ends its stream each way.
TEST_F(QuicTest, FinAndResetAreSeenDistinctly) {
  struct Case {
    const char* name;
    bool reset;
  };
  for (const Case& c : {Case{"finish", false}, Case{"reset", true}}) {
    SCOPED_TRACE(c.name);
    if (server_) server_->close();
    start_server();
    auto [conn, server_conn] = connect_both();
    ASSERT_TRUE(conn);
    ASSERT_TRUE(server_conn);

    auto s = run(conn->open_stream());
    ASSERT_TRUE(s);
    ASSERT_TRUE(run((*s)->write_all(as_bytes("abc"))));
    auto peer = run((*server_conn)->accept_stream());
    ASSERT_TRUE(peer);
    // The bytes before the end arrive first in both cases when read before it.
    std::array<std::uint8_t, 16> buf{};
    auto first = run((*peer)->read_some(buf));
    ASSERT_TRUE(first);
    EXPECT_EQ(std::string(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*first)), "abc");

    if (c.reset) {
      (*s)->reset(7);
    } else {
      ASSERT_TRUE(run((*s)->finish()));
    }
    auto end = run((*peer)->read_some(buf));
    if (c.reset) {
      ASSERT_FALSE(end);
      EXPECT_EQ(end.error().kind(), ErrorKind::Reset) << end.error().one_line();
      EXPECT_NE(end.error().one_line().find("7"), std::string::npos) << end.error().one_line();
      // The reset also stops our sending: the peer's writes fail with Reset too.
      Result<> w;
      for (int i = 0; i < 100 && w; ++i) {
        w = run((*peer)->write_all(pattern(64 * 1024, i)));
        if (w) std::this_thread::sleep_for(5ms);
      }
      ASSERT_FALSE(w);
      EXPECT_EQ(w.error().kind(), ErrorKind::Reset) << w.error().one_line();
    } else {
      ASSERT_TRUE(end) << end.error().one_line();
      EXPECT_EQ(*end, 0u);
      auto again = run((*peer)->read_some(buf));  // the end stays the end
      ASSERT_TRUE(again);
      EXPECT_EQ(*again, 0u);
    }
  }
}

TEST_F(QuicTest, IdleTimeoutEndsConnectionAndFailsPendingRead) {
  start_server(300ms);
  auto [conn, server_conn] = connect_both(300ms);
  ASSERT_TRUE(conn);
  ASSERT_TRUE(server_conn);
  auto s = run(conn->open_stream());
  ASSERT_TRUE(s);
  ASSERT_TRUE(run((*s)->write_all(as_bytes("x"))));
  std::array<std::uint8_t, 8> buf{};
  // Nobody sends anything more: the read waits until the idle timeout ends the connection.
  auto r = run((*s)->read_some(buf));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Timeout) << r.error().one_line();
  EXPECT_TRUE(conn->is_closed());
  auto later = run(conn->open_stream());
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().kind(), ErrorKind::Timeout);
  auto after = run((*s)->write_all(as_bytes("y")));
  EXPECT_FALSE(after);
}

// A client that vanishes without a CONNECTION_CLOSE is dropped by the server's own, shorter idle
// timeout, not the client's 90 s: the server's PINGs go unanswered and its streams fail.
TEST_F(QuicTest, ServerDropsAPeerThatStopsAnswering) {
  start_server(1'000ms, "127.0.0.1:0", 300ms);
  auto forwarder = start_forwarder();
  auto accepted = asio::co_spawn(io_, server_->accept(), asio::use_future);
  auto client = run(connect(forwarder->endpoint(), ClientConfig{"localhost", true, 90'000ms}));
  ASSERT_TRUE(client) << client.error().one_line();
  auto server_conn = accepted.get();
  ASSERT_TRUE(server_conn) << server_conn.error().one_line();

  auto s = run((*client)->open_stream());
  ASSERT_TRUE(s);
  ASSERT_TRUE(run((*s)->write_all(as_bytes("hola"))));
  auto peer = run((*server_conn)->accept_stream());
  ASSERT_TRUE(peer) << peer.error().one_line();
  std::array<std::uint8_t, 8> buf{};
  ASSERT_TRUE(run((*peer)->read_some(buf)));

  forwarder->cut();
  const auto cut_at = std::chrono::steady_clock::now();
  auto r = run((*peer)->read_some(buf));
  const auto waited = std::chrono::steady_clock::now() - cut_at;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Timeout) << r.error().one_line();
  EXPECT_TRUE((*server_conn)->is_closed());
  // Generous: the server's 1 s (plus at most one keep-alive period), far below the client's 90 s.
  EXPECT_LT(waited, 15s);
  EXPECT_FALSE(run((*server_conn)->accept_stream()));
}

// With PINGs every keep-alive period a client that sends nothing outlives many of the server's
// idle timeouts; without them the same quiet client is dropped.
TEST_F(QuicTest, ServerPingsKeepAQuietClientConnected) {
  struct Case {
    std::chrono::milliseconds keep_alive;
    bool stays;
  };
  for (const Case c : {Case{150ms, true}, Case{0ms, false}}) {
    SCOPED_TRACE(c.keep_alive.count());
    start_server(600ms, "127.0.0.1:0", c.keep_alive);
    auto [client, server_conn] = connect_both(90'000ms);
    ASSERT_TRUE(client);
    ASSERT_TRUE(server_conn);
    asio::co_spawn(io_, echo_connection(*server_conn), asio::detached);
    ASSERT_TRUE(run(round_trip(client, "antes")));

    std::this_thread::sleep_for(3s);  // five of the server's idle timeouts, nothing sent
    EXPECT_EQ((*server_conn)->is_closed(), !c.stays);
    EXPECT_EQ(client->is_closed(), !c.stays);
    auto after = run(round_trip(client, "despues"));
    EXPECT_EQ(after.has_value(), c.stays);
    server_->close();
    server_.reset();
  }
}

TEST_F(QuicTest, PeerCloseFailsPendingAndLaterOperations) {
  start_server();
  auto [conn, server_conn] = connect_both();
  ASSERT_TRUE(conn);
  ASSERT_TRUE(server_conn);
  auto s = run(conn->open_stream());
  ASSERT_TRUE(s);
  ASSERT_TRUE(run((*s)->write_all(as_bytes("x"))));
  std::array<std::uint8_t, 8> buf{};
  auto pending = asio::co_spawn(io_, (*s)->read_some(buf), asio::use_future);
  auto accepting = asio::co_spawn(io_, conn->accept_stream(), asio::use_future);
  run((*server_conn)->close());

  auto r = pending.get();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().one_line().find("cerró la conexión"), std::string::npos)
      << r.error().one_line();
  EXPECT_FALSE(accepting.get());
  EXPECT_TRUE(conn->is_closed());
  EXPECT_FALSE(run((*s)->write_all(as_bytes("y"))));
  EXPECT_FALSE(run(conn->open_stream()));
}

TEST_F(QuicTest, SilentServerFailsHandshakeWithinIdleTimeout) {
  udp::socket silent(io_, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  auto r = run(connect(silent.local_endpoint(), ClientConfig{"localhost", true, 300ms}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Timeout) << r.error().one_line();
}

// A caller's deadline can abandon a handshake with a server that does not answer.
TEST_F(QuicTest, CancelledConnectGivesUp) {
  udp::socket silent(io_, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  using namespace asio::experimental::awaitable_operators;
  const udp::endpoint to = silent.local_endpoint();
  auto which = run([](udp::endpoint target) -> Task<int> {
    asio::steady_timer deadline(co_await asio::this_coro::executor, 100ms);
    const ClientConfig config{"localhost", true};
    auto r = co_await (connect(target, config) || deadline.async_wait(asio::use_awaitable));
    co_return static_cast<int>(r.index());
  }(to));
  EXPECT_EQ(which, 1);
}

TEST_F(QuicTest, CertificateCheckRefusesSelfSignedUnlessInsecure) {
  start_echo_server();
  struct Case {
    const char* name;
    bool insecure;
    bool accepted;
  };
  for (const Case& c : {Case{"verifying", false, false}, Case{"insecure", true, true}}) {
    SCOPED_TRACE(c.name);
    auto r = run(connect(server_endpoint(), ClientConfig{"localhost", c.insecure, 90'000ms}));
    EXPECT_EQ(r.has_value(), c.accepted);
    if (!r) {
      const std::string text = r.error().one_line();
      EXPECT_EQ(r.error().kind(), ErrorKind::Tls) << text;
      EXPECT_NE(text.find("alerta TLS 42"), std::string::npos) << text;
      // The verification status in GnuTLS' words, not just "crypto error".
      EXPECT_NE(text.find("verificación: "), std::string::npos) << text;
      EXPECT_NE(text.find("NOT trusted"), std::string::npos) << text;
    }
  }
}

TEST_F(QuicTest, OtherAlpnIsRefused) {
  start_echo_server();
  auto r = run(detail::connect_offering(server_endpoint(), ClientConfig{"localhost", true}, "h3"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Tls) << r.error().one_line();
  EXPECT_NE(r.error().one_line().find("120"), std::string::npos) << r.error().one_line();
}

TEST_F(QuicTest, ServerSurvivesGarbageDatagrams) {
  start_echo_server();
  udp::socket junk(io_, udp::endpoint(udp::v4(), 0));
  std::mt19937 rng(42);
  std::vector<Bytes> datagrams = {
      Bytes{},           // empty
      Bytes{0x00},       // one byte
      pattern(20, 3),    // short header, unknown connection
      pattern(1200, 4),  // random bytes of an Initial's size
  };
  Bytes fake_initial = pattern(1200, 5);  // long header, version 1, absurd CID lengths
  fake_initial[0] = 0xc0;
  fake_initial[1] = 0;
  fake_initial[2] = 0;
  fake_initial[3] = 0;
  fake_initial[4] = 1;
  fake_initial[5] = 0xff;
  datagrams.push_back(fake_initial);
  Bytes other_version = pattern(1200, 6);  // a version we do not speak
  other_version[0] = 0xc0;
  other_version[1] = 0x0a;
  other_version[2] = 0x0a;
  other_version[3] = 0x0a;
  other_version[4] = 0x0a;
  other_version[5] = 8;
  datagrams.push_back(other_version);
  for (int round = 0; round < 20; ++round)
    for (const auto& d : datagrams) junk.send_to(asio::buffer(d), server_endpoint());

  auto conn = connect_insecure();
  ASSERT_TRUE(conn);
  auto reply = run(round_trip(conn, "sigue vivo"));
  ASSERT_TRUE(reply) << reply.error().one_line();
  EXPECT_EQ(std::string(reply->begin(), reply->end()), "sigue vivo");
}

// close() right after writing still delivers every byte: it waits for the acknowledgements.
TEST_F(QuicTest, CloseDeliversWhatWasWrittenAndEndsThePeer) {
  start_server();
  auto [conn, server_conn] = connect_both();
  ASSERT_TRUE(conn);
  ASSERT_TRUE(server_conn);
  const Bytes data = pattern(1024 * 1024, 9);
  auto s = run(conn->open_stream());
  ASSERT_TRUE(s);
  auto reader = asio::co_spawn(
      io_,
      [](std::shared_ptr<Connection> c) -> Task<Result<Bytes>> {
        auto in = co_await c->accept_stream();
        if (!in) co_return std::unexpected(in.error());
        co_return co_await read_to_end(*in);
      }(*server_conn),
      asio::use_future);
  ASSERT_TRUE(run((*s)->write_all(data)));
  ASSERT_TRUE(run((*s)->finish()));
  run(conn->close());
  EXPECT_TRUE(conn->is_closed());
  auto got = reader.get();
  ASSERT_TRUE(got) << got.error().one_line();
  EXPECT_TRUE(*got == data);
  // The peer learns that the connection is gone.
  auto next = run((*server_conn)->accept_stream());
  EXPECT_FALSE(next);
  EXPECT_TRUE((*server_conn)->is_closed());
}

// A read raced against a timer gives way cleanly, and the stream keeps working afterwards.
TEST_F(QuicTest, CancelledReadLeavesStreamUsable) {
  start_echo_server();
  auto conn = connect_insecure();
  ASSERT_TRUE(conn);
  auto s = run(conn->open_stream());
  ASSERT_TRUE(s);
  using namespace asio::experimental::awaitable_operators;
  auto raced = run([](ByteStreamPtr stream) -> Task<int> {
    asio::steady_timer timer(co_await asio::this_coro::executor, 50ms);
    std::array<std::uint8_t, 8> buf{};
    auto which = co_await (stream->read_some(buf) || timer.async_wait(asio::use_awaitable));
    co_return static_cast<int>(which.index());
  }(*s));
  EXPECT_EQ(raced, 1);  // the timer won; nothing was sent yet
  ASSERT_TRUE(run((*s)->write_all(as_bytes("ping"))));
  ASSERT_TRUE(run((*s)->finish()));
  auto back = run(read_to_end(*s));
  ASSERT_TRUE(back) << back.error().one_line();
  EXPECT_EQ(std::string(back->begin(), back->end()), "ping");
}

}  // namespace
}  // namespace kalondra::quic
