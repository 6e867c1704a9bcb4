#include "signaling/resolve.h"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <optional>

#include "base/fill.h"

namespace kalondra::signaling {
namespace {

using boost::asio::ip::udp;

struct HostPort {
  std::string host;
  std::string port;
};

// Searching from the end leaves the colons of a bracketed IPv6 literal in the host. "host" and
// "host:" give nothing, as both lack a port.
std::optional<HostPort> split(std::string_view address) {
  auto colon = address.rfind(':');
  if (colon == std::string_view::npos || colon + 1 == address.size()) return std::nullopt;
  std::string_view host = address.substr(0, colon);
  // "[::1]:21200": the resolver wants the IPv6 literal without its brackets.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return HostPort{std::string(host), std::string(address.substr(colon + 1))};
}

}  // namespace

// Without a colon the whole address is the name, where split gives nothing.
std::string server_name_of(std::string_view address) {
  auto colon = address.rfind(':');
  return std::string(colon == std::string_view::npos ? address : address.substr(0, colon));
}

Task<Result<ResolvedServer>> resolve_server(std::string address) {
  ResolvedServer resolved;
  resolved.server_name = server_name_of(address);

  auto parts = split(address);
  if (!parts || parts->port.empty()) {
    co_return std::unexpected(
        Error("falta el puerto", ErrorKind::Io).context(fill("no se pudo resolver {}", address)));
  }

  // The system resolver wraps numeric ports above 65535 silently; refuse them here.
  const std::string& port = parts->port;
  if (port.find_first_not_of("0123456789") == std::string::npos &&
      (port.size() > 5 || std::stoul(port) == 0 || std::stoul(port) > 65535)) {
    co_return std::unexpected(Error(fill("puerto fuera de rango: {}", port), ErrorKind::Io)
                                  .context(fill("no se pudo resolver {}", address)));
  }

  udp::resolver resolver(co_await boost::asio::this_coro::executor);
  boost::system::error_code ec;
  auto results = co_await resolver.async_resolve(
      parts->host, parts->port, boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  if (ec) {
    co_return std::unexpected(
        Error(ec.message(), ErrorKind::Io).context(fill("no se pudo resolver {}", address)));
  }
  for (const auto& entry : results) {
    if (entry.endpoint().address().is_v4()) {
      resolved.endpoint = entry.endpoint();
      co_return resolved;
    }
  }

  // No IPv4 address: ask once more and take whatever comes first.
  auto again = co_await resolver.async_resolve(
      parts->host, parts->port, boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  if (ec || again.empty()) {
    co_return fail(fill("sin direcciones para {}", address), ErrorKind::Io);
  }
  resolved.endpoint = again.begin()->endpoint();
  co_return resolved;
}

}  // namespace kalondra::signaling
