#pragma once
// The media stream after the handshake: every unit is a record, a 4-byte big-endian length N
// followed by N bytes of ChaCha20-Poly1305 ciphertext and tag, sealed with the direction's key
// and a nonce made of the direction's record counter.
//
// A SecureChannel is used whole by one task (the access exchange), then split once into a
// SecureReader and a SecureWriter that two tasks drive at the same time without locks: each half
// owns its own key, counter and stream side. After any error from send_record or
// receive_record the channel or half is not used again.
//
// Keys are wiped when their holder is destroyed. Destroying a SecureWriter (or a channel that
// was never split) finishes the sending half of the stream: close() does it explicitly and
// reports the result; otherwise the destructor starts the finish as a detached task on the
// executor the writer was made with, so a writer must not outlive that executor's context.

#include <boost/asio/any_io_executor.hpp>
#include <cstdint>
#include <span>
#include <vector>

#include "base/byte_stream.h"
#include "base/error.h"
#include "protocol/msg_stream.h"
#include "secure/crypto.h"

namespace kalondra::secure {

class SecureReader {
 public:
  // `reader` may already hold bytes that arrived behind the last handshake line; they are read
  // first.
  SecureReader(protocol::BufferedReader reader, SecretKey key, std::uint64_t counter = 0);
  SecureReader(SecureReader&&) noexcept = default;
  SecureReader& operator=(SecureReader&&) noexcept = default;

  // The next record's plaintext.
  Task<Result<std::vector<std::uint8_t>>> receive_record();

  std::uint64_t counter() const { return counter_; }

  // Records from the next one on are opened with `key`; the counter goes on.
  void replace_key(SecretKey key) { key_ = std::move(key); }
  const SecretKey& key() const { return key_; }

 private:
  protocol::BufferedReader reader_;
  SecretKey key_;
  std::uint64_t counter_;
};

class SecureWriter {
 public:
  SecureWriter(ByteStreamPtr stream, SecretKey key, boost::asio::any_io_executor executor,
               std::uint64_t counter = 0);
  SecureWriter(SecureWriter&& other) noexcept;
  SecureWriter& operator=(SecureWriter&& other) noexcept;
  ~SecureWriter();

  // Seals `plaintext` as the next record and writes it whole.
  Task<Result<>> send_record(std::span<const std::uint8_t> plaintext);
  // The same for a plaintext laid out with room around it (seal_record_in_place): sealed where it
  // stands and written from there, never copied. `record` is overwritten.
  Task<Result<>> send_record_in_place(std::span<std::uint8_t> record);

  // The stream's wait_unacknowledged: at most `at_most` bytes of what was sent still on their
  // way (record overhead included).
  Task<Result<SendProgress>> wait_unacknowledged(std::uint64_t at_most);

  // Finishes the sending half now; the destructor then has nothing left to do.
  Task<Result<>> close();

  // Abandons the whole stream at once (the peer sees a reset). Never suspends.
  void abort();

  std::uint64_t counter() const { return counter_; }

  // Records from the next one on are sealed with `key`; the counter goes on.
  void replace_key(SecretKey key) { key_ = std::move(key); }
  const SecretKey& key() const { return key_; }

 private:
  void finish_in_background();
  // Writes a sealed record whole and counts it.
  Task<Result<>> write_sealed(std::span<const std::uint8_t> record);

  ByteStreamPtr stream_;  // null once closed or moved from
  SecretKey key_;
  boost::asio::any_io_executor executor_;
  std::uint64_t counter_;
};

class SecureChannel {
 public:
  SecureChannel(SecureReader reader, SecureWriter writer, SessionDigest digest = {});
  SecureChannel(SecureChannel&&) noexcept = default;
  SecureChannel& operator=(SecureChannel&&) noexcept = default;

  Task<Result<>> send_record(std::span<const std::uint8_t> plaintext);
  Task<Result<std::vector<std::uint8_t>>> receive_record();

  SecureReader& reader() { return reader_; }
  SecureWriter& writer() { return writer_; }

  // The handshake's digest of this session (session_digest).
  const SessionDigest& digest() const { return digest_; }
  // Both direction keys mixed with the output of a password-bound exchange (mix_key); both ends
  // do it at the same record, each for both directions.
  void mix_keys(std::span<const std::uint8_t> exchange_output);

 private:
  friend struct SplitChannel split(SecureChannel channel);

  SecureReader reader_;
  SecureWriter writer_;
  SessionDigest digest_;
};

struct SplitChannel {
  SecureReader reader;
  SecureWriter writer;
};

// Counters carry over unchanged.
SplitChannel split(SecureChannel channel);

// The operations under the names the sessions use. The caller has exclusive use of the channel
// or half for the duration of the call.
Task<Result<>> send_record(SecureChannel& channel, std::span<const std::uint8_t> plaintext);
Task<Result<>> send_record(SecureWriter& writer, std::span<const std::uint8_t> plaintext);
Task<Result<>> send_record_in_place(SecureWriter& writer, std::span<std::uint8_t> record);
Task<Result<std::vector<std::uint8_t>>> receive_record(SecureChannel& channel);
Task<Result<std::vector<std::uint8_t>>> receive_record(SecureReader& reader);

}  // namespace kalondra::secure
