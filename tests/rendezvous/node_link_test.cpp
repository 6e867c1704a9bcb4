// Links between nodes on loopback: two (or three) NodeLinks in one process, devices as
// in-memory pipes, and each node piping its device's stream into the link with relay_streams,
// as a cluster does when the two ends of a relay are registered at different nodes.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/base64.h"
#include "protocol/msg_stream.h"
#include "quic/quic.h"
#include "rendezvous/node_link.h"
#include "rendezvous/relay.h"
#include "support/memory_pipe.h"
#include "support/pattern.h"
#include "support/scratch.h"
#include "support/udp_relay.h"

namespace kalondra::rendezvous {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

constexpr auto kSafetyNet = 30s;  // a hang fails the test instead of blocking the run

using kalondra::testing::pattern;

Bytes key(std::uint8_t seed) { return pattern(32, seed); }

// How a device's sending ends: with a finish, with a reset once `reset_after` bytes are
// written, or not at all (the stream stays open).
enum class End { Finish, Reset, Open };

Task<Result<>> send(ByteStreamPtr s, Bytes data, End end = End::Finish,
                    std::size_t reset_after = 0) {
  constexpr std::size_t kPiece = 50'000;
  for (std::size_t off = 0; off < data.size(); off += kPiece) {
    if (end == End::Reset && off >= reset_after) break;
    const auto n = std::min(kPiece, data.size() - off);
    if (auto w = co_await s->write_all(std::span(data.data() + off, n)); !w) co_return w;
  }
  if (end == End::Reset) s->reset(7);
  if (end == End::Finish) co_return co_await s->finish();
  co_return Result<>{};
}

// Reads to the end of the stream; an error ends it with that error.
Task<Result<Bytes>> receive_all(ByteStreamPtr s) {
  Bytes got;
  std::vector<std::uint8_t> buf(32 * 1024);
  for (;;) {
    auto n = co_await s->read_some(buf);
    if (!n) co_return std::unexpected(n.error());
    if (*n == 0) co_return got;
    got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }
}

// A node's side of one relay: its device's stream piped into the link's.
Task<RelayTotals> pipe_through(ByteStreamPtr device, ByteStreamPtr link) {
  protocol::BufferedReader device_in(device);
  protocol::BufferedReader link_in(link);
  co_return co_await relay_streams(device_in, *device, link_in, *link);
}

template <class T>
T get(std::future<T>& f) {
  if (f.wait_for(kSafetyNet) != std::future_status::ready) {
    ADD_FAILURE() << "sin respuesta";
    std::abort();  // the pending task refers to this test's objects
  }
  return f.get();
}

// One relay stream as the accepting node saw it.
struct Arrived {
  std::string node, ticket, device;
};

class NodeLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }

  void TearDown() override {
    // A relay ends once both of its directions end: devices that neither read nor write hold
    // their node's piping until they go, as a server's device connections go when it stops.
    {
      std::lock_guard lock(mutex_);
      for (auto& d : devices_) d->reset();
    }
    for (auto& n : nodes_) {
      if (n) close(*n);
    }
    nodes_.clear();
    guard_.reset();
    for (int i = 0; i < 1000 && !io_.stopped(); ++i) std::this_thread::sleep_for(10ms);
    io_.stop();
    for (auto& t : threads_) t.join();
  }

  template <class T>
  T run(Task<T> task) {
    auto f = asio::co_spawn(io_, std::move(task), asio::use_future);
    return get(f);
  }

  NodeLinkSettings settings(std::string name, Bytes cluster_key,
                            std::string listen = "127.0.0.1:0") {
    NodeLinkSettings s;
    s.listen = std::move(listen);
    s.node = std::move(name);
    s.cluster_key = std::move(cluster_key);
    s.idle_timeout = 5'000ms;
    s.keep_alive = 1'000ms;
    s.open_timeout = 5'000ms;
    s.log = [this](std::string_view line) {
      std::lock_guard lock(mutex_);
      log_.emplace_back(line);
    };
    return s;
  }

  // A node whose relay streams from other nodes are recorded, and then each piped to a fresh
  // in-memory device whose far end is handed to the test (devices_), or simply held open.
  NodeLinks* start(NodeLinkSettings s, bool pipe_to_devices = true) {
    auto links = NodeLinks::create(
        io_.get_executor(), std::move(s), [this, pipe_to_devices](NodeRelay r) -> Task<void> {
          {
            std::lock_guard lock(mutex_);
            arrived_.push_back({r.node, r.ticket, r.device});
          }
          if (!pipe_to_devices) co_return;  // the stream is dropped: the peer sees a reset
          auto [device, node_side] = testing::memory_pipe(co_await asio::this_coro::executor);
          {
            std::lock_guard lock(mutex_);
            devices_.push_back(std::move(device));
          }
          devices_cv_.notify_all();
          protocol::BufferedReader device_in(node_side);
          auto totals = co_await relay_streams(r.reader, *r.stream, device_in, *node_side);
          std::lock_guard lock(mutex_);
          far_totals_.push_back(totals);
        });
    EXPECT_TRUE(links) << links.error().one_line();
    if (!links) return nullptr;
    nodes_.push_back(std::move(*links));
    return nodes_.back().get();
  }

  static std::string address(const NodeLinks& n) {
    return "127.0.0.1:" + std::to_string(n.local_port());
  }

  void close(NodeLinks& n) {
    auto f = asio::co_spawn(io_, n.close(), asio::use_future);
    get(f);
  }

  // The device that the far node's handler made for its `index`th relay stream.
  ByteStreamPtr far_device(std::size_t index) {
    std::unique_lock lock(mutex_);
    if (!devices_cv_.wait_for(lock, kSafetyNet, [&] { return devices_.size() > index; })) {
      ADD_FAILURE() << "el nodo lejano no recibió el túnel";
      return nullptr;
    }
    return devices_[index];
  }

  std::vector<Arrived> arrived() {
    std::lock_guard lock(mutex_);
    return arrived_;
  }

  std::size_t log_lines_with(std::string_view text) {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::count_if(log_.begin(), log_.end(), [&](const auto& l) {
      return l.find(text) != std::string::npos;
    }));
  }

  // A relay from a device at `near` to a device at the far node: the near device's end, the
  // near node's piping, and the far device's end.
  struct Relay {
    ByteStreamPtr near_device, far_device;
    std::future<RelayTotals> near_totals;
  };
  Relay relay(NodeLinks& near, const NodeLinks& far, std::string ticket, std::size_t index) {
    auto link = run(near.open_relay("lejano", address(far), ticket, "dispositivo-cerca"));
    EXPECT_TRUE(link) << link.error().one_line();
    if (!link) return {};
    auto [device, node_side] = testing::memory_pipe(io_.get_executor());
    Relay r;
    r.near_device = device;
    r.near_totals = asio::co_spawn(io_, pipe_through(node_side, *link), asio::use_future);
    r.far_device = far_device(index);
    return r;
  }

  asio::io_context io_{2};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard_{
      io_.get_executor()};
  std::vector<std::thread> threads_;
  std::vector<std::unique_ptr<NodeLinks>> nodes_;

  std::mutex mutex_;
  std::condition_variable devices_cv_;
  std::vector<std::string> log_;
  std::vector<Arrived> arrived_;
  std::vector<ByteStreamPtr> devices_;
  std::vector<RelayTotals> far_totals_;
};

