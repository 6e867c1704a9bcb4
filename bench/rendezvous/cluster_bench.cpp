// The registry and presence on PostgreSQL as a node's hub sees them: a look-up of a device on
// the same node against one on another node, and the registration of a new device. Needs a
// PostgreSQL server in the environment (PGHOST, as pg_virtualenv sets it):
//
//   pg_virtualenv -v 15 build/bench/bench/rendezvous/cluster_bench

#include <benchmark/benchmark.h>
#include <libpq-fe.h>
#include <sodium.h>

#include <cstdlib>
#include <memory>
#include <random>
#include <string>

#include "rendezvous/cluster.h"
#include "rendezvous/hub.h"
#include "rendezvous/registry.h"

namespace {

using namespace kalondra;
using namespace kalondra::rendezvous;
using namespace std::chrono_literals;

class NullOutbox final : public Outbox {
 public:
  void push(protocol::Msg) override {}
};

PublicKey fresh_key() {
  PublicKey pk;
  std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> sk;
  crypto_sign_keypair(pk.data(), sk.data());
  return pk;
}

// A node of the cluster, in this process.
struct Node {
  Node(const std::string& conninfo, const std::string& name) {
    registry = std::move(Registry::open(conninfo).value());
    cluster = std::move(join_postgres_cluster(conninfo, {name, name + ":1", 15s}).value());
    Limits limits;
    limits.lookups_per_connection = limits.lookups_per_address = 1'000'000'000;
    limits.new_devices_per_address = 1'000'000'000;
    hub = std::make_unique<Hub>(*registry, clock, limits, nullptr);
    hub->join_cluster(*cluster);
    cluster->start(*hub);
  }
  ~Node() { cluster->stop(true); }

  // A device registered here; its connection.
  std::pair<ConnectionId, std::string> device(const std::string& endpoint) {
    const ConnectionId conn = hub->new_connection_id();
    auto id = hub->register_device(conn, fresh_key(), endpoint, std::make_shared<NullOutbox>());
    return {conn, id.value()};
  }

  SteadyClock clock;
  std::unique_ptr<Registry> registry;
  std::unique_ptr<Cluster> cluster;
  std::unique_ptr<Hub> hub;
};

// One database for the run, dropped at the end.
struct Cluster2 {
  Cluster2() {
    if (!std::getenv("PGHOST")) return;
    admin = PQconnectdb("");
    database = "kalondra_bench_" + std::to_string(std::random_device()());
    PQclear(PQexec(admin, ("CREATE DATABASE " + database).c_str()));
    one = std::make_unique<Node>("dbname=" + database, "uno");
    two = std::make_unique<Node>("dbname=" + database, "dos");
  }
  ~Cluster2() {
    one.reset();
    two.reset();
    if (admin) {
      PQclear(PQexec(admin, ("DROP DATABASE IF EXISTS " + database + " WITH (FORCE)").c_str()));
      PQfinish(admin);
    }
  }
  PGconn* admin = nullptr;
  std::string database;
  std::unique_ptr<Node> one, two;
};

Cluster2& cluster() {
  static Cluster2 c;
  return c;
}

void lookups(benchmark::State& state, bool across) {
  auto& c = cluster();
  if (!c.one) {
    state.SkipWithError("no PostgreSQL server in the environment: run under pg_virtualenv");
    return;
  }
  auto [asker, asker_id] = (across ? *c.one : *c.two).device("192.0.2.1:1000");
  auto [target_conn, target] = c.two->device("192.0.2.2:2000");
  Hub& hub = across ? *c.one->hub : *c.two->hub;
  for (auto _ : state) {
    auto found = hub.lookup(asker, target);
    if (!found || !found->online) state.SkipWithError("the look-up failed");
  }
  c.one->hub->disconnect(asker);
  c.two->hub->disconnect(asker);
  c.two->hub->disconnect(target_conn);
}

void BM_LookupOnOneNode(benchmark::State& state) { lookups(state, false); }
void BM_LookupAcrossNodes(benchmark::State& state) { lookups(state, true); }

// A device never seen: a new ID in the registry, and its presence in the cluster.
void BM_RegisterNewDevice(benchmark::State& state) {
  auto& c = cluster();
  if (!c.one) {
    state.SkipWithError("no PostgreSQL server in the environment: run under pg_virtualenv");
    return;
  }
  std::vector<ConnectionId> held;
  for (auto _ : state) {
    state.PauseTiming();
    const PublicKey key = fresh_key();
    const ConnectionId conn = c.one->hub->new_connection_id();
    state.ResumeTiming();
    auto id =
        c.one->hub->register_device(conn, key, "192.0.2.3:3000", std::make_shared<NullOutbox>());
    if (!id) state.SkipWithError("the registration failed");
    held.push_back(conn);
  }
  for (auto conn : held) c.one->hub->disconnect(conn);
}

BENCHMARK(BM_LookupOnOneNode)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LookupAcrossNodes)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RegisterNewDevice)->Unit(benchmark::kMicrosecond);

}  // namespace
