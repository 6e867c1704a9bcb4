#include "protocol/msg_stream.h"

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <cstring>

#include "base/fill.h"
#include "protocol/utf8.h"

namespace kalondra::protocol {

BufferedReader::BufferedReader(ByteStreamPtr stream) : stream_(std::move(stream)) {}

Task<Result<bool>> BufferedReader::fill_buffer() {
  if (ended_) co_return false;
  // Empty here, so it may change size: large while reads fill it, small while the stream is
  // quiet. Not zeroed: a buffer costs only the pages its bytes touch.
  const std::size_t wanted = busy_ ? kReadBufferSize : kQuietReadBufferSize;
  if (capacity_ != wanted) {
    buffer_.reset();
    buffer_ = std::make_unique_for_overwrite<std::uint8_t[]>(wanted);
    capacity_ = wanted;
  }
  pos_ = filled_ = 0;
  auto n = co_await stream_->read_some(std::span(buffer_.get(), capacity_));
  if (!n) co_return std::unexpected(std::move(n.error()));
  if (*n == 0) {
    ended_ = true;
    co_return false;
  }
  busy_ = *n >= kQuietReadBufferSize;
  filled_ = *n;
  co_return true;
}

Task<Result<>> BufferedReader::read_exact(std::span<std::uint8_t> out) {
  while (!out.empty()) {
    if (pos_ < filled_) {
      const std::size_t n = std::min(out.size(), filled_ - pos_);
      std::memcpy(out.data(), buffer_.get() + pos_, n);
      pos_ += n;
      out = out.subspan(n);
      continue;
    }
    if (out.size() >= kReadBufferSize && !ended_) {
      // Large reads go straight into the caller's memory; the buffer would only add a copy.
      auto n = co_await stream_->read_some(out);
      if (!n) co_return std::unexpected(std::move(n.error()));
      if (*n == 0) {
        ended_ = true;
        co_return fail("early eof", ErrorKind::EndOfStream);
      }
      out = out.subspan(*n);
      continue;
    }
    auto more = co_await fill_buffer();
    if (!more) co_return std::unexpected(std::move(more.error()));
    if (!*more) co_return fail("early eof", ErrorKind::EndOfStream);
  }
  co_return Result<>{};
}

Task<Result<std::size_t>> BufferedReader::read_some(std::span<std::uint8_t> out) {
  if (pos_ == filled_) {
    if (ended_) co_return 0;
    if (out.size() >= kReadBufferSize) {
      auto n = co_await stream_->read_some(out);
      if (n && *n == 0) ended_ = true;
      co_return n;
    }
    auto more = co_await fill_buffer();
    if (!more) co_return std::unexpected(std::move(more.error()));
    if (!*more) co_return 0;
  }
  const std::size_t n = std::min(out.size(), filled_ - pos_);
  std::memcpy(out.data(), buffer_.get() + pos_, n);
  pos_ += n;
  co_return n;
}

Task<Result<>> BufferedReader::read_line(std::string& line, std::size_t limit) {
  for (;;) {
    if (!line.empty() && line.back() == '\n') co_return Result<>{};
    if (line.size() > limit) co_return Result<>{};
    if (pos_ == filled_) {
      auto more = co_await fill_buffer();
      if (!more) co_return std::unexpected(std::move(more.error()));
      if (!*more) co_return Result<>{};
    }
    // Take up to the line feed, but no more than one byte past the limit.
    const auto* begin = buffer_.get() + pos_;
    const std::size_t room = limit + 1 - line.size();
    std::size_t n = std::min(filled_ - pos_, room);
    if (const void* lf = std::memchr(begin, '\n', n)) {
      n = static_cast<std::size_t>(static_cast<const std::uint8_t*>(lf) - begin) + 1;
    }
    line.append(reinterpret_cast<const char*>(begin), n);
    pos_ += n;
  }
}

MsgStream::MsgStream(ByteStreamPtr stream) : reader_(stream), writer_(std::move(stream)) {}

Task<Result<>> write_msg(ByteStream& stream, const Msg& m) {
  auto text = serialize_msg(m);
  if (!text) co_return std::unexpected(std::move(text.error()).context("serializando mensaje"));
  text->push_back('\n');
  auto written = co_await stream.write_all(
      std::span(reinterpret_cast<const std::uint8_t*>(text->data()), text->size()));
  if (!written) {
    co_return std::unexpected(std::move(written.error()).context("escribiendo en el flujo"));
  }
  co_return Result<>{};
}

Task<Result<>> MsgStream::write_msg(const Msg& m) { return protocol::write_msg(*writer_, m); }

Task<Result<Msg>> MsgStream::read_msg() {
  if (!line_pending_) {
    if (line_.capacity() > kKeptLineCapacity) std::string().swap(line_);  // a long line's room
    line_.clear();
  }
  line_pending_ = true;  // stays set only if this call is abandoned before it returns
  auto read = co_await reader_.read_line(line_, kMaxLineBytes);
  if (!read) {
    // A wait cut short by the caller (a timer won the race) may surface as any transport error;
    // the cancellation state says which it was.
    const auto state = co_await boost::asio::this_coro::cancellation_state;
    line_pending_ = read.error().kind() == ErrorKind::Cancelled ||
                    state.cancelled() != boost::asio::cancellation_type::none;
    co_return std::unexpected(std::move(read.error()).context("leyendo del flujo"));
  }
  line_pending_ = false;

  const std::size_t n = line_.size();
  const bool too_long = n > kMaxLineBytes;
  // A line cut at the limit may end inside a character; that is not a fault of the text.
  const std::size_t valid = valid_utf8_prefix(line_);
  if (valid != n && !(too_long && ends_in_truncated_sequence(line_))) {
    co_return std::unexpected(Error("el flujo no contiene UTF-8 válido", ErrorKind::InvalidData)
                                  .context("leyendo del flujo"));
  }
  if (n == 0) co_return fail("el servidor cerró la conexión", ErrorKind::EndOfStream);
  if (too_long)
    co_return fail(fill("mensaje demasiado largo ({} bytes)", n), ErrorKind::InvalidData);

  auto msg = parse_msg(line_);
  if (!msg) {
    co_return std::unexpected(
        std::move(msg.error()).context(fill("JSON no válido: {}", trim_unicode_space(line_))));
  }
  co_return std::move(*msg);
}

MsgStream::Halves MsgStream::into_halves() && {
  return Halves{std::move(reader_), std::move(writer_)};
}

}  // namespace kalondra::protocol
