#pragma once
// Real QUIC on loopback for the suites of this folder: two threads running one io_context, a
// self-signed certificate for "localhost", and at most one server, closed and waited for at the
// end of each test.

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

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

}  // namespace kalondra::quic::testing
