#pragma once
// The operator's HTTP port (--metrics): "GET /metrics" answers the figures in the Prometheus text
// format, "GET /health" 200 "ok" while the server serves and 503 with the reason otherwise. It
// runs on a thread and an io_context of its own, so that a slow scrape or a database that takes
// its time to answer the health probe never holds up the QUIC server; the callbacks run on two
// threads besides, so that neither holds up the other nor any client. A client that connects and
// says nothing never keeps the others out: when every place is taken, the oldest connection not
// being answered makes room. Meant for a private address: small requests and nothing else.

#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/error.h"

namespace kalondra::rendezvous {

struct HttpSettings {
  // Connections open at once. One more takes the place of the oldest that is not being answered
  // (idle, or its request not whole yet); when every one is being answered, it is closed as
  // soon as it is accepted.
  std::size_t max_connections = 16;
  // For each request to arrive whole (and for the answer to leave); also how long an idle
  // kept-alive connection is kept.
  std::chrono::milliseconds timeout{10'000};
  // Bytes of a request (line and headers); a longer one gets 431 and the connection closes.
  std::size_t max_request = 8 * 1024;
  // The health probe's answer is reused this long, so that frequent checks reach the database
  // once at most per period.
  std::chrono::milliseconds health_cache{2'000};
};

// The exposition text, made afresh for each scrape, on a thread of the HTTP port's own (several
// scrapes may make it at once).
using MetricsText = std::function<std::string()>;
// Nothing while the server serves; otherwise a short Spanish reason. Called on a thread of the
// HTTP port's own, one call at a time; it may block for a while (a database round trip).
using HealthProbe = std::function<std::optional<std::string>()>;

inline constexpr const char* kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";

// "127.0.0.1:9464", "[::1]:9464", "localhost:9464" or "*:9464" (every IPv4 address); port 0
// picks a free one. Errors carry the Spanish text for the operator.
Result<boost::asio::ip::tcp::endpoint> parse_http_listen(std::string_view text);

class MetricsHttp {
 public:
  // Listens on `listen` and starts the thread that serves it.
  static Result<std::unique_ptr<MetricsHttp>> start(const boost::asio::ip::tcp::endpoint& listen,
                                                    MetricsText metrics, HealthProbe health,
                                                    HttpSettings settings = {});
  ~MetricsHttp();  // stop()
  MetricsHttp(const MetricsHttp&) = delete;
  MetricsHttp& operator=(const MetricsHttp&) = delete;

  boost::asio::ip::tcp::endpoint local_endpoint() const;
  // Closes the listener and every open connection and waits for the threads to end (a callback
  // still running is waited for); after it the callbacks are never called again. Calling it
  // again does nothing.
  void stop();

 private:
  struct Impl;
  explicit MetricsHttp(std::shared_ptr<Impl> impl);

  std::shared_ptr<Impl> impl_;
  boost::asio::ip::tcp::endpoint local_;
  std::thread thread_;
};

}  // namespace kalondra::rendezvous
