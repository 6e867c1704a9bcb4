#pragma once
// The command line of kalondra-server.

#include <chrono>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "quic/quic.h"
#include "rendezvous/hub.h"
#include "rendezvous/metrics_http.h"
#include "rendezvous/service.h"

namespace kalondra::rendezvous {

inline constexpr const char* kDefaultListen = "0.0.0.0:21200";
inline constexpr const char* kDefaultNodeListen = "0.0.0.0:21201";

inline constexpr unsigned kMaxWorkers = 256;

// One worker per processor, from 1 to 4.
unsigned default_workers();

struct ServerOptions {
  std::string listen = kDefaultListen;
  std::string cert_file, key_file;
  bool self_signed = false;
  std::optional<std::filesystem::path> db;
  Limits limits;
  // How long a silent client is kept, and how often a quiet one is asked for a sign of life.
  std::chrono::milliseconds idle_timeout = quic::ServerConfig{}.idle_timeout;
  std::chrono::milliseconds keep_alive = quic::ServerConfig{}.keep_alive;
  ServiceSettings service;
  // Handshakes under way at once, in total and from one address; more Initials are dropped.
  std::size_t max_handshakes = quic::ServerConfig{}.max_handshakes;
  std::size_t max_handshakes_per_address = quic::ServerConfig{}.max_handshakes_per_address;
  // Forget devices not registered for this many days (checked at start and daily); 0: never.
  unsigned prune_days = 0;
  // A node of a cluster (with a PostgreSQL --db): its name, its lease, where it takes links from
  // the other nodes and the address they reach it at (by default the one it listens on).
  std::optional<std::string> node;
  std::chrono::seconds node_lease{15};
  std::string node_listen = kDefaultNodeListen;
  std::optional<std::string> node_address;
  // The file of the key that every node of the cluster holds (base64 of 32 random bytes or more).
  std::optional<std::string> cluster_key;
  // Threads that serve the connections: one per processor, at most 4, unless set.
  unsigned workers = default_workers();
  // Where to answer the operator's HTTP requests (/metrics, /health); nowhere by default.
  std::optional<boost::asio::ip::tcp::endpoint> metrics;
  bool help = false;
  bool version = false;  // print the version line and stop
};

// `args` without the program name. Errors carry the Spanish text for the operator.
Result<ServerOptions> parse_server_args(std::span<const std::string_view> args);
std::string server_usage();

}  // namespace kalondra::rendezvous
