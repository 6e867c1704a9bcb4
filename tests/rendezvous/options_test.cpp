// The command line of kalondra-server.

#include <gtest/gtest.h>

#include "platform/platform.h"
#include "platform/utf8.h"
#include "rendezvous/options.h"
#include "rendezvous/registry.h"
#include "support/scratch.h"

namespace kalondra::rendezvous {
namespace {

Result<ServerOptions> parse(std::vector<std::string_view> args) { return parse_server_args(args); }

TEST(ServerOptionsTest, ReadsEveryOption) {
  auto o = parse({"--listen",
                  "127.0.0.1:0",
                  "--cert",
                  "c.pem",
                  "--key=k.pem",
                  "--db",
                  "x.db",
                  "--max-connects-per-requester",
                  "5",
                  "--max-connects-per-target=2",
                  "--max-relays",
                  "3",
                  "--idle-timeout",
                  "30",
                  "--keep-alive=0",
                  "--max-lookups-per-connection",
                  "7",
                  "--max-lookups-per-address=70",
                  "--max-connections",
                  "500",
                  "--max-unregistered-per-address",
                  "9",
                  "--registration-timeout=4",
                  "--max-connects-per-pair",
                  "4",
                  "--max-connects-per-address=12",
                  "--max-new-devices-per-address",
                  "6",
                  "--max-handshakes",
                  "100",
                  "--max-handshakes-per-address=10",
                  "--prune-days",
                  "90",
                  "--max-connects-per-address-to-target",
                  "3",
                  "--reserved-connects-per-address=0",
                  "--remember-sessions-days",
                  "7",
                  "--relay-wait",
                  "20",
                  "--workers",
                  "7"});
  ASSERT_TRUE(o) << o.error().one_line();
  EXPECT_EQ(o->listen, "127.0.0.1:0");
  EXPECT_EQ(o->cert_file, "c.pem");
  EXPECT_EQ(o->key_file, "k.pem");
  EXPECT_EQ(o->db, std::filesystem::path("x.db"));
  EXPECT_EQ(o->limits.connects_per_requester, 5u);
  EXPECT_EQ(o->limits.connects_per_target, 2u);
  EXPECT_EQ(o->limits.relays_per_device, 3u);
  EXPECT_EQ(o->idle_timeout, std::chrono::seconds(30));
  EXPECT_EQ(o->keep_alive, std::chrono::seconds(0));
  EXPECT_EQ(o->limits.lookups_per_connection, 7u);
  EXPECT_EQ(o->limits.lookups_per_address, 70u);
  EXPECT_EQ(o->service.max_connections, 500u);
  EXPECT_EQ(o->service.unregistered_per_address, 9u);
  EXPECT_EQ(o->service.registration_timeout, std::chrono::seconds(4));
  EXPECT_EQ(o->limits.connects_per_pair, 4u);
  EXPECT_EQ(o->limits.connects_per_address, 12u);
  EXPECT_EQ(o->limits.new_devices_per_address, 6u);
  EXPECT_EQ(o->max_handshakes, 100u);
  EXPECT_EQ(o->max_handshakes_per_address, 10u);
  EXPECT_EQ(o->prune_days, 90u);
  EXPECT_EQ(o->limits.connects_per_address_to_target, 3u);
  EXPECT_EQ(o->limits.reserved_connects_per_address, 0u) << "0: no reserve past the ceiling";
  EXPECT_EQ(o->limits.remember_sessions, std::chrono::hours(24 * 7));
  EXPECT_EQ(o->limits.relay_wait, std::chrono::seconds(20));
  for (const char* bad :
       {"--relay-wait=0", "--remember-sessions-days=0", "--max-connects-per-address-to-target=0",
        "--reserved-connects-per-address=-1"}) {
    EXPECT_FALSE(parse({"--self-signed", bad})) << bad;
  }
  EXPECT_EQ(o->workers, 7u);

  auto defaults = parse({"--self-signed"});
  ASSERT_TRUE(defaults);
  EXPECT_EQ(defaults->listen, "0.0.0.0:21200");
  EXPECT_FALSE(defaults->db);
  EXPECT_EQ(defaults->prune_days, 0u) << "IDs are kept unless the operator says otherwise";
  EXPECT_EQ(defaults->limits.connects_per_target, 60u);
  EXPECT_EQ(defaults->limits.connects_per_requester, 30u);
  EXPECT_EQ(defaults->limits.connects_per_address_to_target, 10u);
  EXPECT_EQ(defaults->limits.reserved_connects_per_address, 2u);
  EXPECT_EQ(defaults->limits.relay_wait, std::chrono::seconds(15));
  // As long as a device's own idle timeout (90 s): a network pause shorter than that ends
  // no session, and a device keeps answering the server's PINGs meanwhile.
  EXPECT_EQ(defaults->idle_timeout, std::chrono::seconds(90));
  EXPECT_EQ(defaults->keep_alive, std::chrono::seconds(4));
  EXPECT_EQ(defaults->workers, default_workers());
  EXPECT_GE(default_workers(), 1u);
  EXPECT_LE(default_workers(), 4u);
  EXPECT_EQ(parse({"--self-signed", "--workers=1"})->workers, 1u);
  EXPECT_EQ(parse({"--self-signed", "--workers", "256"})->workers, 256u);
  EXPECT_NE(server_usage().find("  --workers N "), std::string::npos);
  EXPECT_TRUE(parse({"--help"})->help);
  // --version needs nothing else, as --help.
  auto version = parse({"--version"});
  ASSERT_TRUE(version);
  EXPECT_TRUE(version->version);
  EXPECT_FALSE(version->help);
  EXPECT_FALSE(parse({"--version=1"}));

  auto node = parse({"--self-signed", "--db", "postgresql://k@db/kalondra", "--node", "madrid-1",
                     "--node-lease=20", "--node-listen", "10.0.0.5:21201", "--cluster-key",
                     "/etc/kalondra/cluster.key"});
  ASSERT_TRUE(node) << node.error().one_line();
  EXPECT_EQ(node->node, "madrid-1");
  EXPECT_EQ(node->node_lease, std::chrono::seconds(20));
  EXPECT_EQ(node->node_listen, "10.0.0.5:21201");
  EXPECT_FALSE(node->node_address);  // the listening address, which is a specific one
  EXPECT_EQ(node->cluster_key, "/etc/kalondra/cluster.key");
  auto behind = parse({"--self-signed", "--db", "host=db dbname=k", "--node", "n_2",
                       "--node-address", "nodo2.example:21201", "--cluster-key", "k"});
  ASSERT_TRUE(behind) << behind.error().one_line();
  EXPECT_EQ(behind->node_listen, "0.0.0.0:21201");
  EXPECT_EQ(behind->node_lease, std::chrono::seconds(15));
  EXPECT_EQ(behind->node_address, "nodo2.example:21201");
}

constexpr const char* kTooLongNodeName = "nodo-con-un-nombre-de-mas-de-cuarenta-letras";

TEST(ServerOptionsTest, RefusesBadCommandLines) {
  struct Case {
    std::vector<std::string_view> args;
    const char* says;
  };
  std::vector<Case> cases = {
      {{}, "--self-signed"},
      {{"--cert", "c.pem"}, "--key"},
      {{"--self-signed", "--cert", "c.pem", "--key", "k.pem"}, "no se combina"},
      {{"--self-signed", "--listen", "21200"}, "HOST:PUERTO"},
      {{"--self-signed", "--listen"}, "falta el valor de --listen"},
      {{"--self-signed", "--max-relays", "0"}, "entre 1 y 1000000"},
      {{"--self-signed", "--max-relays", "8x"}, "entre 1 y 1000000"},
      {{"--self-signed", "--max-relays", "-1"}, "entre 1 y 1000000"},
      {{"--self-signed=yes"}, "no lleva valor"},
      {{"--self-signed", "--idle-timeout", "0"}, "entre 1 y 3600"},
      {{"--self-signed", "--idle-timeout", "3601"}, "entre 1 y 3600"},
      {{"--self-signed", "--keep-alive", "2.5"}, "entre 0 y 3600"},
      {{"--self-signed", "--keep-alive", "90"}, "--keep-alive (90 s) debe ser menor"},
      {{"--self-signed", "--idle-timeout", "3", "--keep-alive", "5"},
       "menor que --idle-timeout (3 s)"},
      {{"--self-signed", "--port", "1"}, "opción desconocida: --port"},
      {{"--self-signed", "--workers", "0"}, "--workers espera un número entre 1 y 256, no \"0\""},
      {{"--self-signed", "--workers", "257"},
       "--workers espera un número entre 1 y 256, no \"257\""},
      {{"--self-signed", "--workers", "dos"}, "entre 1 y 256"},
      {{"--self-signed", "--workers"}, "falta el valor de --workers"},
      {{"--self-signed", "--node", "a b", "--db", "dbname=k"}, "--node espera un nombre"},
      {{"--self-signed", "--node", std::string_view(kTooLongNodeName), "--db", "dbname=k"},
       "--node espera un nombre"},
      {{"--self-signed", "--node", "uno"}, "--node necesita una base de datos PostgreSQL"},
      {{"--self-signed", "--node", "uno", "--db", "r.db"}, "--node necesita una base"},
      {{"--self-signed", "--node-address", "h:1"}, "las opciones de clúster necesitan --node"},
      {{"--self-signed", "--node", "uno", "--db", "dbname=k"}, "--cluster-key"},
      {{"--self-signed", "--node", "uno", "--db", "dbname=k", "--cluster-key", "k"},
       "hace falta --node-address"},
      {{"--self-signed", "--node", "uno", "--db", "dbname=k", "--cluster-key", "k",
        "--node-address", "h 1:2"},
       "--node-address espera HOST:PUERTO"},
      {{"--self-signed", "--node", "uno", "--db", "dbname=k", "--cluster-key", "k", "--node-listen",
        "127.0.0.1"},
       "--node-listen espera HOST:PUERTO"},
      {{"--self-signed", "--node", "uno", "--db", "dbname=k", "--cluster-key", "k",
        "--node-address", "h:1", "--node-lease", "2"},
       "entre 3 y 3600"},
  };
  for (const auto& c : cases) {
    auto o = parse(c.args);
    ASSERT_FALSE(o) << c.says;
    EXPECT_NE(o.error().one_line().find(c.says), std::string::npos) << o.error().one_line();
  }
}

// --metrics takes an IP address (IPv6 in brackets) or localhost and a port; the systemd unit
// puts its own --db first, so a later --db (from the operator's options) wins.
TEST(ServerOptionsTest, ReadsTheMetricsAddress) {
  using boost::asio::ip::make_address;
  const std::pair<std::string_view, std::pair<const char*, unsigned short>> good[] = {
      {"127.0.0.1:9464", {"127.0.0.1", 9464}}, {"0.0.0.0:0", {"0.0.0.0", 0}},
      {"*:9100", {"0.0.0.0", 9100}},           {"localhost:65535", {"127.0.0.1", 65535}},
      {"[::1]:9464", {"::1", 9464}},           {"[fd00::7]:80", {"fd00::7", 80}},
  };
  for (const auto& [text, want] : good) {
    auto o = parse({"--self-signed", "--metrics", text});
    ASSERT_TRUE(o) << text << ": " << o.error().one_line();
    ASSERT_TRUE(o->metrics) << text;
    EXPECT_EQ(o->metrics->address(), make_address(want.first)) << text;
    EXPECT_EQ(o->metrics->port(), want.second) << text;
  }
  EXPECT_FALSE(parse({"--self-signed"})->metrics) << "off unless asked for";

  const std::string_view bad[] = {
      "9464",         "127.0.0.1", "127.0.0.1:", "127.0.0.1:x1",          "127.0.0.1:65536",
      "127.0.0.1:-1", "::1:9464",  "[::1]9464",  "servidor.ejemplo:9464", "127.0.0.256:1",
      ":9464"};
  for (std::string_view text : bad) {
    auto o = parse({"--self-signed", "--metrics", text});
    ASSERT_FALSE(o) << text;
    EXPECT_EQ(o.error().one_line(),
              "--metrics espera DIRECCIÓN:PUERTO, no \"" + std::string(text) + "\"");
  }
  EXPECT_FALSE(parse({"--self-signed", "--metrics="}));

  auto twice = parse({"--self-signed", "--db", "/var/lib/a.db", "--db", "postgresql://k@db/k"});
  ASSERT_TRUE(twice);
  EXPECT_EQ(*twice->db, std::filesystem::path("postgresql://k@db/k"));
}

// The arguments are UTF-8 text on every system: paths keep every character, and bytes that are
// not text (an unpaired surrogate on Windows comes out that way) are refused by name.
TEST(ServerOptionsTest, ArgumentsAreUtf8Text) {
  const std::string db = "registro-\u03BB/\u6771\u4EAC \u00F1.db";
  auto o = parse({"--self-signed", "--db", db});
  ASSERT_TRUE(o) << o.error().one_line();
  ASSERT_TRUE(o->db);
  EXPECT_EQ(*o->db, platform::path_from_utf8(db));
  EXPECT_EQ(platform::path_text(*o->db), db);

  const std::pair<std::vector<std::string_view>, const char*> refused[] = {
      {{"--self-signed", "--db", "a\xED\xA0\x80"},
       "argumento no válido (no es UTF-8): \"a\\xED\\xA0\\x80\""},
      {{"--self-signed", "--db=\xff"}, "argumento no válido (no es UTF-8): \"--db=\\xFF\""},
      {{"--self-\xC3", "x"}, "argumento no válido (no es UTF-8): \"--self-\\xC3\""},
  };
  for (const auto& [args, says] : refused) {
    auto bad = parse(args);
    ASSERT_FALSE(bad) << says;
    EXPECT_EQ(bad.error().one_line(), says);
  }
}

// Without --db the registry lives in the user's local data folder, whatever the system takes
// that to be; without one the server says so.
TEST(ServerOptionsTest, DefaultRegistryIsInTheLocalDataFolder) {
  using kalondra::testing::EnvOverride;
  using Variable = std::optional<std::string>;
  const std::pair<Variable, Variable> environments[] = {
      {"/datos", "/casa"}, {std::nullopt, "/casa"}, {std::nullopt, std::nullopt}};
  for (const auto& [data, home] : environments) {
    EnvOverride env{{"XDG_DATA_HOME", data}, {"HOME", home}};
    const auto folder = platform::local_data_home();
    auto path = default_registry_path();
    if (folder) {
      ASSERT_TRUE(path) << path.error().one_line();
      EXPECT_EQ(*path, *folder / "kalondra-server" / "registry.db");
    } else {
      ASSERT_FALSE(path);
      EXPECT_EQ(path.error().one_line(), "no se encuentra la carpeta de datos locales del usuario");
    }
  }
}

}  // namespace
}  // namespace kalondra::rendezvous