TEST_F(NodeLinkTest, RelayAcrossTwoNodesIsByteExactBothWaysAndFinishes) {
  auto* near = start(settings("cercano", key(1)));
  auto* far = start(settings("lejano", key(1)));
  ASSERT_TRUE(near && far);
  auto r = relay(*near, *far, "ticket-1", 0);
  ASSERT_TRUE(r.near_device && r.far_device);

  const Bytes up = pattern(4'000'000, 1), down = pattern(3'000'001, 2);
  auto sent_up = asio::co_spawn(io_, send(r.near_device, up), asio::use_future);
  auto sent_down = asio::co_spawn(io_, send(r.far_device, down), asio::use_future);
  auto at_far = asio::co_spawn(io_, receive_all(r.far_device), asio::use_future);
  auto at_near = asio::co_spawn(io_, receive_all(r.near_device), asio::use_future);
  EXPECT_TRUE(get(sent_up));
  EXPECT_TRUE(get(sent_down));
  auto got_far = get(at_far), got_near = get(at_near);
  // Each finish arrived as the end of the stream, after every byte.
  ASSERT_TRUE(got_far) << got_far.error().one_line();
  ASSERT_TRUE(got_near) << got_near.error().one_line();
  EXPECT_TRUE(*got_far == up);
  EXPECT_TRUE(*got_near == down);
  auto totals = get(r.near_totals);
  EXPECT_TRUE(totals.clean);
  EXPECT_EQ(totals.a_to_b, up.size());
  EXPECT_EQ(totals.b_to_a, down.size());

  const auto seen = arrived();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].node, "cercano");
  EXPECT_EQ(seen[0].ticket, "ticket-1");
  EXPECT_EQ(seen[0].device, "dispositivo-cerca");
}

