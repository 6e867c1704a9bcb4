// The operator's figures: their text, the histogram of registry calls, and what the hub counts.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <sstream>

#include "rendezvous/fixtures.h"
#include "rendezvous/metrics.h"

namespace kalondra::rendezvous {
namespace {

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

bool has_line(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

TEST(MetricsTextTest, RendersEachValueOnItsExactLine) {
  MetricsSnapshot busy;
  busy.version = "0.1.0";
  busy.start_time = 1797390000;
  busy.devices_online = 10'000;
  busy.connections = 10'042;
  busy.handshakes = 7;
  busy.relays_active = 3;
  busy.bytes_relayed = 18'446'744'073'709'551'615u;  // counters are whole numbers, never 1.8e19
  busy.lookups = 123;
  busy.refusals[static_cast<std::size_t>(Limit::LookupsPerAddress)] = 5;
  busy.refusals[static_cast<std::size_t>(Limit::Connections)] = 2;
  busy.registry_buckets = {1, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 4};
  busy.registry_seconds = 0.00125;
  busy.registry_errors = 1;
  busy.registry_up = false;
  busy.registrations = 41;
  busy.connects = 17;
  busy.relays_opened = 9;
  busy.node_links = MetricsSnapshot::NodeLinks{{{"madrid-2", true}, {"lisboa \"1\"", false}}, 2};
  busy.process.cpu_seconds = 12.5;
  busy.process.resident_bytes = 73'400'320;
  busy.process.open_files = 31;
  busy.process.max_open_files = 1024;
  busy.process.start_time = 1797390000.25;

  MetricsSnapshot odd;
  odd.version = "1.0 \"prueba\"\\x";  // quotes and backslashes are escaped in a label

  struct Case {
    const char* name;
    const MetricsSnapshot& s;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"busy",
       busy,
       {"kalondra_server_build_info{version=\"0.1.0\"} 1",
        "kalondra_server_start_time_seconds 1797390000", "kalondra_server_devices_online 10000",
        "kalondra_server_connections 10042", "kalondra_server_half_open_connections 7",
        "kalondra_server_relays_active 3",
        "kalondra_server_relayed_bytes_total 18446744073709551615",
        "kalondra_server_lookups_total 123",
        "kalondra_server_refusals_total{limit=\"lookups_per_address\",code=\"limite\"} 5",
        "kalondra_server_refusals_total{limit=\"lookups_per_connection\",code=\"limite\"} 0",
        "kalondra_server_refusals_total{limit=\"connections\",code=\"servidor_lleno\"} 2",
        "kalondra_server_refusals_total{limit=\"relays_per_device\",code=\"demasiados_tuneles\"} 0",
        "kalondra_server_refusals_total{limit=\"unregistered_per_address\","
        "code=\"demasiadas_conexiones\"} 0",
        // Buckets are cumulative, bounds written out in full.
        "kalondra_server_registry_call_seconds_bucket{le=\"0.0005\"} 1",
        "kalondra_server_registry_call_seconds_bucket{le=\"0.001\"} 3",
        "kalondra_server_registry_call_seconds_bucket{le=\"5\"} 3",
        "kalondra_server_registry_call_seconds_bucket{le=\"+Inf\"} 7",
        "kalondra_server_registry_call_seconds_sum 0.00125",
        "kalondra_server_registry_call_seconds_count 7", "kalondra_server_registry_errors_total 1",
        "kalondra_server_registry_up 0", "kalondra_server_registrations_total 41",
        "kalondra_server_connects_total 17", "kalondra_server_tunnels_opened_total 9",
        "kalondra_server_node_link_up{node=\"madrid-2\"} 1",
        "kalondra_server_node_link_up{node=\"lisboa \\\"1\\\"\"} 0",
        "kalondra_server_node_links_accepted 2",
        // The process series, named as every exporter names them.
        "# TYPE process_cpu_seconds_total counter", "process_cpu_seconds_total 12.5",
        "# TYPE process_resident_memory_bytes gauge", "process_resident_memory_bytes 73400320",
        "process_open_fds 31", "process_max_fds 1024", "# TYPE process_start_time_seconds gauge",
        "process_start_time_seconds 1797390000.25"}},
      {"empty",
       MetricsSnapshot{},
       {"kalondra_server_build_info{version=\"\"} 1", "kalondra_server_relayed_bytes_total 0",
        "kalondra_server_registry_call_seconds_bucket{le=\"+Inf\"} 0",
        "kalondra_server_registry_call_seconds_sum 0",
        "kalondra_server_registry_call_seconds_count 0", "kalondra_server_registry_up 1",
        "kalondra_server_registrations_total 0"}},
      {"escaped", odd, {"kalondra_server_build_info{version=\"1.0 \\\"prueba\\\"\\\\x\"} 1"}},
  };
  for (const auto& c : cases) {
    const auto lines = lines_of(render_metrics(c.s));
    for (const auto& want : c.lines) EXPECT_TRUE(has_line(lines, want)) << c.name << ": " << want;
  }
  // What is not known is left out rather than written as 0: outside a cluster no node links,
  // and no process series the system did not tell.
  const std::string empty = render_metrics(MetricsSnapshot{});
  for (const char* absent : {"node_link", "process_"}) {
    EXPECT_EQ(empty.find(absent), std::string::npos) << absent;
  }
  EXPECT_EQ(render_metrics(busy).find("process_virtual_memory_bytes"), std::string::npos);
}

// Each family is announced once by HELP and TYPE, before its samples, and every sample belongs
// to the family announced last (the histogram's _bucket, _sum and _count included).
TEST(MetricsTextTest, EveryFamilyHasHelpAndTypeBeforeItsSamples) {
  MetricsSnapshot full;
  full.node_links = MetricsSnapshot::NodeLinks{{{"uno", true}}, 1};
  full.process = platform::process_stats();
  const auto lines = lines_of(render_metrics(full));
  std::set<std::string> families;
  std::map<std::string, std::string> types;
  std::string current;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    if (line.starts_with("# HELP ")) {
      std::string name = line.substr(7, line.find(' ', 7) - 7);
      EXPECT_TRUE(name.starts_with("kalondra_server_") || name.starts_with("process_")) << line;
      EXPECT_TRUE(families.insert(name).second) << "twice: " << name;
      ASSERT_LT(i + 1, lines.size());
      const std::string type_prefix = "# TYPE " + name + " ";
      ASSERT_TRUE(lines[i + 1].starts_with(type_prefix)) << lines[i + 1];
      types[name] = lines[i + 1].substr(type_prefix.size());
      current = name;
      ++i;
      continue;
    }
    ASSERT_FALSE(current.empty()) << line;
    const std::string sample_name = line.substr(0, line.find_first_of("{ "));
    const std::string& type = types[current];
    if (type == "histogram") {
      EXPECT_TRUE(sample_name == current + "_bucket" || sample_name == current + "_sum" ||
                  sample_name == current + "_count")
          << line;
    } else {
      EXPECT_EQ(sample_name, current) << line;
      EXPECT_TRUE(type == "gauge" || type == "counter") << type;
      if (type == "counter") {
        EXPECT_TRUE(current.ends_with("_total")) << current;
      }
    }
  }
  EXPECT_TRUE(families.contains("process_cpu_seconds_total"));
  EXPECT_TRUE(families.contains("kalondra_server_node_link_up"));
}

TEST(MetricsTest, RegistryCallsFallIntoTheirBucketsAndGaugesNeverGoNegative) {
  using std::chrono::microseconds;
  Metrics m("9.9.9");
  m.registry_call(microseconds(100), false);       // 0.0005
  m.registry_call(microseconds(500), false);       // 0.0005: a bound is inclusive
  m.registry_call(microseconds(501), false);       // 0.001
  m.registry_call(std::chrono::seconds(7), true);  // +Inf
  m.connection_left();  // a reading between a leave and its admission elsewhere
  m.relay_started();
  m.relay_started();
  m.relay_ended();
  m.lookup_served();
  m.refused(Limit::ConnectsPerPair);
  m.refused(Limit::ConnectsPerPair);
  m.bytes_relayed() += 1000;

  const auto s = m.snapshot();
  EXPECT_EQ(s.version, "9.9.9");
  EXPECT_EQ(s.registry_buckets[0], 2u);
  EXPECT_EQ(s.registry_buckets[1], 1u);
  EXPECT_EQ(s.registry_buckets.back(), 1u);
  EXPECT_NEAR(s.registry_seconds, 7.001101, 1e-9);
  EXPECT_EQ(s.registry_errors, 1u);
  EXPECT_EQ(s.connections, 0u);
  EXPECT_EQ(s.relays_active, 1u);
  EXPECT_EQ(s.relays_opened, 2u) << "tunnels opened count up only";
  EXPECT_EQ(s.lookups, 1u);
  EXPECT_EQ(s.refusals[static_cast<std::size_t>(Limit::ConnectsPerPair)], 2u);
  EXPECT_EQ(s.bytes_relayed, 1000u);
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  EXPECT_LE(s.start_time, now);
  EXPECT_GE(s.start_time, now - 60);
  // The process's own figures come with every snapshot.
  ASSERT_TRUE(s.process.resident_bytes);
  EXPECT_GT(*s.process.resident_bytes, 0u);
}

// A registry whose every call fails, as a database that went away does.
class BrokenRegistry final : public Registry {
 public:
  Result<std::string> id_for_key(const PublicKey&) override { return broken(); }
  Result<std::optional<std::string>> known_id(const PublicKey&) override { return broken(); }
  Result<std::optional<Device>> find(std::string_view) override { return broken(); }
  Result<> touch(const std::vector<std::string>&) override { return broken(); }
  Result<std::uint64_t> forget_unseen_since(std::int64_t) override { return broken(); }
  Result<> ping() override { return broken(); }

