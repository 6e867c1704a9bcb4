// The byte relay between two streams, on in-memory pipes.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <numeric>

#include "protocol/msg_stream.h"
#include "rendezvous/relay.h"
#include "support/held_back_stream.h"
#include "support/memory_pipe.h"
#include "support/pattern.h"

namespace kalondra::rendezvous {
namespace {

namespace asio = boost::asio;

using kalondra::testing::pattern;

// Sends `data` in pieces of `piece` bytes, then finishes; counts what the stream accepted.
Task<void> send(ByteStreamPtr s, std::vector<std::uint8_t> data, std::size_t piece,
                std::size_t* accepted, bool finish = true) {
  for (std::size_t off = 0; off < data.size(); off += piece) {
    auto n = std::min(piece, data.size() - off);
    if (!co_await s->write_all(std::span(data.data() + off, n))) co_return;
    *accepted += n;
  }
  if (finish) {
    EXPECT_TRUE(co_await s->finish());
  }
}

// Reads until the end of the stream or an error.
Task<Result<std::vector<std::uint8_t>>> receive_all(ByteStreamPtr s) {
  std::vector<std::uint8_t> got;
  std::uint8_t buf[3000];
  for (;;) {
    auto n = co_await s->read_some(buf);
    if (!n) co_return std::unexpected(n.error());
    if (*n == 0) co_return got;
    got.insert(got.end(), buf, buf + *n);
  }
}

struct Relayed {
  explicit Relayed(asio::io_context& io, std::size_t capacity = 64 * 1024,
                   std::size_t buffer = kRelayBufferSize) {
    std::tie(a, a_server) = testing::memory_pipe(io.get_executor(), capacity);
    std::tie(b, b_server) = testing::memory_pipe(io.get_executor(), capacity);
    a_in = std::make_unique<protocol::BufferedReader>(a_server);
    b_in = std::make_unique<protocol::BufferedReader>(b_server);
    totals = asio::co_spawn(io, relay_streams(*a_in, *a_server, *b_in, *b_server, buffer),
                            asio::use_future);
  }
  ByteStreamPtr a, a_server, b, b_server;  // a and b are the two clients' ends
  std::unique_ptr<protocol::BufferedReader> a_in, b_in;
  std::future<RelayTotals> totals;
};

TEST(RelayTest, CopiesBothWaysByteExactAndPassesFinish) {
  struct Case {
    std::size_t a_to_b, b_to_a, piece;
  };
  for (const Case& c : {Case{3'000'000, 1'000'000, 65536}, Case{1, 0, 1}, Case{0, 0, 1},
                        Case{70'001, 131'072, 777}}) {
    SCOPED_TRACE(c.a_to_b);
    asio::io_context io;
    Relayed r(io);
    auto up = pattern(c.a_to_b, 1), down = pattern(c.b_to_a, 2);
    std::size_t sent_up = 0, sent_down = 0;
    asio::co_spawn(io, send(r.a, up, c.piece, &sent_up), asio::detached);
    asio::co_spawn(io, send(r.b, down, c.piece, &sent_down), asio::detached);
    auto at_b = asio::co_spawn(io, receive_all(r.b), asio::use_future);
    auto at_a = asio::co_spawn(io, receive_all(r.a), asio::use_future);
    io.run();
    auto got_b = at_b.get(), got_a = at_a.get();
    ASSERT_TRUE(got_b) << got_b.error().one_line();  // finish arrived as the end of stream
    ASSERT_TRUE(got_a) << got_a.error().one_line();
    EXPECT_EQ(*got_b, up);
    EXPECT_EQ(*got_a, down);
    auto totals = r.totals.get();
    EXPECT_EQ(totals.a_to_b, c.a_to_b);
    EXPECT_EQ(totals.b_to_a, c.b_to_a);
    EXPECT_TRUE(totals.clean);
  }
}

TEST(RelayTest, BytesBehindTheOpeningLineGoFirst) {
  asio::io_context io;
  ByteStreamPtr a, a_server, b, b_server;
  std::tie(a, a_server) = testing::memory_pipe(io.get_executor());
  std::tie(b, b_server) = testing::memory_pipe(io.get_executor());
  std::string first = "{\"type\":\"relay_open\",\"ticket\":\"t\"}\nearly bytes|";
  std::string later = "later bytes";
  auto result = asio::co_spawn(
      io,
      [&]() -> Task<Result<std::vector<std::uint8_t>>> {
        // The line and what follows it arrive together; the line reader takes both in.
        co_await a->write_all(
            std::span(reinterpret_cast<const std::uint8_t*>(first.data()), first.size()));
        protocol::MsgStream lines(a_server);
        auto open = co_await lines.read_msg();
        EXPECT_TRUE(open);
        EXPECT_EQ(open->type, "relay_open");
        auto halves = std::move(lines).into_halves();
        EXPECT_GT(halves.reader.buffered(), 0u);
        protocol::BufferedReader b_in(b_server);
        asio::co_spawn(
            co_await asio::this_coro::executor,
            [&]() -> Task<void> {
              co_await a->write_all(
                  std::span(reinterpret_cast<const std::uint8_t*>(later.data()), later.size()));
              co_await a->finish();
              co_await b->finish();
            },
            asio::detached);
        auto got =
            asio::co_spawn(co_await asio::this_coro::executor, receive_all(b), asio::use_awaitable);
        co_await relay_streams(halves.reader, *halves.writer, b_in, *b_server);
        co_return co_await std::move(got);
      },
      asio::use_future);
  io.run();
  auto got = result.get();
  ASSERT_TRUE(got);
  EXPECT_EQ(std::string(got->begin(), got->end()), "early bytes|later bytes");
}

TEST(RelayTest, ResetOnOneSideResetsTheOther) {
  asio::io_context io;
  Relayed r(io);
  std::size_t sent = 0;
  asio::co_spawn(io, send(r.a, pattern(100'000, 3), 1000, &sent, false), asio::detached);
  auto at_b = asio::co_spawn(
      io,
      [&, b = r.b, a = r.a]() -> Task<Result<std::vector<std::uint8_t>>> {
        std::uint8_t buf[1000];
        auto n = co_await b->read_some(buf);  // something arrived; now A gives up
        EXPECT_TRUE(n);
        a->reset();
        co_return co_await receive_all(b);
      },
      asio::use_future);
  io.run();
  auto got = at_b.get();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind(), ErrorKind::Reset);
  EXPECT_FALSE(r.totals.get().clean);
}

TEST(RelayTest, SlowReaderHoldsBackTheSenderWithBoundedMemory) {
  constexpr std::size_t kCapacity = 16 * 1024, kBuffer = 8 * 1024, kPiece = 4096;
  asio::io_context io;
  Relayed r(io, kCapacity, kBuffer);
  auto payload = pattern(10'000'000, 4);
  std::size_t accepted = 0;
  asio::co_spawn(io, send(r.a, payload, kPiece, &accepted), asio::detached);
  asio::co_spawn(
      io, [b = r.b]() -> Task<void> { co_await b->finish(); }, asio::detached);
  while (io.poll() > 0) {
  }
  // B reads nothing: what A got rid of fits in the two pipes and the relay's one buffer.
  EXPECT_GT(accepted, 0u);
  EXPECT_LE(accepted, 2 * kCapacity + kBuffer + 3 * kPiece);

  auto at_b = asio::co_spawn(io, receive_all(r.b), asio::use_future);
  io.run();
  auto got = at_b.get();
  ASSERT_TRUE(got);
  EXPECT_TRUE(*got == payload);
}

TEST(RelayTest, BytesNotYetAcknowledgedTowardTheReaderHoldBackTheSender) {
  // B takes in everything at once, but the path toward it acknowledges nothing: the relay
  // must not read on, or the bytes would wait in the server instead of at the sender.
  constexpr std::size_t kCapacity = 16 * 1024, kBuffer = 8 * 1024, kPiece = 4096;
  asio::io_context io;
  auto [a, a_server] = testing::memory_pipe(io.get_executor(), kCapacity);
  auto [b, b_pipe] = testing::memory_pipe(io.get_executor(), kCapacity);
  auto b_server = std::make_shared<testing::HeldBackStream>(b_pipe);
  protocol::BufferedReader a_in(a_server), b_in(b_server);
  auto totals = asio::co_spawn(io, relay_streams(a_in, *a_server, b_in, *b_server, kBuffer),
                               asio::use_future);
  auto payload = pattern(2'000'000, 5);
  std::size_t accepted = 0;
  asio::co_spawn(io, send(a, payload, kPiece, &accepted), asio::detached);
  asio::co_spawn(
      io, [b = b]() -> Task<void> { co_await b->finish(); }, asio::detached);
  auto at_b = asio::co_spawn(io, receive_all(b), asio::use_future);
  io.run_for(std::chrono::milliseconds(200));
  EXPECT_GT(accepted, 0u);
  EXPECT_LE(accepted, kCapacity + 2 * kBuffer + kPiece);

  b_server->let_everything_through();
  io.run();
  auto got = at_b.get();
  ASSERT_TRUE(got);
  EXPECT_TRUE(*got == payload);
  EXPECT_TRUE(totals.get().clean);
}

}  // namespace
}  // namespace kalondra::rendezvous
