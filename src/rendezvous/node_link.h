#pragma once
// Links between the nodes of one cluster. When the two ends of a relay are registered at
// different nodes, the node that holds one end opens a stream to the node that holds the other,
// and each node pipes its device's stream into that one with relay_streams, so a finish stays a
// finish and a reset a reset from one device to the other.
//
// One QUIC connection per peer node carries all the relay streams toward it; it is dialled on
// first use and again once it has gone. Nodes speak their own protocol (kNodeAlpn) and prove to
// each other that they hold the cluster key (TLS 1.3 with a key derived from it, always with an
// (EC)DHE exchange); a device, or a node with another key, fails the handshake.
//
// Each stream starts with one line, a protocol::Msg of type "node_relay":
//   `ticket`  the relay's ticket,
//   `from_id` the device whose bytes this stream carries (the one at the opening node),
//   `id`      the name of the opening node.
// Every byte after that line belongs to the relay, unchanged, both ways.

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/byte_stream.h"
#include "base/error.h"
#include "protocol/msg_stream.h"

namespace kalondra::rendezvous {

inline constexpr const char* kNodeAlpn = "kalondra-nodo/0";
inline constexpr const char* kNodeRelayType = "node_relay";

struct NodeLinkSettings {
  std::string listen;  // "host:port" where the other nodes reach this one; port 0 picks one
  std::string node;    // this node's name, as the others know it
  std::vector<std::uint8_t> cluster_key;  // held by every node of the cluster; 32 bytes or more
  // A link that carries nothing for this long is closed; quiet links are kept alive by PINGs
  // every keep_alive. A peer that leaves what we send (relayed bytes, or those PINGs)
  // unanswered for silence_limit is taken for gone: its link ends, and with it every relay on
  // it, whose devices are told. So a killed node is noticed within silence_limit of a busy
  // link, keep_alive + silence_limit of a quiet one; sooner still when its machine answers
  // that nothing listens there any more, or when it restarted (stateless reset). The nodes of
  // one cluster are meant to be near each other: a pause between them longer than
  // silence_limit ends the relays across them, not the devices' own connections.
  std::chrono::milliseconds idle_timeout{30'000};
  std::chrono::milliseconds keep_alive{2'000};
  std::chrono::milliseconds silence_after{1'500};
  std::chrono::milliseconds silence_limit{4'000};
  // open_relay fails when dialling the peer and opening the stream take longer than this.
  std::chrono::milliseconds open_timeout{10'000};
  // A stream from a peer that does not say what it is for within this long is reset.
  std::chrono::milliseconds first_line_timeout{10'000};
  // Links accepted from other nodes: at once in total, and from one IP address; one more is
  // closed at once.
  std::size_t max_links = 256;
  std::size_t max_links_per_address = 16;
  // Relay streams open at once on one link from a peer; the peer waits for one to end before
  // it opens more.
  std::uint64_t max_streams_per_link = 10'000;
  // Where links opened and refused are told, one line each; nowhere when empty.
  std::function<void(std::string_view)> log;
};

// The cluster key from its file: base64 of at least 32 random bytes ("=" padding at the end, and
// blanks and line breaks anywhere, allowed), e.g. made with `head -c 32 /dev/urandom | base64`.
// A file that every user of the machine may read is refused.
Result<std::vector<std::uint8_t>> read_cluster_key(const std::filesystem::path& path);

// A node this one has dialled, and whether its link is up now.
struct NodeLinkState {
  std::string node;
  bool up = false;
};

// One relay stream another node opened here, after its first line.
struct NodeRelay {
  std::string node;  // the node that opened it
  std::string ticket;
  std::string device;  // the device whose bytes it carries
  // The stream's receiving half, holding any bytes that arrived behind the first line; and the
  // stream itself, for writing, finishing and resetting.
  protocol::BufferedReader reader;
  ByteStreamPtr stream;
};

// Called once for every relay stream another node opens here, on a strand of its own. The
// stream is the handler's; NodeLinks::close() waits until every handler returned.
using NodeRelayHandler = std::function<Task<void>(NodeRelay)>;

class NodeLinks {
 public:
  // Listens for links from other nodes at once.
  static Result<std::unique_ptr<NodeLinks>> create(boost::asio::any_io_executor executor,
                                                   NodeLinkSettings settings,
                                                   NodeRelayHandler on_relay);
  // Without a close() before, ends every link at once and waits for nothing; tasks still
  // running then end by themselves, but may still call the handler until they do.
  ~NodeLinks();
  NodeLinks(const NodeLinks&) = delete;
  NodeLinks& operator=(const NodeLinks&) = delete;

  // Opens a relay stream to node `node`, whose links are reached at `address` ("host:port"),
  // and writes its first line. The stream returned is positioned after that line: what is
  // written on it and read from it is the relay's. Fails (kind Timeout) after open_timeout.
  // The arguments are copied before the first suspension.
  Task<Result<ByteStreamPtr>> open_relay(const std::string& node, const std::string& address,
                                         std::string_view ticket, std::string_view device);

  unsigned short local_port() const;

  // Every node dialled since the start, by name, and whether its link is up; and how many links
  // other nodes have opened here and still hold. For the operator's metrics; any thread.
  std::vector<NodeLinkState> dialled_links() const;
  std::size_t accepted_links() const;

  // Stops listening, ends every link and every stream on them (the other ends see a reset or
  // a closed connection), and returns once no task of this object is left, handlers included.
  // A handler piping a link stream to a device ends when both directions have ended: one
  // blocked on a device that neither reads nor writes waits for that device's stream to end,
  // so end the devices' connections too (as stopping the service does). open_relay fails from
  // then on.
  Task<void> close();

  // Tasks still running: the listener, the links accepted and their streams' handlers.
  int running_tasks() const;

 private:
  struct Impl;
  explicit NodeLinks(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace kalondra::rendezvous
