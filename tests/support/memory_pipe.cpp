#include "support/memory_pipe.h"

#include <algorithm>
#include <deque>
#include <mutex>
#include <vector>

#include "base/bell.h"

namespace kalondra::testing {

namespace asio = boost::asio;
using Chunk = std::vector<std::uint8_t>;  // empty chunk: the writer finished

namespace {

constexpr std::size_t kChunk = 4096;

// One direction: chunks in flight under a mutex, and a bell for each of its two tasks. Waits
// can be cancelled without losing or stalling anything, as on a QUIC stream.
struct Direction {
  Direction(const asio::any_io_executor& ex, std::size_t capacity)
      : limit(std::max<std::size_t>(1, capacity / kChunk)), readable(ex), writable(ex) {}

  // A closed direction fails its writer at once and its reader once the chunks still in flight
  // are read; a reset one drops those chunks too. Also called while the runtime shuts down (a
  // stream dropped with its task).
  void close(bool drop_in_flight) {
    {
      std::lock_guard lock(mutex);
      closed = true;
      if (drop_in_flight) chunks.clear();
    }
    readable.close();
    writable.close();
  }

  const std::size_t limit;  // chunks in flight
  std::mutex mutex;
  std::deque<Chunk> chunks;
  bool closed = false;
  Bell readable;  // the reader looks again
  Bell writable;  // the writer looks again
};

Result<> reset_error() { return fail("el otro extremo reinició el flujo", ErrorKind::Reset); }

class PipeEnd final : public ByteStream {
 public:
  PipeEnd(std::shared_ptr<Direction> in, std::shared_ptr<Direction> out)
      : in_(std::move(in)), out_(std::move(out)) {}
  // As with a QUIC stream: dropping an end that finished leaves what it sent to be read to the
  // end and only stops the other side's sending; dropping an unfinished one cuts it off.
  ~PipeEnd() override {
    if (finished_) {
      in_->close(false);
    } else {
      out_->close(false);
    }
  }

  Task<Result<std::size_t>> read_some(std::span<std::uint8_t> buffer) override {
    if (pending_.size() == pending_pos_) {
      if (ended_) co_return 0;
      Chunk chunk;
      for (;;) {
        bool taken = false;
        {
          std::lock_guard lock(in_->mutex);
          if (!in_->chunks.empty()) {
            chunk = std::move(in_->chunks.front());
            in_->chunks.pop_front();
            taken = true;
          } else if (in_->closed) {
            co_return std::unexpected(reset_error().error());
          }
        }
        if (taken) break;
        if (!co_await in_->readable.wait())
          co_return fail("lectura cancelada", ErrorKind::Cancelled);
      }
      in_->writable.ring();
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
      if (auto sent = co_await send(Chunk(data.begin(), data.begin() + n)); !sent) co_return sent;
      data = data.subspan(n);
    }
    co_return Result<>{};
  }

  Task<Result<>> finish() override {
    if (finished_) co_return Result<>{};
    finished_ = true;
    co_return co_await send(Chunk{});
  }

  void reset(std::uint64_t) override {
    in_->close(true);
    out_->close(true);
  }

 private:
  // Waits for room, then queues the chunk.
  Task<Result<>> send(Chunk chunk) {
    for (;;) {
      {
        std::lock_guard lock(out_->mutex);
        if (out_->closed) co_return reset_error();
        if (out_->chunks.size() < out_->limit) {
          out_->chunks.push_back(std::move(chunk));
          break;
        }
      }
      if (!co_await out_->writable.wait())
        co_return fail("escritura cancelada", ErrorKind::Cancelled);
    }
    out_->readable.ring();
    co_return Result<>{};
  }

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
