#include "support/memory_pipe.h"

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <vector>

namespace kalondra::testing {

namespace asio = boost::asio;
using Chunk = std::vector<std::uint8_t>;  // empty chunk: the writer finished
using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code, Chunk)>;

namespace {

constexpr std::size_t kChunk = 4096;

struct Direction {
  Direction(asio::any_io_executor ex, std::size_t capacity)
      : channel(ex, std::max<std::size_t>(1, capacity / kChunk)) {}
  Channel channel;
};

class PipeEnd final : public ByteStream {
 public:
  PipeEnd(std::shared_ptr<Direction> in, std::shared_ptr<Direction> out)
      : in_(std::move(in)), out_(std::move(out)) {}
  // As with a QUIC stream: dropping an end that finished leaves what it sent to be read to the
  // end and only stops the other side's sending; dropping an unfinished one cuts it off.
  ~PipeEnd() override {
    if (finished_) {
      in_->channel.close();
    } else {
      out_->channel.close();
    }
  }

  Task<Result<std::size_t>> read_some(std::span<std::uint8_t> buffer) override {
    if (pending_.size() == pending_pos_) {
      if (ended_) co_return 0;
      auto [ec, chunk] = co_await in_->channel.async_receive(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return fail("el otro extremo reinició el flujo", ErrorKind::Reset);
      if (chunk.empty()) {
        ended_ = true;
        co_return 0;
      }
      pending_ = std::move(chunk);
      pending_pos_ = 0;
    }
    const std::size_t n = std::min(buffer.size(), pending_.size() - pending_pos_);
    std::copy_n(pending_.begin() + static_cast<std::ptrdiff_t>(pending_pos_), n, buffer.begin());
    pending_pos_ += n;
    co_return n;
  }

  Task<Result<>> write_all(std::span<const std::uint8_t> data) override {
    if (finished_) co_return fail("el flujo ya terminó de enviar", ErrorKind::Io);
    while (!data.empty()) {
      const std::size_t n = std::min(kChunk, data.size());
      auto [ec] = co_await out_->channel.async_send(boost::system::error_code{},
                                                     Chunk(data.begin(), data.begin() + n),
                                                     asio::as_tuple(asio::use_awaitable));
      if (ec) co_return fail("el otro extremo reinició el flujo", ErrorKind::Reset);
      data = data.subspan(n);
    }
    co_return Result<>{};
  }

  Task<Result<>> finish() override {
    if (finished_) co_return Result<>{};
    finished_ = true;
    auto [ec] = co_await out_->channel.async_send(boost::system::error_code{}, Chunk{},
                                                   asio::as_tuple(asio::use_awaitable));
    if (ec) co_return fail("el otro extremo reinició el flujo", ErrorKind::Reset);
    co_return Result<>{};
  }

  void reset(std::uint64_t) override {
    in_->channel.close();
    out_->channel.close();
  }

 private:
  std::shared_ptr<Direction> in_;
  std::shared_ptr<Direction> out_;
  Chunk pending_;
  std::size_t pending_pos_ = 0;
  bool ended_ = false;
  bool finished_ = false;
};

}  // namespace

std::pair<ByteStreamPtr, ByteStreamPtr> memory_pipe(asio::any_io_executor executor,
                                                    std::size_t capacity) {
  auto a_to_b = std::make_shared<Direction>(executor, capacity);
  auto b_to_a = std::make_shared<Direction>(executor, capacity);
  return {std::make_shared<PipeEnd>(b_to_a, a_to_b), std::make_shared<PipeEnd>(a_to_b, b_to_a)};
}

}  // namespace kalondra::testing