 private:
  static std::unexpected<Error> broken() { return fail("sin base de datos", ErrorKind::Io); }
};

TEST(MetricsTest, MeasuredRegistryTimesEveryCallAndCountsFailures) {
  Metrics m;
  auto sqlite = Registry::open(":memory:");
  ASSERT_TRUE(sqlite);
  MeasuredRegistry good(**sqlite, m);
  PublicKey key{};
  key[0] = 1;
  auto id = good.id_for_key(key);
  ASSERT_TRUE(id);
  EXPECT_EQ(good.known_id(key).value(), *id) << "answers pass through unchanged";
  EXPECT_TRUE(good.find(*id).value());
  EXPECT_TRUE(good.touch({*id}));
  EXPECT_EQ(good.forget_unseen_since(0).value(), 0u);
  EXPECT_TRUE(good.ping());

  EXPECT_TRUE(m.snapshot().registry_up);

  BrokenRegistry broken;
  MeasuredRegistry bad(broken, m);
  EXPECT_FALSE(bad.ping());
  EXPECT_FALSE(m.snapshot().registry_up) << "the database went away";
  EXPECT_EQ(bad.find("123456789").error().one_line(), "sin base de datos");

  const auto s = m.snapshot();
  std::uint64_t calls = 0;
  for (auto n : s.registry_buckets) calls += n;
  EXPECT_EQ(calls, 8u);
  EXPECT_EQ(s.registry_errors, 2u);
  EXPECT_GT(s.registry_seconds, 0);
  EXPECT_TRUE(good.ping());
  EXPECT_TRUE(m.snapshot().registry_up) << "and came back";
}

// The hub counts registrations, connections granted, look-ups served and each refusal under the
// limit that caused it.
TEST(MetricsTest, HubCountsRegistrationsConnectsLookupsAndRefusalsByLimit) {
  Limits limits;
  limits.lookups_per_connection = 2;
  limits.lookups_per_address = 3;
  limits.connects_per_pair = 1;
  limits.new_devices_per_address = 2;
  auto registry = Registry::open(":memory:");
  ASSERT_TRUE(registry);
  testing::FakeClock clock;
  Metrics m;
  Hub hub(**registry, clock, limits, nullptr, &m);
  testing::FakeDevice target(hub, "192.0.2.1:1");
  testing::FakeDevice asker(hub, "198.51.100.1:1");
  testing::FakeDevice neighbour(hub, "198.51.100.1:2");
  for (auto* d : {&target, &asker, &neighbour}) ASSERT_EQ(d->register_device().type, "registered");
  EXPECT_EQ(hub.devices_online(), 3u);

  EXPECT_EQ(asker.request("lookup", target.id).type, "lookup_ok");
  EXPECT_EQ(asker.request("lookup", target.id).type, "lookup_ok");
  EXPECT_EQ(asker.request("lookup", target.id).code, "limite");  // this connection
  EXPECT_EQ(neighbour.request("lookup", target.id).type, "lookup_ok");
  EXPECT_EQ(neighbour.request("lookup", target.id).code, "limite");  // this address
  EXPECT_EQ(asker.request("connect", target.id).type, "connect_ready");
  EXPECT_EQ(asker.request("connect", target.id).code, "limite");  // this pair
  testing::FakeDevice fourth(hub, "198.51.100.1:3");
  EXPECT_EQ(fourth.register_device().code, "limite");  // new devices here

  const auto s = m.snapshot();
  auto refusals = [&](Limit l) { return s.refusals[static_cast<std::size_t>(l)]; };
  EXPECT_EQ(s.lookups, 3u);
  EXPECT_EQ(s.registrations, 3u) << "the refused fourth is not one";
  EXPECT_EQ(s.connects, 1u) << "the refused second is not one";
  EXPECT_EQ(refusals(Limit::LookupsPerConnection), 1u);
  EXPECT_EQ(refusals(Limit::LookupsPerAddress), 1u);
  EXPECT_EQ(refusals(Limit::ConnectsPerPair), 1u);
  EXPECT_EQ(refusals(Limit::ConnectsPerRequester), 0u);
  EXPECT_EQ(refusals(Limit::NewDevicesPerAddress), 1u);
  EXPECT_EQ(&hub.metrics(), &m);

  asker.session.reset();
  EXPECT_EQ(hub.devices_online(), 2u);
}

}  // namespace
}  // namespace kalondra::rendezvous
