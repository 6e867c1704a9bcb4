#include "rendezvous/metrics_http.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <algorithm>
#include <charconv>
#include <unordered_map>
#include <utility>

#include "base/byte_stream.h"
#include "base/fill.h"
#include "base/net_address.h"

namespace kalondra::rendezvous {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

using Response = http::response<http::string_body>;

// How long, and for how many bytes, a connection is drained after its last answer.
constexpr std::chrono::milliseconds kLinger{1'000};
constexpr std::size_t kLingerBytes = 64 * 1024;

Response text_response(http::status status, unsigned version, std::string body,
                       std::string_view content_type = "text/plain; charset=utf-8") {
  Response res{status, version};
  res.set(http::field::content_type, content_type);
  res.set(http::field::cache_control, "no-store");
  res.body() = std::move(body);
  res.prepare_payload();
  return res;
}

}  // namespace

Result<tcp::endpoint> parse_http_listen(std::string_view text) {
  auto bad = [&] { return fail(fill("--metrics espera DIRECCIÓN:PUERTO, no \"{}\"", text)); };
  auto hp = net::parse_host_port(text);
  if (!hp) return bad();
  auto address = net::listen_address(hp->host);
  if (!address) return bad();
  return tcp::endpoint(*address, hp->port);
}

struct MetricsHttp::Impl : std::enable_shared_from_this<MetricsHttp::Impl> {
  Impl(MetricsText m, HealthProbe h, HttpSettings s)
      : metrics(std::move(m)), health(std::move(h)), settings(s) {}

  // What the thread knows of one open connection.
  struct Open {
    std::uint64_t order = 0;  // of acceptance: the lower, the older
    bool answering = false;   // a whole request came and its answer is not out yet
  };

  Task<void> accept_loop();
  Task<void> serve(std::shared_ptr<beast::tcp_stream> stream);
  Task<Response> answer(const http::request<http::empty_body>& req);
  Task<std::optional<std::string>> checked_health();
  // Makes room for one more connection: the oldest one that is not being answered is let go.
  // False when every connection is being answered.
  bool make_room();
  static void cut(beast::tcp_stream& stream);
  void shut();  // on the thread

  asio::io_context io{1};
  tcp::acceptor acceptor{io};
  // The callbacks run here, never on the thread that serves the sockets: a scrape that takes its
  // time, or a health probe waiting for the database, holds up no other client. Health probes
  // take turns (see checked_health), so one of the two threads is always free for scrapes.
  asio::thread_pool callbacks{2};
  MetricsText metrics;
  HealthProbe health;
  HttpSettings settings;
  // Only touched on the thread.
  std::unordered_map<std::shared_ptr<beast::tcp_stream>, Open> open;
  std::uint64_t accepted = 0;
  bool closing = false;
  std::optional<std::chrono::steady_clock::time_point> health_checked;
  std::optional<std::string> health_said;
  // Set while a probe runs; those who asked meanwhile wait for it to be cancelled at its end.
  std::shared_ptr<asio::steady_timer> probing;
};

Task<void> MetricsHttp::Impl::accept_loop() {
  auto self = shared_from_this();
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(use_tuple);
    if (closing || ec == asio::error::operation_aborted || !acceptor.is_open()) break;
    if (ec) continue;  // the client gave up before we took it (ECONNABORTED and the like)
    if (open.size() >= settings.max_connections && !make_room()) {
      boost::system::error_code ignored;
      socket.close(ignored);
      continue;
    }
    auto stream = std::make_shared<beast::tcp_stream>(std::move(socket));
    open[stream] = Open{++accepted, false};
    asio::co_spawn(io, serve(std::move(stream)), asio::detached);
  }
}

bool MetricsHttp::Impl::make_room() {
  auto oldest = open.end();
  for (auto it = open.begin(); it != open.end(); ++it) {
    if (!it->second.answering && (oldest == open.end() || it->second.order < oldest->second.order))
      oldest = it;
  }
  if (oldest == open.end()) return false;
  // Its task sees the cut, closes the socket and ends by itself; it no longer counts.
  cut(*oldest->first);
  open.erase(oldest);
  return true;
}

void MetricsHttp::Impl::cut(beast::tcp_stream& stream) {
  boost::system::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
  stream.cancel();
}

