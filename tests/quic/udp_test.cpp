// The transport's UDP socket on loopback: batches sent in one call arrive as their separate
// datagrams, datagrams the kernel coalesced are split again, and each keeps its sender, its
// destination and its ECN bits. Last, the transport's own sends as a tap on the path sees them.

#include <gtest/gtest.h>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <thread>
#include <vector>

#include "quic/quic.h"
#include "quic/udp.h"

namespace kalondra::quic {
namespace {

namespace asio = boost::asio;
using udp = asio::ip::udp;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

const auto kLoopback = asio::ip::make_address("127.0.0.1");

// `count` datagrams in a row, all `segment` bytes long but the last, which has `last` bytes;
// each byte tells its datagram and its place, so a misplaced cut shows.
Bytes batch(std::size_t segment, std::size_t count, std::size_t last) {
  Bytes out;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t size = i + 1 == count ? last : segment;
    for (std::size_t j = 0; j < size; ++j) out.push_back(static_cast<std::uint8_t>(i * 31 + j));
  }
  return out;
}

struct Got {
  Bytes bytes;
  udp::endpoint from;
  std::optional<asio::ip::address> to;
  std::uint8_t ecn = 0;
};

// What the first receive that finds anything returns; empty after a few seconds of nothing.
std::vector<Got> receive_once(UdpSocket& socket) {
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < deadline) {
    const auto received = socket.receive();
    if (received.empty()) {
      std::this_thread::sleep_for(1ms);
      continue;
    }
    std::vector<Got> out;
    for (const auto& d : received)
      out.push_back({Bytes(d.bytes.begin(), d.bytes.end()), d.from, d.to, d.ecn});
    return out;
  }
  return {};
}

class UdpTest : public ::testing::Test {
 protected:
  std::shared_ptr<UdpSocket> listen(const char* address) {
    auto s =
        UdpSocket::listen(io_.get_executor(), udp::endpoint(asio::ip::make_address(address), 0));
    EXPECT_TRUE(s) << s.error().one_line();
    return s ? *s : nullptr;
  }
  std::shared_ptr<UdpSocket> connect(std::uint16_t port) {
    auto s = UdpSocket::connect(io_.get_executor(), udp::endpoint(kLoopback, port));
    EXPECT_TRUE(s) << s.error().one_line();
    return s ? *s : nullptr;
  }

  asio::io_context io_;
};

// One send of a batch reaches a plain socket as the batch's datagrams, each on its own.
TEST_F(UdpTest, BatchSentInOneCallArrivesAsItsDatagrams) {
  udp::socket plain(io_, udp::endpoint(kLoopback, 0));
  plain.non_blocking(true);
  auto sender = connect(plain.local_endpoint().port());
  ASSERT_TRUE(sender);
  const Bytes packets = batch(1000, 6, 300);
  EXPECT_EQ(sender->send(packets, 1000, {}), packets.size());

  Bytes joined;
  std::vector<std::size_t> sizes;
  std::array<std::uint8_t, 65536> buf{};
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (sizes.size() < 6 && std::chrono::steady_clock::now() < deadline) {
    udp::endpoint from;
    boost::system::error_code ec;
    const std::size_t n = plain.receive_from(asio::buffer(buf), from, 0, ec);
    if (ec) {
      std::this_thread::sleep_for(1ms);
      continue;
    }
    EXPECT_EQ(from, udp::endpoint(kLoopback, sender->local_endpoint().port()));
    sizes.push_back(n);
    joined.insert(joined.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{1000, 1000, 1000, 1000, 1000, 300}));
  EXPECT_EQ(joined, packets);
}

