#pragma once
// Line framing: each Msg travels as one compact JSON object followed by a single line feed, at
// most 16 384 bytes per line, line feed included. A media stream carries a few such lines and is
// then handed, buffer and all, to the record layer (into_halves).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "base/byte_stream.h"
#include "base/error.h"
#include "protocol/msg.h"

namespace kalondra::protocol {

inline constexpr std::size_t kReadBufferSize = 8192;
// What a read buffer takes while its stream is quiet: a signalling line or two.
inline constexpr std::size_t kQuietReadBufferSize = 512;
inline constexpr std::size_t kMaxLineBytes = 16384;
// A line buffer that grew past this for a long line is given back once the line is read.
inline constexpr std::size_t kKeptLineCapacity = 1024;

// The receiving half of a stream behind a read buffer. Bytes that arrived behind the last line
// read stay here and come first when the record layer takes over. The buffer has
// kQuietReadBufferSize bytes while the stream brings little (an idle device's signalling stream
// waits on it for hours), and kReadBufferSize once a read fills it, until a read brings less
// than the quiet size again.
class BufferedReader {
 public:
  explicit BufferedReader(ByteStreamPtr stream);

  // Fills `out` completely, buffered bytes first. Fails with "early eof" (kind EndOfStream) when
  // the stream ends first; transport errors pass through unchanged. An abandoned call loses the
  // bytes already copied into `out`.
  Task<Result<>> read_exact(std::span<std::uint8_t> out);

  // Reads at least one byte into `out` (not empty): buffered bytes first, otherwise one read of
  // the stream. Returns 0 at the end of the stream; transport errors pass unchanged.
  Task<Result<std::size_t>> read_some(std::span<std::uint8_t> out);

  // Appends bytes to `line` up to and including the first line feed, or until `line` holds more
  // than `limit` bytes, or until the stream ends (then there is no line feed). Every byte is
  // moved from the buffer into `line` in one step, so a call abandoned while it waits loses
  // nothing: the bytes are in `line` or still in the buffer. Transport errors pass unchanged.
  Task<Result<>> read_line(std::string& line, std::size_t limit);

  std::size_t buffered() const { return filled_ - pos_; }
  // Bytes of the read buffer now.
  std::size_t capacity() const { return capacity_; }
  ByteStream& stream() { return *stream_; }

 private:
  // Refills the empty buffer; false at end of stream.
  Task<Result<bool>> fill_buffer();

  ByteStreamPtr stream_;
  std::unique_ptr<std::uint8_t[]> buffer_;
  std::size_t capacity_ = 0;
  bool busy_ = false;  // the last read brought at least kQuietReadBufferSize bytes
  std::size_t pos_ = 0;
  std::size_t filled_ = 0;
  bool ended_ = false;
};

// Writes `m` as one line on `stream`.
Task<Result<>> write_msg(ByteStream& stream, const Msg& m);

class MsgStream {
 public:
  // One freshly opened stream, both halves.
  explicit MsgStream(ByteStreamPtr stream);

  Task<Result<>> write_msg(const Msg& m);

  // The next message. A read abandoned while it waits (a timer won the race) keeps what it had
  // taken of a partial line, and so does a transport error of kind Cancelled: the next call
  // continues that line. Any other error is final for the stream.
  Task<Result<Msg>> read_msg();

  // The capacities of the read buffer and of the line buffer now.
  std::size_t read_buffer_capacity() const { return reader_.capacity(); }
  std::size_t line_capacity() const { return line_.capacity(); }

  // After the handshake: the reading side keeps the buffer (bytes behind the last line are read
  // first); the writing side is the stream itself. The line buffer is dropped.
  struct Halves {
    BufferedReader reader;
    ByteStreamPtr writer;
  };
  Halves into_halves() &&;

  ByteStream& stream() { return *writer_; }
  // The stream itself, for one who must be able to reset it later.
  ByteStreamPtr shared_stream() const { return writer_; }

 private:
  BufferedReader reader_;
  ByteStreamPtr writer_;
  std::string line_;
  bool line_pending_ = false;  // line_ holds the start of a line whose read was abandoned
};

}  // namespace kalondra::protocol
