#pragma once
// Addresses as people write them, "host:port", with one rule everywhere: the last ':' splits
// host and port; an IPv6 literal goes in brackets ("[::1]:21200"), since "::1:80" reads two
// ways, and a host with ':' outside brackets is refused; the port is decimal, 0 to 65535; the
// host is never empty and has no blanks. Formatting puts the brackets back.

#include <boost/asio/ip/address.hpp>

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kalondra::net {

struct HostPort {
  std::string host;  // without brackets
  std::uint16_t port = 0;
  bool operator==(const HostPort&) const = default;
};

// An error of kind InvalidData saying what is wrong (for the caller to put in context).
Result<HostPort> parse_host_port(std::string_view text);

// "host:port", with brackets around a host that has ':' (an IPv6 literal).
std::string format_host_port(std::string_view host, std::uint16_t port);

// The address to listen on for a parsed host: an IP literal, "*" for every IPv4 address and
// "localhost" for 127.0.0.1. Names are refused (a listener binds to one known address).
Result<boost::asio::ip::address> listen_address(std::string_view host);

// Whether `host` names every address of the machine (0.0.0.0, ::, *): not one that others can
// reach it by.
bool is_every_address(std::string_view host);

}  // namespace kalondra::net
