#pragma once
// The first steps of reaching the rendezvous server: the TLS server name and the UDP address,
// from the "host:port" text of the command line.

#include <boost/asio/ip/udp.hpp>
#include <string>
#include <string_view>

#include "base/byte_stream.h"
#include "base/error.h"

namespace kalondra::signaling {

struct ResolvedServer {
  std::string server_name;  // for TLS: the text before the last ':' (all of it without one)
  boost::asio::ip::udp::endpoint endpoint;
};

// The text before the last ':' of `address`, or the whole text when it has none.
std::string server_name_of(std::string_view address);

// Resolves `address` with the system resolver and picks its first IPv4 address; when the answer
// holds none, a second resolution may give an address of any family. Errors: "no se pudo
// resolver {}" (over the resolver's text) and "sin direcciones para {}".
Task<Result<ResolvedServer>> resolve_server(std::string address);

}  // namespace kalondra::signaling