// A batch sent in one call comes up in one receive (the kernel keeps it whole), split back into
// its datagrams with their sender and their ECN bits; a lone datagram comes up alone.
TEST_F(UdpTest, CoalescedDatagramsAreSplitWithTheirSenderAndMarking) {
  auto receiver = listen("127.0.0.1");
  ASSERT_TRUE(receiver);
  auto sender = connect(receiver->local_endpoint().port());
  ASSERT_TRUE(sender);
  if (!sender->segments()) GTEST_SKIP() << "this system sends one datagram per call";

  struct Case {
    std::size_t segment, count, last;
    std::uint8_t ecn;
  };
  for (const Case& c : {
           Case{1200, 11, 77, 0},    // a short one at the end
           Case{1000, 64, 1000, 2},  // as many as one call takes, all full, ECT(0)
           Case{1452, 2, 1, 1},      // a one-byte tail, ECT(1)
           Case{1452, 1, 600, 3},    // a lone datagram, CE
       }) {
    SCOPED_TRACE(testing::Message() << c.segment << " x " << c.count << ", last " << c.last);
    const Bytes packets = batch(c.segment, c.count, c.last);
    ASSERT_EQ(sender->send(packets, c.segment, {{}, {}, c.ecn}), packets.size());
    const auto got = receive_once(*receiver);
    ASSERT_EQ(got.size(), c.count);
    std::size_t at = 0;
    for (std::size_t i = 0; i < got.size(); ++i) {
      const std::size_t size = i + 1 == c.count ? c.last : c.segment;
      ASSERT_EQ(got[i].bytes.size(), size) << "datagram " << i;
      EXPECT_TRUE(std::equal(got[i].bytes.begin(), got[i].bytes.end(),
                             packets.begin() + static_cast<std::ptrdiff_t>(at)))
          << "datagram " << i;
      EXPECT_EQ(got[i].from, udp::endpoint(kLoopback, sender->local_endpoint().port()));
      EXPECT_EQ(got[i].ecn, c.ecn);
      EXPECT_FALSE(got[i].to);  // bound to one address: nothing to learn
      at += size;
    }
  }
  EXPECT_TRUE(receiver->receive().empty());
}

// On all IPv4 addresses a datagram says where it was sent to, and the answer leaves from there:
// a connected client takes nothing from any other address.
TEST_F(UdpTest, AnyAddressLearnsTheDestinationAndAnswersFromIt) {
  auto server = listen("0.0.0.0");
  ASSERT_TRUE(server);
  auto client = connect(server->local_endpoint().port());
  ASSERT_TRUE(client);
  // A system whose sockets send one datagram per call learns no destination either.
  if (!client->segments()) GTEST_SKIP() << "this system reports no destination address";
  const Bytes hello = {1, 2, 3};
  ASSERT_EQ(client->send(hello, 0, {}), hello.size());
  const auto got = receive_once(*server);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].bytes, hello);
  ASSERT_TRUE(got[0].to);
  EXPECT_EQ(*got[0].to, kLoopback);

  const Bytes answer = batch(700, 3, 20);
  ASSERT_EQ(server->send(answer, 700, {got[0].from, got[0].to, 0}), answer.size());
  Bytes joined;
  while (joined.size() < answer.size()) {
    const auto back = receive_once(*client);
    ASSERT_FALSE(back.empty()) << "answer lost after " << joined.size() << " bytes";
    for (const auto& d : back) {
      EXPECT_EQ(d.from, udp::endpoint(kLoopback, server->local_endpoint().port()));
      joined.insert(joined.end(), d.bytes.begin(), d.bytes.end());
    }
  }
  EXPECT_EQ(joined, answer);
}

