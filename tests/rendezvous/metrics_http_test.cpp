// The operator's HTTP port on loopback, spoken to with Beast's own client side (and a bare
// socket for what no client should send).

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "rendezvous/metrics_http.h"

namespace kalondra::rendezvous {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using namespace std::chrono_literals;

using Reply = http::response<http::string_body>;

// One request on a fresh connection.
Reply ask(const tcp::endpoint& server, http::verb method, const std::string& target,
          const std::string& body = "") {
  asio::io_context io;
  beast::tcp_stream stream(io);
  stream.connect(server);
  http::request<http::string_body> req{method, target, 11};
  req.set(http::field::host, "127.0.0.1");
  if (!body.empty()) {
    req.body() = body;
    req.prepare_payload();
  }
  http::write(stream, req);
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.skip(method == http::verb::head);
  http::read(stream, buffer, parser);
  return parser.release();
}

// A bare connection: bytes out, and everything the server sends until it closes.
class RawClient {
 public:
  explicit RawClient(const tcp::endpoint& server) : socket_(io_) { socket_.connect(server); }

  void send(const std::string& bytes) { asio::write(socket_, asio::buffer(bytes)); }

  // What came before the server closed; nullopt when it had not closed within `limit`.
  std::optional<std::string> until_closed(std::chrono::milliseconds limit = 20s) {
    std::string got;
    bool closed = false;
    asio::async_read(socket_, asio::dynamic_buffer(got),
                     [&](boost::system::error_code, std::size_t) { closed = true; });
    io_.restart();
    io_.run_for(limit);
    if (!closed) {
      socket_.cancel();
      io_.restart();
      io_.run();
      return std::nullopt;
    }
    return got;
  }

  void close() { socket_.close(); }