Task<void> MetricsHttp::Impl::serve(std::shared_ptr<beast::tcp_stream> stream) {
  auto self = shared_from_this();
  beast::flat_buffer buffer(settings.max_request);
  for (;;) {
    http::request_parser<http::empty_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(settings.max_request));
    stream->expires_after(settings.timeout);
    auto [read_error, read] = co_await http::async_read_header(*stream, buffer, parser, use_tuple);
    if (closing) break;
    std::optional<Response> res;
    if (read_error == http::error::header_limit || read_error == http::error::buffer_overflow) {
      res = text_response(http::status::request_header_fields_too_large, 11,
                          "petición demasiado grande\n");
      res->keep_alive(false);
    } else if (read_error.category() == http::make_error_code(http::error::bad_method).category() &&
               read_error != http::error::end_of_stream &&
               read_error != http::error::partial_message) {
      res = text_response(http::status::bad_request, 11, "petición no válida\n");
      res->keep_alive(false);
    } else if (read_error) {
      break;  // the client left or went quiet
    } else {
      // Nothing here takes a body: a request with one is answered and the connection closed
      // rather than its body read.
      auto mine = open.find(stream);
      if (mine == open.end()) break;  // let go to make room while its request came in
      mine->second.answering = true;
      res = co_await answer(parser.get());
      if (closing) break;
      res->keep_alive(parser.is_done() && parser.get().keep_alive());
    }
    stream->expires_after(settings.timeout);
    auto [write_error, written] = co_await http::async_write(*stream, *res, use_tuple);
    if (auto mine = open.find(stream); mine != open.end()) mine->second.answering = false;
    if (write_error || closing || !res->keep_alive() || !open.contains(stream)) break;
  }
  boost::system::error_code ignored;
  stream->socket().shutdown(tcp::socket::shutdown_send, ignored);
  if (!closing) {
    // Closing with unread bytes would reset the connection, and the client could lose the answer
    // it has not read yet: take what it still sends, for a moment, until it closes its side.
    char sink[4096];
    std::size_t drained = 0;
    stream->expires_after(std::min<std::chrono::milliseconds>(settings.timeout, kLinger));
    while (drained < kLingerBytes && !closing) {
      auto [ec, n] = co_await stream->async_read_some(asio::buffer(sink), use_tuple);
      if (ec) break;
      drained += n;
    }
  }
  stream->close();
  open.erase(stream);
}

Task<Response> MetricsHttp::Impl::answer(const http::request<http::empty_body>& req) {
  const unsigned version = req.version();
  const bool head = req.method() == http::verb::head;
  if (req.method() != http::verb::get && !head) {
    Response res =
        text_response(http::status::method_not_allowed, version, "método no permitido\n");
    res.set(http::field::allow, "GET, HEAD");
    co_return res;
  }
  std::string_view target = req.target();
  target = target.substr(0, target.find('?'));
  Response res;
  if (target == "/metrics") {
    auto text = co_await asio::co_spawn(
        callbacks, [this]() -> Task<std::string> { co_return metrics(); }, asio::use_awaitable);
    res = text_response(http::status::ok, version, std::move(text), kMetricsContentType);
  } else if (target == "/health") {
    auto trouble = co_await checked_health();
    res = trouble ? text_response(http::status::service_unavailable, version, *trouble + "\n")
                  : text_response(http::status::ok, version, "ok\n");
  } else {
    res = text_response(http::status::not_found, version, "no encontrado\n");
  }
  if (head) {
    // The same header, Content-Length included, without the body.
    const auto length = res.body().size();
    res.body().clear();
    res.content_length(length);
  }
  co_return res;
}

Task<std::optional<std::string>> MetricsHttp::Impl::checked_health() {
  auto self = shared_from_this();
  while (probing) {
    // Another request's probe is under way: its answer is this one's too.
    auto running = probing;
    co_await running->async_wait(use_tuple);
    if (closing) co_return std::string("el servidor se está cerrando");
  }
  const auto now = std::chrono::steady_clock::now();
  if (!health_checked || now - *health_checked >= settings.health_cache) {
    probing = std::make_shared<asio::steady_timer>(io, asio::steady_timer::time_point::max());
    auto said = co_await asio::co_spawn(
        callbacks, [this]() -> Task<std::optional<std::string>> { co_return health(); },
        asio::use_awaitable);
    health_said = std::move(said);
    health_checked = std::chrono::steady_clock::now();
    std::exchange(probing, nullptr)->cancel();
  }
  co_return health_said;
}

void MetricsHttp::Impl::shut() {
  closing = true;
  boost::system::error_code ignored;
  acceptor.close(ignored);
  for (const auto& [stream, state] : open) cut(*stream);
  if (probing) probing->cancel();
}

Result<std::unique_ptr<MetricsHttp>> MetricsHttp::start(const tcp::endpoint& listen,
                                                        MetricsText metrics, HealthProbe health,
                                                        HttpSettings settings) {
  auto impl = std::make_shared<Impl>(std::move(metrics), std::move(health), settings);
  boost::system::error_code ec;
  impl->acceptor.open(listen.protocol(), ec);
  if (!ec) impl->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(listen, ec);
  if (!ec) impl->acceptor.listen(static_cast<int>(settings.max_connections), ec);
  if (ec) {
    return fail(fill("no se pudo escuchar en {}:{} (métricas): {}", listen.address().to_string(),
                     listen.port(), ec.message()),
                ErrorKind::Io);
  }
  std::unique_ptr<MetricsHttp> server(new MetricsHttp(std::move(impl)));
  return server;
}

MetricsHttp::MetricsHttp(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {
  local_ = impl_->acceptor.local_endpoint();
  asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
  thread_ = std::thread([impl = impl_] { impl->io.run(); });
}

MetricsHttp::~MetricsHttp() { stop(); }

tcp::endpoint MetricsHttp::local_endpoint() const { return local_; }

void MetricsHttp::stop() {
  if (!thread_.joinable()) return;
  asio::post(impl_->io, [impl = impl_] { impl->shut(); });
  thread_.join();
  // A callback still running (a probe stuck on the database) is waited for here: after stop()
  // none runs any more.
  impl_->callbacks.join();
}

}  // namespace kalondra::rendezvous
