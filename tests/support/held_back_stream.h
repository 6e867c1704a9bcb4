#pragma once
// A ByteStream whose acknowledgements are in the test's hand: written bytes count as
// unacknowledged until the test acknowledges them (or lets every byte through at once). Reading,
// writing, finishing and resetting go to the stream it wraps.

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>

#include "base/byte_stream.h"

namespace kalondra::testing {

class HeldBackStream final : public ByteStream {
 public:
  explicit HeldBackStream(ByteStreamPtr inner) : inner_(std::move(inner)) {}

  Task<Result<std::size_t>> read_some(std::span<std::uint8_t> buffer) override {
    return inner_->read_some(buffer);
  }
  Task<Result<>> write_all(std::span<const std::uint8_t> data) override {
    auto r = co_await inner_->write_all(data);
    if (r) written_ += data.size();
    co_return r;
  }
  Task<Result<SendProgress>> wait_unacknowledged(std::uint64_t at_most) override {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    while (!let_through_ && written_ - acknowledged_ > at_most) {
      timer.expires_after(std::chrono::milliseconds(1));
      co_await timer.async_wait(boost::asio::use_awaitable);
    }
    co_return SendProgress{};
  }
  Task<Result<>> finish() override { return inner_->finish(); }
  void reset(std::uint64_t code) override { inner_->reset(code); }

  void acknowledge_all() { acknowledged_ = written_.load(); }
  void let_everything_through() { let_through_ = true; }

 private:
  ByteStreamPtr inner_;
  std::atomic<std::uint64_t> written_{0}, acknowledged_{0};
  std::atomic<bool> let_through_{false};
};

}  // namespace kalondra::testing