// A loopback forwarder whose client side receives as the transport does: a batch of packets
// that the client sent in one call comes up in one receive, so the tap sees how the client's
// packets left. Held by shared_ptr; close() stops it.
class Tap : public std::enable_shared_from_this<Tap> {
 public:
  Tap(asio::io_context& io, udp::endpoint server) : strand_(asio::make_strand(io)) {
    front_ =
        UdpSocket::listen(strand_, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)).value();
    back_ = UdpSocket::connect(strand_, server).value();
  }

  void start() {
    asio::post(strand_, [self = shared_from_this()] {
      self->wait(self->front_, &Tap::from_client);
      self->wait(self->back_, &Tap::from_server);
    });
  }
  udp::endpoint endpoint() const {
    return udp::endpoint(asio::ip::make_address("127.0.0.1"), front_->local_endpoint().port());
  }
  // Whether this system hands a batch over in one receive at all.
  bool sees_batches() const { return front_->segments(); }
  std::size_t largest_batch() const { return largest_; }
  void close() {
    asio::post(strand_, [self = shared_from_this()] {
      self->front_->close();
      self->back_->close();
    });
  }

 private:
  void wait(const std::shared_ptr<UdpSocket>& socket, void (Tap::*forward)()) {
    socket->async_wait_readable(asio::bind_executor(
        strand_, [self = shared_from_this(), socket, forward](boost::system::error_code ec) {
          if (ec) return;
          ((*self).*forward)();
          self->wait(socket, forward);
        }));
  }
  void from_client() {
    for (auto got = front_->receive(); !got.empty(); got = front_->receive()) {
      largest_ = std::max<std::size_t>(largest_, got.size());
      client_ = got.front().from;
      for (const auto& d : got) back_->send(d.bytes, 0, {});
    }
  }
  void from_server() {
    for (auto got = back_->receive(); !got.empty(); got = back_->receive())
      for (const auto& d : got) front_->send(d.bytes, 0, {client_, {}, 0});
  }

  asio::strand<asio::io_context::executor_type> strand_;
  std::shared_ptr<UdpSocket> front_, back_;
  udp::endpoint client_;
  std::atomic<std::size_t> largest_{0};
};

// A QUIC server and clients on a two-thread io_context, a tap between them.
class TransportBatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    guard_.emplace(io_.get_executor());
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  void TearDown() override {
    if (tap_) tap_->close();
    if (server_) server_->close();
    server_.reset();
    guard_.reset();
    // Let closes finish; stop anyway after a bound.
    for (int i = 0; i < 1000 && !io_.stopped(); ++i) std::this_thread::sleep_for(10ms);
    io_.stop();
    for (auto& t : threads_) t.join();
  }

  asio::io_context io_{2};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard_;
  std::vector<std::thread> threads_;
  std::shared_ptr<Server> server_;
  std::shared_ptr<Tap> tap_;
};

// A sender's packets leave in batches of one send each, not one packet per call.
TEST_F(TransportBatchTest, BulkDataLeavesInBatches) {
  auto cert = make_self_signed("localhost");
  ASSERT_TRUE(cert) << cert.error().one_line();
  auto server = Server::create(io_.get_executor(),
                               ServerConfig{"127.0.0.1:0", cert->cert_pem, cert->key_pem});
  ASSERT_TRUE(server) << server.error().one_line();
  server_ = *server;
  tap_ = std::make_shared<Tap>(io_, udp::endpoint(kLoopback, server_->local_endpoint().port()));
  tap_->start();
  if (!tap_->sees_batches()) GTEST_SKIP() << "this system sends one datagram per call";

  const Bytes data = batch(1000, 4096, 1000);  // 4 MB
  auto received = asio::co_spawn(
      io_,
      [](std::shared_ptr<Server> s) -> Task<Result<Bytes>> {
        auto c = co_await s->accept();
        if (!c) co_return std::unexpected(c.error());
        auto stream = co_await (*c)->accept_stream();
        if (!stream) co_return std::unexpected(stream.error());
        Bytes out;
        std::array<std::uint8_t, 65536> buf{};
        for (;;) {
          auto n = co_await (*stream)->read_some(buf);
          if (!n) co_return std::unexpected(n.error());
          if (*n == 0) co_return out;
          out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
        }
      }(server_),
      asio::use_future);
  auto run = [&](auto task) {
    return asio::co_spawn(io_, std::move(task), asio::use_future).get();
  };
  auto conn = run(connect(tap_->endpoint(), ClientConfig{"localhost", true}));
  ASSERT_TRUE(conn) << conn.error().one_line();
  auto stream = run((*conn)->open_stream());
  ASSERT_TRUE(stream);
  ASSERT_TRUE(run((*stream)->write_all(data)));
  ASSERT_TRUE(run((*stream)->finish()));
  auto got = received.get();
  ASSERT_TRUE(got) << got.error().one_line();
  EXPECT_TRUE(*got == data);
  EXPECT_GT(tap_->largest_batch(), 1u);
}

}  // namespace
}  // namespace kalondra::quic
