// Several hubs, each with its own connections to one PostgreSQL database, as the nodes of a
// cluster: presence, look-ups, connect requests, limits and relay pairing across nodes, a node
// that dies, two nodes under one name, and the database going away and coming back.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/utf8.h"
#include "rendezvous/cluster.h"
#include "rendezvous/fixtures.h"
#include "rendezvous/hub.h"
#include "rendezvous/postgres_scratch.h"
#include "rendezvous/registry.h"

namespace kalondra::rendezvous {
namespace {

using namespace std::chrono_literals;
using kalondra::testing::PostgresScratch;
using testing::FakeRelayEnd;
using testing::KeyPair;
using testing::msg;

// What the server sent one connection; messages may come from the cluster's thread.
class LockedOutbox final : public Outbox {
 public:
  void push(protocol::Msg m) override {
    std::lock_guard lock(mutex_);
    sent_.push_back(std::move(m));
    arrived_.notify_all();
  }
  protocol::Msg last() {
    std::lock_guard lock(mutex_);
    return sent_.empty() ? protocol::Msg{} : sent_.back();
  }
  std::vector<protocol::Msg> take() {
    std::lock_guard lock(mutex_);
    std::vector<protocol::Msg> taken(std::make_move_iterator(sent_.begin()),
                                     std::make_move_iterator(sent_.end()));
    sent_.clear();
    return taken;
  }
  // Waits for the first message of `type` not taken yet, and takes everything up to it.
  std::optional<protocol::Msg> wait_for(const std::string& type,
                                        std::chrono::milliseconds patience = 10s) {
    std::unique_lock lock(mutex_);
    std::optional<protocol::Msg> found;
    arrived_.wait_for(lock, patience, [&] {
      while (!sent_.empty()) {
        auto m = std::move(sent_.front());
        sent_.pop_front();
        if (m.type == type) {
          found = std::move(m);
          return true;
        }
      }
      return false;
    });
    return found;
  }

 private:
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::deque<protocol::Msg> sent_;
};

// One node: its registry, its place in the cluster and its hub.
struct Node {
  Node(const std::string& conninfo, std::string name, Limits limits,
       std::chrono::milliseconds lease) {
    auto opened = Registry::open(platform::path_from_utf8(conninfo));
    if (!opened) {
      ADD_FAILURE() << opened.error().one_line();
      return;
    }
    registry = std::move(*opened);
    auto joined = join_postgres_cluster(conninfo, {name, name + ".test:21300", lease});
    if (!joined) {
      ADD_FAILURE() << joined.error().one_line();
      return;
    }
    cluster = std::move(*joined);
    hub = std::make_unique<Hub>(*registry, clock, limits, [this](std::string_view line) {
      std::lock_guard lock(log_mutex);
      log.emplace_back(line);
    });
    hub->join_cluster(*cluster);
    cluster->start(*hub);
  }
  ~Node() {
    if (cluster) cluster->stop(!killed);
  }
  // Stops the node as a crash would: nothing is given up, the lease just runs out.
  void kill() {
    killed = true;
    cluster->stop(false);
  }