TEST_F(NodeLinkTest, ResetAtEitherEndArrivesAsResetAtTheOther) {
  auto* near = start(settings("cercano", key(1)));
  auto* far = start(settings("lejano", key(1)));
  ASSERT_TRUE(near && far);
  for (bool near_resets : {true, false}) {
    SCOPED_TRACE(near_resets ? "near device resets" : "far device resets");
    auto r = relay(*near, *far, near_resets ? "t-near" : "t-far", near_resets ? 0 : 1);
    ASSERT_TRUE(r.near_device && r.far_device);
    auto resetting = near_resets ? r.near_device : r.far_device;
    auto other = near_resets ? r.far_device : r.near_device;
    auto sent = asio::co_spawn(io_, send(resetting, pattern(1'000'000, 3), End::Reset, 300'000),
                               asio::use_future);
    auto got = asio::co_spawn(io_, receive_all(other), asio::use_future);
    get(sent);
    auto result = get(got);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), ErrorKind::Reset) << result.error().one_line();
    EXPECT_FALSE(get(r.near_totals).clean);
  }
}

TEST_F(NodeLinkTest, FarNodeClosingMidStreamResetsBothDevices) {
  auto* near = start(settings("cercano", key(1)));
  auto* far = start(settings("lejano", key(1)));
  ASSERT_TRUE(near && far);
  auto r = relay(*near, *far, "ticket-1", 0);
  ASSERT_TRUE(r.near_device && r.far_device);
  // Bytes flow toward the far device, which reads them; neither side finishes.
  auto sent =
      asio::co_spawn(io_, send(r.near_device, pattern(200'000, 4), End::Open), asio::use_future);
  auto at_far = asio::co_spawn(io_, receive_all(r.far_device), asio::use_future);
  auto at_near = asio::co_spawn(io_, receive_all(r.near_device), asio::use_future);
  get(sent);
  close(*far);
  auto got_near = get(at_near), got_far = get(at_far);
  ASSERT_FALSE(got_near);
  EXPECT_EQ(got_near.error().kind(), ErrorKind::Reset) << got_near.error().one_line();
  ASSERT_FALSE(got_far);
  EXPECT_EQ(got_far.error().kind(), ErrorKind::Reset) << got_far.error().one_line();
  EXPECT_FALSE(get(r.near_totals).clean);
  EXPECT_EQ(far->running_tasks(), 0);
}

// A far node that vanishes without a word (killed, or its machine gone) leaves what the near
// node sends unanswered: the near node gives the link up after its silence limit, long before
// the idle timeout, resets the relays on it (so their devices learn) and says so in its log.
TEST_F(NodeLinkTest, FarNodeThatVanishesIsGivenUpWithinTheSilenceLimit) {
  auto quiet = settings("cercano", key(1));
  quiet.idle_timeout = NodeLinkSettings{}.idle_timeout;
  quiet.keep_alive = NodeLinkSettings{}.keep_alive;
  auto far_settings = settings("lejano", key(1));
  far_settings.idle_timeout = quiet.idle_timeout;
  auto* near = start(quiet);
  auto* far = start(far_settings);
  ASSERT_TRUE(near && far);
  auto cable = std::make_shared<testing::UdpRelay>(
      io_, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), far->local_port()));
  cable->start();
  const std::string via = "127.0.0.1:" + std::to_string(cable->endpoint().port());
  auto link = run(near->open_relay("lejano", via, "ticket-1", "dispositivo-cerca"));
  ASSERT_TRUE(link) << link.error().one_line();
  auto [device, node_side] = testing::memory_pipe(io_.get_executor());
  auto totals = asio::co_spawn(io_, pipe_through(node_side, *link), asio::use_future);
  auto far_end = far_device(0);
  ASSERT_TRUE(far_end);
  auto at_near = asio::co_spawn(io_, receive_all(device), asio::use_future);

  cable->cut(true);
  const auto cut_at = std::chrono::steady_clock::now();
  auto sent = asio::co_spawn(io_, send(device, pattern(50'000, 3), End::Open), asio::use_future);
  // Generous against the silence limit (4 s), well below the idle timeout (30 s).
  ASSERT_EQ(at_near.wait_for(20s), std::future_status::ready) << "el enlace sigue en pie";
  const auto noticed = std::chrono::steady_clock::now() - cut_at;
  auto got = at_near.get();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind(), ErrorKind::Reset) << got.error().one_line();
  EXPECT_LT(noticed, NodeLinkSettings{}.idle_timeout);
  EXPECT_FALSE(get(totals).clean);
  (void)get(sent);
  std::lock_guard lock(mutex_);
  devices_.push_back(device);  // reset at the end like the others
  cable->close();
}

TEST_F(NodeLinkTest, RelaysWhoseDevicesStopReadingDoNotHoldUpTheOthers) {
  auto* near = start(settings("cercano", key(1)));
  auto* far = start(settings("lejano", key(1)));
  ASSERT_TRUE(near && far);
  // Many relays toward far devices that never read: each fills what its stream may hold on
  // the link (and in the far node) and then waits.
  constexpr std::size_t kStalled = 40;
  std::vector<Relay> stalled;
  for (std::size_t i = 0; i < kStalled; ++i) {
    stalled.push_back(relay(*near, *far, "parado-" + std::to_string(i), i));
    ASSERT_TRUE(stalled.back().near_device && stalled.back().far_device) << i;
    asio::co_spawn(io_, send(stalled.back().near_device, pattern(2'000'000, 5), End::Open),
                   asio::detached);
  }
  std::this_thread::sleep_for(1s);
  // A relay on the same link still carries its bytes both ways.
  auto r = relay(*near, *far, "vivo", kStalled);
  ASSERT_TRUE(r.near_device && r.far_device);
  const Bytes up = pattern(1'000'000, 6);
  auto sent = asio::co_spawn(io_, send(r.near_device, up), asio::use_future);
  auto got = asio::co_spawn(io_, receive_all(r.far_device), asio::use_future);
  ASSERT_EQ(got.wait_for(20s), std::future_status::ready) << "el túnel vivo quedó bloqueado";
  auto result = got.get();
  ASSERT_TRUE(result) << result.error().one_line();
  EXPECT_TRUE(*result == up);
  EXPECT_TRUE(get(sent));
}

TEST_F(NodeLinkTest, OneLinkCarriesEveryRelayTowardANode) {
  auto* near = start(settings("cercano", key(1)));
  auto far_settings = settings("lejano", key(1));
  far_settings.max_links_per_address = 1;  // a second link from here would be cut off
  auto* far = start(std::move(far_settings), false);
  ASSERT_TRUE(near && far);
  // Several at once while no link exists yet, then more one after the other.
  auto concurrently = run([&]() -> Task<std::vector<Result<ByteStreamPtr>>> {
    using namespace asio::experimental::awaitable_operators;
    auto [a, b, c] = co_await (near->open_relay("lejano", address(*far), "t1", "d1") &&
                               near->open_relay("lejano", address(*far), "t2", "d2") &&
                               near->open_relay("lejano", address(*far), "t3", "d3"));
    std::vector<Result<ByteStreamPtr>> out;
    out.push_back(std::move(a));
    out.push_back(std::move(b));
    out.push_back(std::move(c));
    co_return out;
  }());
  std::vector<ByteStreamPtr> held;
  for (auto& s : concurrently) {
    ASSERT_TRUE(s) << s.error().one_line();
    held.push_back(*s);
  }
  for (int i = 4; i <= 6; ++i) {
    auto s = run(near->open_relay("lejano", address(*far), "t" + std::to_string(i), "d"));
    ASSERT_TRUE(s) << s.error().one_line();
    held.push_back(*s);
  }
  for (int i = 0; i < 500 && arrived().size() < 6; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(arrived().size(), 6u);
  EXPECT_EQ(log_lines_with("enlace abierto hacia el nodo lejano"), 1u);
  EXPECT_EQ(log_lines_with("rechazado"), 0u);
}

TEST_F(NodeLinkTest, LinkIsDialledAgainAfterThePeerRestarted) {
  auto* near = start(settings("cercano", key(1)));
  auto* far = start(settings("lejano", key(1)));
  ASSERT_TRUE(near && far);
  const std::string listen = address(*far);
  auto r = relay(*near, *far, "antes", 0);
  ASSERT_TRUE(r.near_device && r.far_device);
  // What the metrics show of the links: up toward the node dialled, one accepted there.
  auto dialled = [&] {
    const auto links = near->dialled_links();
    return links.size() == 1 && links[0].node == "lejano" ? std::optional(links[0].up)
                                                          : std::nullopt;
  };
  EXPECT_EQ(dialled(), true);
  EXPECT_EQ(far->accepted_links(), 1u);
  EXPECT_EQ(near->accepted_links(), 0u);
  auto at_near = asio::co_spawn(io_, receive_all(r.near_device), asio::use_future);
  close(*far);
  ASSERT_FALSE(get(at_near));  // the near node saw the link go
  for (int i = 0; i < 500 && dialled() != false; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(dialled(), false) << "a node that went away shows as down, not forgotten";

  // The far node comes back on the same port (once its socket is released).
  NodeLinks* again = nullptr;
  for (int i = 0; i < 100 && !again; ++i) {
    auto made = NodeLinks::create(io_.get_executor(), settings("lejano", key(1), listen),
                                  [this](NodeRelay rel) -> Task<void> {
                                    std::lock_guard lock(mutex_);
                                    arrived_.push_back({rel.node, rel.ticket, rel.device});
                                    co_return;
                                  });
    if (made) {
      nodes_.push_back(std::move(*made));
      again = nodes_.back().get();
    } else {
      std::this_thread::sleep_for(50ms);
    }
  }
  ASSERT_TRUE(again);
  auto s = run(near->open_relay("lejano", listen, "despues", "d"));
  ASSERT_TRUE(s) << s.error().one_line();
  for (int i = 0; i < 500 && arrived().size() < 2; ++i) std::this_thread::sleep_for(10ms);
  const auto seen = arrived();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].ticket, "despues");
  EXPECT_EQ(log_lines_with("enlace abierto hacia el nodo lejano"), 2u);
  EXPECT_EQ(dialled(), true);
  EXPECT_EQ(again->accepted_links(), 1u);
}

TEST_F(NodeLinkTest, DevicesAndNodesWithAnotherKeyAreRefusedAtTheHandshake) {
  auto* far = start(settings("lejano", key(1)));
  auto* stranger = start(settings("extraño", key(2)));
  ASSERT_TRUE(far && stranger);
  auto r = run(stranger->open_relay("lejano", address(*far), "t", "d"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Tls) << r.error().one_line();

  // A device: our ordinary client, as it reaches a rendezvous server.
  quic::ClientConfig device;
  device.server_name = "localhost";
  device.insecure = true;
  device.idle_timeout = 5'000ms;
  const asio::ip::udp::endpoint far_endpoint(asio::ip::make_address("127.0.0.1"),
                                             far->local_port());
  auto d = run(quic::connect(far_endpoint, device));
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().kind(), ErrorKind::Tls) << d.error().one_line();
  EXPECT_TRUE(arrived().empty());
}

TEST_F(NodeLinkTest, MalformedOrMisnamedFirstLineResetsTheStream) {
  auto far_settings = settings("lejano", key(1));
  far_settings.first_line_timeout = 300ms;
  auto* far = start(std::move(far_settings));
  ASSERT_TRUE(far);
  // A member of the cluster that writes its own first lines.
  quic::ClientConfig member;
  member.idle_timeout = 5'000ms;
  member.alpn = kNodeAlpn;
  member.shared_key = quic::SharedKey{"cercano", key(1)};
  const asio::ip::udp::endpoint far_endpoint(asio::ip::make_address("127.0.0.1"),
                                             far->local_port());
  auto link = run(quic::connect(far_endpoint, member));
  ASSERT_TRUE(link) << link.error().one_line();
  struct Case {
    const char* name;
    std::string first;
  };
  for (const Case& c : {
           Case{"not JSON", "hola\n"},
           Case{"another type", R"({"type":"relay_open","ticket":"t"})"
                                "\n"},
           Case{"no ticket", R"({"type":"node_relay","id":"cercano","from_id":"d"})"
                             "\n"},
           Case{"no node", R"({"type":"node_relay","from_id":"d","ticket":"t"})"
                           "\n"},
           Case{"empty device", R"({"type":"node_relay","id":"n","from_id":"","ticket":"t"})"
                                "\n"},
           // The key vouches for the name the member presented, and for no other.
           Case{"another node's name",
                R"({"type":"node_relay","id":"lejano","from_id":"d","ticket":"t"})"
                "\n"},
           Case{"longer than a line may be", std::string(20'000, 'x')},
           Case{"a line not finished within the deadline", R"({"type":"node_relay",)"},
       }) {
    SCOPED_TRACE(c.name);
    auto result = run([&]() -> Task<Result<Bytes>> {
      auto s = co_await (*link)->open_stream();
      if (!s) co_return std::unexpected(s.error());
      const std::span bytes(reinterpret_cast<const std::uint8_t*>(c.first.data()), c.first.size());
      if (!bytes.empty()) co_await (*s)->write_all(bytes);
      co_return co_await receive_all(*s);
    }());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), ErrorKind::Reset) << result.error().one_line();
  }
  EXPECT_TRUE(arrived().empty());
}

TEST_F(NodeLinkTest, ClosedLinksRefuseNewRelays) {
  auto* near = start(settings("cercano", key(1)));
  auto* far = start(settings("lejano", key(1)));
  ASSERT_TRUE(near && far);
  close(*near);
  auto r = run(near->open_relay("lejano", address(*far), "t", "d"));
  EXPECT_FALSE(r);
  EXPECT_EQ(near->running_tasks(), 0);
}

TEST(ClusterKeyTest, ReadsBase64WithOrWithoutPaddingAndRefusesShortOrBadKeys) {
  testing::ScratchFolder dir;
  const Bytes good = pattern(32, 9);
  const Bytes long_key = pattern(96, 5);
  // As `base64` writes 96 bytes: lines of 76 symbols, the last one shorter, each with its newline.
  const std::string encoded = base64::encode(long_key);
  std::string wrapped;
  for (std::size_t at = 0; at < encoded.size(); at += 76) wrapped += encoded.substr(at, 76) + "\n";
  std::string crlf_and_blanks;
  for (char c : encoded)
    crlf_and_blanks += c == 'A' ? std::string(" \r\n\t") + c : std::string(1, c);
  struct Case {
    const char* name;
    std::string text;
    std::optional<Bytes> key;
  };
  const std::string unpadded = base64::encode(good);
  for (const Case& c :
       {Case{"unpadded", unpadded, good}, Case{"padded, with a newline", unpadded + "=\n", good},
        Case{"wrapped at 76 columns", wrapped, long_key},
        Case{"blanks and line breaks inside", crlf_and_blanks, long_key},
        Case{"31 bytes", base64::encode(pattern(31, 9)), std::nullopt},
        Case{"31 bytes over two lines", base64::encode(pattern(31, 9)).insert(20, "\n"),
             std::nullopt},
        Case{"padding inside", unpadded.substr(0, 20) + "=" + unpadded.substr(20), std::nullopt},
        Case{"not base64", "¿clave?", std::nullopt}, Case{"empty", "", std::nullopt}}) {
    SCOPED_TRACE(c.name);
    const auto path = dir.path() / "clave";
    std::ofstream(path, std::ios::binary | std::ios::trunc) << c.text;
    std::filesystem::permissions(
        path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    auto k = read_cluster_key(path);
    EXPECT_EQ(k.has_value(), c.key.has_value());
    if (k && c.key) {
      EXPECT_EQ(*k, *c.key);
    }
  }
  EXPECT_FALSE(read_cluster_key(dir.path() / "no-existe"));
}

// A key any user of the machine can read lets any of them into the cluster: refused, saying how
// to mend it. Readable by the owner's group is the owner's choice (a group for the service).
TEST(ClusterKeyTest, RefusesAKeyFileEveryUserCanRead) {
  testing::ScratchFolder dir;
  const auto path = dir.path() / "clave";
  std::ofstream(path, std::ios::binary) << base64::encode(pattern(32, 9)) << "\n";
  using std::filesystem::perms;
  std::filesystem::permissions(path, perms::owner_read | perms::group_read | perms::others_read);
  auto open_to_all = read_cluster_key(path);
  ASSERT_FALSE(open_to_all);
  EXPECT_NE(open_to_all.error().one_line().find("la puede leer cualquier usuario del sistema"),
            std::string::npos)
      << open_to_all.error().one_line();
  EXPECT_NE(open_to_all.error().one_line().find("chmod o-rwx"), std::string::npos);
  std::filesystem::permissions(path, perms::owner_read | perms::group_read);
  EXPECT_TRUE(read_cluster_key(path));
}

}  // namespace
}  // namespace kalondra::rendezvous
