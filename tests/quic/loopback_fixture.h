#pragma once
// Real QUIC on loopback for the suites of this folder: two threads running one io_context, a
// self-signed certificate for "localhost", and at most one server, closed and waited for at the
// end of each test.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "quic/quic.h"

namespace kalondra::quic::testing {

class LoopbackFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    guard_.emplace(io_.get_executor());
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
    auto cert = make_self_signed("localhost");
    ASSERT_TRUE(cert) << cert.error().one_line();
    cert_ = *cert;
  }

  void TearDown() override {
    close_more();
    if (server_) server_->close();
    server_.reset();
    guard_.reset();
    // Let closes finish so nothing is left holding memory; stop anyway after a bound.
    for (int i = 0; i < 1000 && !io_.stopped(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    io_.stop();
    for (auto& t : threads_) t.join();
  }

  // What a suite keeps open besides the server, closed first.
  virtual void close_more() {}

  boost::asio::ip::udp::endpoint server_endpoint() const {
    return {boost::asio::ip::make_address("127.0.0.1"), server_->local_endpoint().port()};
  }

  boost::asio::io_context io_{2};
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard_;
  std::vector<std::thread> threads_;
  SelfSigned cert_;
  std::shared_ptr<Server> server_;
};

// Sends back what arrives on `s`, then finishes it.
inline Task<void> echo_stream(ByteStreamPtr s) {
  std::array<std::uint8_t, 16384> buf{};
  for (;;) {
    auto n = co_await s->read_some(buf);
    if (!n || *n == 0) break;
    if (!co_await s->write_all(std::span(buf.data(), *n))) co_return;
  }
  (void)co_await s->finish();
}

inline Task<void> echo_connection(std::shared_ptr<Connection> c) {
  auto executor = co_await boost::asio::this_coro::executor;
  for (;;) {
    auto stream = co_await c->accept_stream();
    if (!stream) co_return;
    boost::asio::co_spawn(executor, echo_stream(*stream), boost::asio::detached);
  }
}

// Echoes every stream of every connection the server accepts, until the server closes.
inline Task<void> echo_server(std::shared_ptr<Server> server) {
  auto executor = co_await boost::asio::this_coro::executor;
  for (;;) {
    auto conn = co_await server->accept();
    if (!conn) co_return;
    boost::asio::co_spawn(executor, echo_connection(*conn), boost::asio::detached);
  }
}

}  // namespace kalondra::quic::testing