  SteadyClock clock;
  std::unique_ptr<Registry> registry;
  std::unique_ptr<Cluster> cluster;
  std::unique_ptr<Hub> hub;
  bool killed = false;
  std::mutex log_mutex;
  std::vector<std::string> log;
};

// A device connected to one node.
using Device = testing::BasicDevice<LockedOutbox>;

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds patience = 20s) {
  const auto give_up = std::chrono::steady_clock::now() + patience;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

std::string fill_endpoint(int i) { return "192.0.2." + std::to_string(10 + i) + ":5000"; }

class ClusterTest : public ::testing::Test {
 protected:
  // A database of its own, which a test can close to new connections.
  void SetUp() override {
    if (auto why = PostgresScratch::unavailable()) GTEST_SKIP() << *why;
    // The tests wait for things by looking them up again and again.
    limits_.lookups_per_connection = limits_.lookups_per_address = 10'000;
    admin_ = std::make_unique<PostgresScratch>();
    database_ = "kalondra_cluster_" + std::to_string(std::random_device()());
    admin_->exec("CREATE DATABASE " + database_);
    conninfo_ = "dbname=" + database_;
  }
  void TearDown() override {
    for (auto& n : nodes_) {
      if (HasFailure()) {
        std::lock_guard lock(n->log_mutex);
        for (const auto& line : n->log)
          std::printf("[%s] %s\n", n->cluster ? n->cluster->node().c_str() : "?", line.c_str());
      }
    }
    nodes_.clear();
    if (admin_) admin_->exec("DROP DATABASE IF EXISTS " + database_ + " WITH (FORCE)");
  }

  Node& node(std::string name, std::chrono::milliseconds lease = 15s) {
    nodes_.push_back(std::make_unique<Node>(conninfo_, std::move(name), limits_, lease));
    return *nodes_.back();
  }
  // New connections to the database refused, and the nodes' own ended; then allowed again.
  void close_database() {
    admin_->exec("ALTER DATABASE " + database_ + " ALLOW_CONNECTIONS false");
    admin_->exec("SELECT pg_terminate_backend(pid, 10000) FROM pg_stat_activity WHERE datname = '" +
                 database_ + "'");
  }
  void open_database() { admin_->exec("ALTER DATABASE " + database_ + " ALLOW_CONNECTIONS true"); }

  Limits limits_;
  std::unique_ptr<PostgresScratch> admin_;
  std::string database_, conninfo_;
  std::vector<std::unique_ptr<Node>> nodes_;
};

TEST_F(ClusterTest, DevicesOnDifferentNodesFindAndReachEachOther) {
  Node& one = node("uno");
  Node& two = node("dos");
  Device a(*one.hub, "192.0.2.1:5000");
  Device b(*two.hub, "192.0.2.2:6000");
  ASSERT_EQ(a.register_device().type, "registered");
  ASSERT_EQ(b.register_device().type, "registered");

  auto found = a.request("lookup", b.id);
  EXPECT_EQ(found.type, "lookup_ok");
  EXPECT_TRUE(found.online);
  EXPECT_EQ(found.endpoint, "192.0.2.2:6000");

  auto grant = a.request("connect", b.id);
  ASSERT_EQ(grant.type, "connect_ready") << grant.message.value_or("");
  EXPECT_EQ(grant.to_endpoint, "192.0.2.2:6000");
  EXPECT_EQ(grant.to_pubkey, b.keys.pubkey());
  // The target's node tells it, as one server would.
  auto incoming = b.outbox->wait_for("incoming");
  ASSERT_TRUE(incoming);
  EXPECT_EQ(incoming->ticket, grant.ticket);
  EXPECT_EQ(incoming->from_id, a.id);
  EXPECT_EQ(incoming->from_pubkey, a.keys.pubkey());
  EXPECT_EQ(incoming->from_endpoint, "192.0.2.1:5000");
  EXPECT_FALSE(incoming->to_id);

  // The target's end goes to the requester's node, where the two ends meet, in either order.
  auto requester_end = std::make_shared<FakeRelayEnd>();
  auto waits = one.hub->open_relay(a.conn(), *grant.ticket, requester_end);
  ASSERT_TRUE(waits);
  EXPECT_FALSE(waits->partner);
  auto target_side = two.hub->open_relay(b.conn(), *grant.ticket, std::make_shared<FakeRelayEnd>());
  ASSERT_TRUE(target_side);
  ASSERT_TRUE(target_side->pipe_to);
  EXPECT_EQ(target_side->pipe_to->node, "uno");
  EXPECT_EQ(target_side->pipe_to->node_address, "uno.test:21300");
  EXPECT_EQ(two.hub->open_relays(b.id), 1u);
  auto from_node =
      one.hub->open_relay_from_node("dos", *grant.ticket, b.id, std::make_shared<FakeRelayEnd>());
  ASSERT_TRUE(from_node);
  EXPECT_EQ(from_node->partner, requester_end);
  EXPECT_TRUE(from_node->device_remote);
  EXPECT_EQ(one.hub->open_relays(b.id), 0u);  // counted at its own node

  // The other order, and what a node link cannot do: speak for another device or node, or use
  // a ticket twice.
  auto second = a.request("connect", b.id);
  ASSERT_EQ(second.type, "connect_ready");
  ASSERT_TRUE(b.outbox->wait_for("incoming"));
  auto early = std::make_shared<FakeRelayEnd>();
  EXPECT_EQ(one.hub->open_relay_from_node("tres", *second.ticket, b.id, early).error().code,
            "ticket_no_valido");
  EXPECT_EQ(one.hub->open_relay_from_node("dos", *second.ticket, a.id, early).error().code,
            "ticket_no_valido");
  ASSERT_TRUE(one.hub->open_relay_from_node("dos", *second.ticket, b.id, early));
  EXPECT_EQ(one.hub->open_relay_from_node("dos", *second.ticket, b.id, early).error().code,
            "ticket_usado");
  auto late = one.hub->open_relay(a.conn(), *second.ticket, std::make_shared<FakeRelayEnd>());
  ASSERT_TRUE(late);
  EXPECT_EQ(late->partner, early);
  EXPECT_TRUE(late->partner_remote);
}

TEST_F(ClusterTest, FeatureListsCrossNodesAndSurviveAnOutageOfTheDatabase) {
  Node& one = node("uno", 1500ms);
  Node& two = node("dos", 1500ms);
  Device viewer(*one.hub, "192.0.2.1:5000");
  Device host(*two.hub, "192.0.2.2:6000");
  Device plain(*two.hub, "192.0.2.3:6000");  // sends no list
  for (Device* d : {&viewer, &host, &plain}) ASSERT_EQ(d->register_device().features, "");
  auto offer = [](Device& d, std::string list) {
    auto m = msg("features");
    m.features = std::move(list);
    d.session->handle(m);
  };
  offer(viewer, "vp9 zz-nueva");
  offer(host, "vp9");

  auto check = [&](const char* when) {
    SCOPED_TRACE(when);
    auto grant = viewer.request("connect", host.id);
    ASSERT_EQ(grant.type, "connect_ready") << grant.message.value_or("");
    EXPECT_EQ(grant.features, "vp9");
    auto incoming = host.outbox->wait_for("incoming");
    ASSERT_TRUE(incoming);
    EXPECT_EQ(incoming->features, "vp9 zz-nueva");

    // One list alone travels nowhere.
    auto to_plain = viewer.request("connect", plain.id);
    ASSERT_EQ(to_plain.type, "connect_ready");
    EXPECT_FALSE(to_plain.features);
    auto told = plain.outbox->wait_for("incoming");
    ASSERT_TRUE(told);
    EXPECT_FALSE(told->features);
  };
  check("offered");

  // Each node writes its devices back after an outage, with their lists.
  close_database();
  std::this_thread::sleep_for(2s);  // longer than a lease
  open_database();
  EXPECT_TRUE(eventually(
      [&] {
        auto seen = viewer.request("lookup", host.id);
        return seen.type == "lookup_ok" && seen.online;
      },
      30s));
  check("after the outage");
}

TEST_F(ClusterTest, AnswersAreThoseOfOneServer) {
  Node& one = node("uno");
  Node& two = node("dos");
  Device a(*one.hub, "192.0.2.1:5000");
  Device b(*two.hub, "192.0.2.2:6000");
  ASSERT_EQ(a.register_device().type, "registered");
  ASSERT_EQ(b.register_device().type, "registered");
  const std::string b_id = b.id;
  b.session.reset();  // b leaves: offline everywhere at once

  auto unknown = a.request("lookup", "123");
  EXPECT_EQ(unknown.type, "lookup_fail");
  EXPECT_EQ(unknown.reason, "dispositivo desconocido");
  const struct {
    const char* type;
    std::string target;
    const char* code;
    std::string message;
  } cases[] = {
      {"connect", "999999999", "desconocido", "dispositivo desconocido"},
      {"connect", a.id, "mismo_dispositivo", "no se puede conectar un dispositivo consigo mismo"},
      {"connect", b_id, "desconectado", "el dispositivo " + b_id + " no está conectado"},
  };
  for (const auto& c : cases) {
    auto answer = a.request(c.type, c.target);
    EXPECT_EQ(answer.type, "error") << c.type << " " << c.target;
    EXPECT_EQ(answer.code, c.code) << c.type << " " << c.target;
    EXPECT_EQ(answer.message, c.message) << c.type << " " << c.target;
  }
  auto offline = a.request("lookup", b_id);
  EXPECT_EQ(offline.type, "lookup_ok");
  EXPECT_FALSE(offline.online);
}

TEST_F(ClusterTest, ADeviceThatRegistersAtAnotherNodeMovesThere) {
  Node& one = node("uno");
  Node& two = node("dos");
  Node& three = node("tres");
  KeyPair keys;
  Device first(*one.hub, "192.0.2.1:5000", keys);
  ASSERT_EQ(first.register_device().type, "registered");
  Device again(*three.hub, "192.0.2.9:7000", keys);
  ASSERT_EQ(again.register_device().type, "registered");
  EXPECT_EQ(again.id, first.id);

  auto notice = first.outbox->wait_for("error");
  ASSERT_TRUE(notice);
  EXPECT_EQ(notice->code, "sustituida");
  Device asker(*two.hub, "192.0.2.2:6000");
  ASSERT_EQ(asker.register_device().type, "registered");
  EXPECT_EQ(asker.request("lookup", first.id).endpoint, "192.0.2.9:7000");
  // The old connection leaving does not take the device offline at its new node.
  first.session.reset();
  EXPECT_TRUE(asker.request("lookup", again.id).online);
  auto grant = asker.request("connect", again.id);
  ASSERT_EQ(grant.type, "connect_ready");
  EXPECT_TRUE(again.outbox->wait_for("incoming"));
}

// Guessing a device's password goes through connect requests to it: their limit holds however
// the requests spread over the nodes.
TEST_F(ClusterTest, LimitsOnConnectRequestsHoldAcrossNodes) {
  limits_.connects_per_target = 4;
  limits_.reserved_connects_per_address = 1;
  Node& one = node("uno");
  Node& two = node("dos");
  Node& three = node("tres");
  Device target(*one.hub, "192.0.2.1:5000");
  ASSERT_EQ(target.register_device().type, "registered");
  std::vector<std::unique_ptr<Device>> askers;
  Node* nodes[] = {&one, &two, &three};
  for (int i = 0; i < 6; ++i) {
    askers.push_back(std::make_unique<Device>(*nodes[i % 3]->hub, fill_endpoint(i)));
    ASSERT_EQ(askers.back()->register_device().type, "registered");
  }
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(askers[i]->request("connect", target.id).type, "connect_ready") << i;
  }
  // Past the ceiling each address keeps its one reserved request, on whichever node it asks.
  for (int i = 4; i < 6; ++i) {
    EXPECT_EQ(askers[i]->request("connect", target.id).type, "connect_ready") << i;
    auto refused = askers[i]->request("connect", target.id);
    EXPECT_EQ(refused.code, "limite") << i;
    EXPECT_EQ(refused.message, "el dispositivo " + target.id +
                                   " ha recibido demasiadas solicitudes de conexión; inténtalo "
                                   "dentro de un minuto");
  }
}

TEST_F(ClusterTest, AKilledNodesDevicesGoOfflineWhenItsLeaseEnds) {
  Node& one = node("uno", 1500ms);
  Node& doomed = node("dos", 1500ms);
  Device a(*one.hub, "192.0.2.1:5000");
  Device b(*doomed.hub, "192.0.2.2:6000");
  ASSERT_EQ(a.register_device().type, "registered");
  ASSERT_EQ(b.register_device().type, "registered");
  ASSERT_TRUE(a.request("lookup", b.id).online);

  doomed.kill();
  const auto killed = std::chrono::steady_clock::now();
  EXPECT_TRUE(eventually([&] { return !a.request("lookup", b.id).online; }));
  const auto offline_after = std::chrono::steady_clock::now() - killed;
  std::printf("fuera de línea %lld ms después de la caída del nodo (concesión de 1500 ms)\n",
              static_cast<long long>(
                  std::chrono::duration_cast<std::chrono::milliseconds>(offline_after).count()));
  EXPECT_EQ(a.request("connect", b.id).code, "desconectado");

  // The device comes back through another node, with its ID.
  Device back(*one.hub, "192.0.2.2:6001", b.keys);
  ASSERT_EQ(back.register_device().type, "registered");
  EXPECT_EQ(back.id, b.id);
  EXPECT_TRUE(a.request("lookup", b.id).online);
}

TEST_F(ClusterTest, ANameIsHeldByOneLiveNodeAtATime) {
  Node& first = node("uno", 1500ms);
  auto twin = join_postgres_cluster(conninfo_, {"uno", "otra.test:21300", 1500ms});
  ASSERT_FALSE(twin);
  EXPECT_TRUE(twin.error().one_line().starts_with("ya hay un nodo «uno» activo en el clúster"))
      << twin.error().one_line();
  EXPECT_FALSE(join_postgres_cluster(conninfo_, {"no vale", "x:1", 1500ms}));

  // A clean stop gives the name up at once; a crash gives it up when the lease ends.
  first.cluster->stop(true);
  first.killed = true;
  auto after_stop = join_postgres_cluster(conninfo_, {"uno", "otra.test:21300", 1500ms});
  ASSERT_TRUE(after_stop) << after_stop.error().one_line();
  after_stop->get()->start(*first.hub);
  after_stop->get()->stop(false);
  EXPECT_FALSE(join_postgres_cluster(conninfo_, {"uno", "otra.test:21300", 1500ms}));
  EXPECT_TRUE(eventually([&] {
    return join_postgres_cluster(conninfo_, {"uno", "x:1", 1500ms}).has_value();
  }));
}

TEST_F(ClusterTest, WhileTheDatabaseIsAwayNodesServeWhatTheyCanAndCatchUpAfter) {
  Node& one = node("uno", 1500ms);
  Node& two = node("dos", 1500ms);
  Device a(*one.hub, "192.0.2.1:5000");
  Device stays(*two.hub, "192.0.2.2:6000");
  Device goes(*two.hub, "192.0.2.3:6000");
  for (Device* d : {&a, &stays, &goes}) ASSERT_EQ(d->register_device().type, "registered");
  const std::string gone_id = goes.id;

  close_database();

  // What needs the database says so; the connections stay.
  const std::string unavailable =
      "la base de datos del servidor no responde; inténtalo dentro de unos segundos";
  Device newcomer(*one.hub, "192.0.2.4:5000");
  auto refused = newcomer.register_device();
  EXPECT_EQ(refused.type, "error");
  EXPECT_EQ(refused.message, unavailable);
  auto lookup = a.request("lookup", stays.id);
  EXPECT_EQ(lookup.code, "interno");
  EXPECT_EQ(lookup.message, unavailable);
  auto ping = a.request("ping", "");
  EXPECT_EQ(ping.type, "pong");
  goes.session.reset();             // leaves while nobody can write it down
  std::this_thread::sleep_for(2s);  // longer than a lease

  open_database();
  // Each node comes back by itself and writes down who is still there, and only them.
  auto online = [&](const std::string& id) {
    auto seen = a.request("lookup", id);
    return seen.type == "lookup_ok" && seen.online;
  };
  auto offline = [&](const std::string& id) {
    auto seen = a.request("lookup", id);
    return seen.type == "lookup_ok" && !seen.online;
  };
  EXPECT_TRUE(eventually([&] { return online(stays.id) && offline(gone_id); }, 30s));
  Device latecomer(*one.hub, "192.0.2.4:5000");
  EXPECT_EQ(latecomer.register_device().type, "registered");
  auto grant = a.request("connect", stays.id);
  ASSERT_EQ(grant.type, "connect_ready") << grant.message.value_or("");
  EXPECT_TRUE(stays.outbox->wait_for("incoming"));
}

}  // namespace
}  // namespace kalondra::rendezvous
