#include "base/net_address.h"

#include <charconv>

#include "base/fill.h"

namespace kalondra::net {

Result<HostPort> parse_host_port(std::string_view text) {
  auto bad = [](std::string why) { return fail(std::move(why), ErrorKind::InvalidData); };
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return bad("falta el puerto");
  std::string_view host = text.substr(0, colon);
  const std::string_view port_text = text.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.find_first_of(":[]") != std::string_view::npos) {
    return bad("una dirección IPv6 va entre corchetes, como [::1]:21200");
  }
  if (host.empty()) return bad("falta el host");
  if (host.find_first_of(" \t\r\n") != std::string_view::npos) return bad("el host lleva espacios");
  unsigned port = 0;
  const auto [end, ec] =
      std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (port_text.empty() || ec != std::errc() || end != port_text.data() + port_text.size() ||
      port > 65535) {
    return bad(fill("puerto no válido: \"{}\"", port_text));
  }
  return HostPort{std::string(host), static_cast<std::uint16_t>(port)};
}

std::string format_host_port(std::string_view host, std::uint16_t port) {
  if (host.find(':') != std::string_view::npos) return fill("[{}]:{}", host, port);
  return fill("{}:{}", host, port);
}

Result<boost::asio::ip::address> listen_address(std::string_view host) {
  if (host == "*") return boost::asio::ip::address_v4::any();
  if (host == "localhost") return boost::asio::ip::address_v4::loopback();
  boost::system::error_code ec;
  auto address = boost::asio::ip::make_address(std::string(host), ec);
  if (ec) return fail(fill("no es una dirección IP: {}", host), ErrorKind::InvalidData);
  return address;
}

bool is_every_address(std::string_view host) {
  return host == "*" || host == "0.0.0.0" || host == "::";
}

}  // namespace kalondra::net