 private:
  asio::io_context io_;
  tcp::socket socket_;
};

const tcp::endpoint kLoopback(asio::ip::make_address("127.0.0.1"), 0);

// Holds up the callbacks that pass it while it is shut; counts those waiting.
class Gate {
 public:
  void pass() {
    std::unique_lock lock(mutex_);
    most_ = std::max(most_, ++waiting_);
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_; });
    --waiting_;
  }
  void shut() {
    std::lock_guard lock(mutex_);
    open_ = false;
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  // The most callbacks that were ever held here at once.
  int most() {
    std::lock_guard lock(mutex_);
    return most_;
  }
  // Waits (a while at most) until `n` callbacks wait here.
  bool holds(int n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 20s, [&] { return waiting_ >= n; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = true;
  int waiting_ = 0, most_ = 0;
};

class MetricsHttpTest : public ::testing::Test {
 protected:
  void start(HttpSettings settings = {}) {
    auto started = MetricsHttp::start(
        kLoopback,
        [this] {
          ++scrapes_;
          scrape_gate_.pass();
          return std::string("kalondra_server_devices_online 4\n");
        },
        [this]() -> std::optional<std::string> {
          ++probes_;
          probe_gate_.pass();
          std::lock_guard lock(mutex_);
          return trouble_;
        },
        settings);
    ASSERT_TRUE(started) << started.error().one_line();
    http_ = std::move(*started);
    server_ = http_->local_endpoint();
  }

  void set_trouble(std::optional<std::string> t) {
    std::lock_guard lock(mutex_);
    trouble_ = std::move(t);
  }

  void TearDown() override {
    // Nothing may stay held up once the test is over.
    scrape_gate_.open();
    probe_gate_.open();
    http_.reset();
  }

  Gate scrape_gate_, probe_gate_;
  std::atomic<int> scrapes_{0}, probes_{0};
  std::mutex mutex_;
  std::optional<std::string> trouble_;
  std::unique_ptr<MetricsHttp> http_;
  tcp::endpoint server_;
};

TEST_F(MetricsHttpTest, AnswersMetricsHealthAndNothingElse) {
  start();
  struct Case {
    http::verb method;
    std::string target;
    http::status status;
    std::string body;
    std::string content_type;
  };
  const std::string figures = "kalondra_server_devices_online 4\n";
  const Case cases[] = {
      {http::verb::get, "/metrics", http::status::ok, figures, kMetricsContentType},
      {http::verb::get, "/metrics?debug=1", http::status::ok, figures, kMetricsContentType},
      {http::verb::get, "/health", http::status::ok, "ok\n", "text/plain; charset=utf-8"},
      {http::verb::head, "/metrics", http::status::ok, "", kMetricsContentType},
      {http::verb::get, "/", http::status::not_found, "no encontrado\n", ""},
      {http::verb::get, "/metrics/", http::status::not_found, "no encontrado\n", ""},
      {http::verb::get, "/../metrics", http::status::not_found, "no encontrado\n", ""},
      {http::verb::post, "/metrics", http::status::method_not_allowed, "método no permitido\n", ""},
      {http::verb::delete_, "/health", http::status::method_not_allowed, "método no permitido\n",
       ""},
      {http::verb::options, "*", http::status::method_not_allowed, "método no permitido\n", ""},
  };
  for (const auto& c : cases) {
    const std::string what = std::string(http::to_string(c.method)) + " " + c.target;
    Reply r = ask(server_, c.method, c.target);
    EXPECT_EQ(r.result(), c.status) << what;
    EXPECT_EQ(r.body(), c.body) << what;
    if (!c.content_type.empty()) {
      EXPECT_EQ(r[http::field::content_type], c.content_type) << what;
    }
    if (c.status == http::status::method_not_allowed) {
      EXPECT_EQ(r[http::field::allow], "GET, HEAD") << what;
    }
    if (c.method == http::verb::head) {
      EXPECT_EQ(r[http::field::content_length], std::to_string(figures.size())) << what;
    }
  }
  // A POST with a body is answered without its body being read, and the connection closes.
  Reply posted = ask(server_, http::verb::post, "/metrics", std::string(50'000, 'x'));
  EXPECT_EQ(posted.result(), http::status::method_not_allowed);
  EXPECT_FALSE(posted.keep_alive());
}

TEST_F(MetricsHttpTest, HealthSaysWhyWhenTheProbeComplainsAndAsksItOncePerPeriod) {
  HttpSettings settings;
  settings.health_cache = 0ms;
  start(settings);
  EXPECT_EQ(ask(server_, http::verb::get, "/health").body(), "ok\n");
  set_trouble("el registro no responde: sin conexión");
  Reply r = ask(server_, http::verb::get, "/health");
  EXPECT_EQ(r.result(), http::status::service_unavailable);
  EXPECT_EQ(r.body(), "el registro no responde: sin conexión\n");
  set_trouble(std::nullopt);
  EXPECT_EQ(ask(server_, http::verb::get, "/health").result(), http::status::ok);
  EXPECT_EQ(probes_, 3);

  // With a period, load balancers asking often reach the probe once per period.
  http_.reset();
  probes_ = 0;
  settings.health_cache = 1h;
  start(settings);
  for (int i = 0; i < 5; ++i) ask(server_, http::verb::get, "/health");
  set_trouble("cerrando");
  EXPECT_EQ(ask(server_, http::verb::get, "/health").result(), http::status::ok)
      << "the answer is the cached one";
  EXPECT_EQ(probes_, 1);
  // Scrapes are never cached.
  ask(server_, http::verb::get, "/metrics");
  ask(server_, http::verb::get, "/metrics");
  EXPECT_EQ(scrapes_, 2);
}

TEST_F(MetricsHttpTest, KeepsAConnectionAliveAcrossRequests) {
  start();
  asio::io_context io;
  beast::tcp_stream stream(io);
  stream.connect(server_);
  beast::flat_buffer buffer;
  for (const char* target : {"/metrics", "/health", "/nada", "/metrics"}) {
    http::request<http::empty_body> req{http::verb::get, target, 11};
    http::write(stream, req);
    Reply r;
    http::read(stream, buffer, r);
    EXPECT_TRUE(r.keep_alive()) << target;
  }
  EXPECT_EQ(scrapes_, 2);
}

TEST_F(MetricsHttpTest, RefusesOversizedAndMalformedRequestsAndHangsUp) {
  HttpSettings settings;
  settings.max_request = 1024;
  start(settings);
  struct Case {
    const char* name;
    std::string bytes;
    const char* status_line;
  };
  const Case cases[] = {
      {"a header past the limit",
       "GET /metrics HTTP/1.1\r\nHost: x\r\nX-Relleno: " + std::string(4000, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 "},
      {"a target past the limit", "GET /" + std::string(50'000, 'm') + " HTTP/1.1\r\n\r\n",
       "HTTP/1.1 431 "},
      {"not HTTP", "\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\r\n\r\n", "HTTP/1.1 400 "},
      {"a bad version", "GET /metrics HTTP/9\r\n\r\n", "HTTP/1.1 400 "},
      {"a bad header", "GET /metrics HTTP/1.1\r\nSin dos puntos\r\n\r\n", "HTTP/1.1 400 "},
  };
  for (const auto& c : cases) {
    RawClient client(server_);
    client.send(c.bytes);
    auto got = client.until_closed();
    ASSERT_TRUE(got) << c.name << ": the server kept the connection open";
    EXPECT_TRUE(got->starts_with(c.status_line)) << c.name << ": " << got->substr(0, 80);
  }
  EXPECT_EQ(scrapes_, 0);
  // The server goes on serving.
  EXPECT_EQ(ask(server_, http::verb::get, "/health").result(), http::status::ok);
}

TEST_F(MetricsHttpTest, ClientsThatSayNothingNeverKeepTheHealthProbeOut) {
  HttpSettings settings;
  settings.max_connections = 2;
  settings.timeout = 60s;
  start(settings);
  // More silent clients than places, and one stopped halfway through its request: each new one
  // takes the place of the oldest, and a health check still gets its answer.
  std::vector<std::unique_ptr<RawClient>> silent;
  for (int i = 0; i < 6; ++i) silent.push_back(std::make_unique<RawClient>(server_));
  silent.back()->send("GET /metrics HTTP/1.1\r\nHost: x\r\n");
  for (int round = 0; round < 3; ++round) {
    RawClient probe(server_);
    probe.send("GET /health HTTP/1.1\r\nConnection: close\r\n\r\n");
    auto got = probe.until_closed();
    ASSERT_TRUE(got) << "round " << round;
    EXPECT_TRUE(got->starts_with("HTTP/1.1 200 ")) << *got;
  }
  // The ones that made room were let go, unanswered; a client being answered never is.
  EXPECT_EQ(silent.front()->until_closed(1s), "");
  EXPECT_EQ(scrapes_, 0);

  // A connection that says nothing, or stops halfway, is let go after the timeout.
  http_.reset();
  settings.timeout = 200ms;
  start(settings);
  RawClient idle(server_), halfway(server_);
  halfway.send("GET /metrics HTTP/1.1\r\nHost: x\r\n");
  EXPECT_EQ(idle.until_closed(), "");
  EXPECT_EQ(halfway.until_closed(), "");
  EXPECT_EQ(scrapes_, 0);
}

TEST_F(MetricsHttpTest, AScrapeThatTakesItsTimeHoldsUpNeitherHealthNorOtherScrapes) {
  HttpSettings settings;
  settings.health_cache = 0ms;
  start(settings);
  scrape_gate_.shut();
  auto stuck =
      std::async(std::launch::async, [&] { return ask(server_, http::verb::get, "/metrics"); });
  ASSERT_TRUE(scrape_gate_.holds(1));
  EXPECT_EQ(ask(server_, http::verb::get, "/health").body(), "ok\n");
  auto second =
      std::async(std::launch::async, [&] { return ask(server_, http::verb::get, "/metrics"); });
  ASSERT_TRUE(scrape_gate_.holds(2)) << "the second scrape runs beside the first";
  scrape_gate_.open();
  EXPECT_EQ(stuck.get().result(), http::status::ok);
  EXPECT_EQ(second.get().result(), http::status::ok);
}

TEST_F(MetricsHttpTest, AProbeWaitingForTheDatabaseHoldsUpNoScrapeAndProbesTakeTurns) {
  HttpSettings settings;
  settings.health_cache = 0ms;
  start(settings);
  probe_gate_.shut();
  std::vector<std::future<Reply>> checks;
  for (int i = 0; i < 3; ++i) {
    checks.push_back(
        std::async(std::launch::async, [&] { return ask(server_, http::verb::get, "/health"); }));
  }
  ASSERT_TRUE(probe_gate_.holds(1));
  EXPECT_EQ(ask(server_, http::verb::get, "/metrics").result(), http::status::ok);
  set_trouble("el registro no responde: tiempo agotado");
  probe_gate_.open();
  for (auto& check : checks) {
    Reply r = check.get();
    // Those who asked while the probe ran share its answer, whichever it was when they came.
    EXPECT_TRUE(r.result() == http::status::ok || r.result() == http::status::service_unavailable)
        << r.result_int();
  }
  EXPECT_EQ(probe_gate_.most(), 1) << "never two probes on the database at once";
  // A stopped server waits for no probe that is not running, and ends while one is held up.
  probe_gate_.shut();
  auto held = std::async(std::launch::async, [&] {
    try {
      return ask(server_, http::verb::get, "/health").result_int();
    } catch (const std::exception&) {
      return 0u;
    }
  });
  ASSERT_TRUE(probe_gate_.holds(1));
  auto stopped = std::async(std::launch::async, [&] { http_->stop(); });
  EXPECT_EQ(stopped.wait_for(200ms), std::future_status::timeout)
      << "stop() waits for the callback still running";
  probe_gate_.open();
  stopped.get();
  held.get();
}

TEST_F(MetricsHttpTest, StopsWhileClientsHoldConnectionsOpen) {
  start();
  RawClient idle(server_), halfway(server_), kept_alive(server_);
  halfway.send("GET /metrics HTTP/1.1\r\n");
  kept_alive.send("GET /health HTTP/1.1\r\n\r\n");
  // Wait for the answer so that the connection is known to be served and kept.
  for (int i = 0; i < 500 && probes_ == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(probes_, 1);

  http_->stop();
  for (RawClient* c : {&idle, &halfway}) {
    auto got = c->until_closed();
    ASSERT_TRUE(got) << "stop() closes every connection";
    EXPECT_EQ(*got, "");
  }
  auto rest = kept_alive.until_closed();
  ASSERT_TRUE(rest);
  EXPECT_TRUE(rest->starts_with("HTTP/1.1 200 ")) << *rest;
  // Nothing listens any more, and a second stop (the destructor's) does nothing.
  asio::io_context io;
  tcp::socket late(io);
  boost::system::error_code ec;
  late.connect(server_, ec);
  EXPECT_TRUE(ec);
  http_->stop();
  http_.reset();
  EXPECT_EQ(scrapes_, 0);
}

TEST_F(MetricsHttpTest, RefusesAnAddressInUse) {
  start();
  auto second = MetricsHttp::start(
      server_, [] { return std::string(); }, [] { return std::optional<std::string>(); });
  ASSERT_FALSE(second);
  EXPECT_NE(second.error().one_line().find("no se pudo escuchar en 127.0.0.1:"), std::string::npos)
      << second.error().one_line();
}

}  // namespace
}  // namespace kalondra::rendezvous
