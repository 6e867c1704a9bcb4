#include "secure/channel.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <limits>

namespace kalondra::secure {

namespace asio = boost::asio;

SecureReader::SecureReader(protocol::BufferedReader reader, SecretKey key, std::uint64_t counter)
    : reader_(std::move(reader)), key_(std::move(key)), counter_(counter) {}

Task<Result<std::vector<std::uint8_t>>> SecureReader::receive_record() {
  std::array<std::uint8_t, kLengthSize> field;
  if (auto r = co_await reader_.read_exact(field); !r) co_return std::unexpected(r.error());
  auto n = record_body_length(field);
  if (!n) co_return std::unexpected(n.error());
  // The only allocation of a record, at the announced size, which the check above bounds.
  std::vector<std::uint8_t> body(*n);
  if (auto r = co_await reader_.read_exact(body); !r) co_return std::unexpected(r.error());
  auto text = open_record_in_place(key_, counter_, body);
  if (!text) co_return std::unexpected(text.error());
  if (counter_ == std::numeric_limits<std::uint64_t>::max()) {
    co_return fail("contador de recepción agotado", ErrorKind::Protocol);
  }
  ++counter_;
  body.resize(*text);
  co_return body;
}

SecureWriter::SecureWriter(ByteStreamPtr stream, SecretKey key, asio::any_io_executor executor,
                           std::uint64_t counter)
    : stream_(std::move(stream)),
      key_(std::move(key)),
      executor_(std::move(executor)),
      counter_(counter) {}

SecureWriter::SecureWriter(SecureWriter&& other) noexcept
    : stream_(std::move(other.stream_)),
      key_(std::move(other.key_)),
      executor_(std::move(other.executor_)),
      counter_(other.counter_) {}

SecureWriter& SecureWriter::operator=(SecureWriter&& other) noexcept {
  if (this != &other) {
    finish_in_background();
    stream_ = std::move(other.stream_);
    key_ = std::move(other.key_);
    executor_ = std::move(other.executor_);
    counter_ = other.counter_;
  }
  return *this;
}

SecureWriter::~SecureWriter() { finish_in_background(); }

void SecureWriter::finish_in_background() {
  auto stream = std::move(stream_);
  if (!stream || !executor_) return;
  // Nobody waits for the result: the owner is gone, and a peer that already left makes the
  // finish fail harmlessly.
  asio::co_spawn(
      executor_, [stream = std::move(stream)]() -> Task<void> { (void)co_await stream->finish(); },
      asio::detached);
}

Task<Result<>> SecureWriter::send_record(std::span<const std::uint8_t> plaintext) {
  if (!stream_) co_return fail("el flujo ya terminó de enviar", ErrorKind::Io);
  auto record = seal_record(key_, counter_, plaintext);
  if (!record) co_return std::unexpected(record.error());
  co_return co_await write_sealed(*record);
}

Task<Result<>> SecureWriter::send_record_in_place(std::span<std::uint8_t> record) {
  if (!stream_) co_return fail("el flujo ya terminó de enviar", ErrorKind::Io);
  if (auto sealed = seal_record_in_place(key_, counter_, record); !sealed) co_return sealed;
  co_return co_await write_sealed(record);
}

Task<Result<>> SecureWriter::write_sealed(std::span<const std::uint8_t> record) {
  if (auto r = co_await stream_->write_all(record); !r) co_return r;
  if (counter_ == std::numeric_limits<std::uint64_t>::max()) {
    co_return fail("contador de envío agotado", ErrorKind::Protocol);
  }
  ++counter_;
  co_return Result<>{};
}

Task<Result<SendProgress>> SecureWriter::wait_unacknowledged(std::uint64_t at_most) {
  if (!stream_) co_return fail("el flujo ya terminó de enviar", ErrorKind::Io);
  co_return co_await stream_->wait_unacknowledged(at_most);
}

Task<Result<>> SecureWriter::close() {
  auto stream = std::move(stream_);
  if (!stream) co_return Result<>{};
  co_return co_await stream->finish();
}

void SecureWriter::abort() {
  if (stream_) stream_->reset();
  stream_.reset();
}

SecureChannel::SecureChannel(SecureReader reader, SecureWriter writer, SessionDigest digest)
    : reader_(std::move(reader)), writer_(std::move(writer)), digest_(digest) {}

void SecureChannel::mix_keys(std::span<const std::uint8_t> exchange_output) {
  reader_.replace_key(mix_key(reader_.key(), exchange_output));
  writer_.replace_key(mix_key(writer_.key(), exchange_output));
}

Task<Result<>> SecureChannel::send_record(std::span<const std::uint8_t> plaintext) {
  return writer_.send_record(plaintext);
}

Task<Result<std::vector<std::uint8_t>>> SecureChannel::receive_record() {
  return reader_.receive_record();
}

SplitChannel split(SecureChannel channel) {
  return SplitChannel{std::move(channel.reader_), std::move(channel.writer_)};
}

Task<Result<>> send_record(SecureChannel& channel, std::span<const std::uint8_t> plaintext) {
  return channel.send_record(plaintext);
}

Task<Result<>> send_record(SecureWriter& writer, std::span<const std::uint8_t> plaintext) {
  return writer.send_record(plaintext);
}

Task<Result<>> send_record_in_place(SecureWriter& writer, std::span<std::uint8_t> record) {
  return writer.send_record_in_place(record);
}

Task<Result<std::vector<std::uint8_t>>> receive_record(SecureChannel& channel) {
  return channel.receive_record();
}

Task<Result<std::vector<std::uint8_t>>> receive_record(SecureReader& reader) {
  return reader.receive_record();
}

}  // namespace kalondra::secure
