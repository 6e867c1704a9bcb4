// The secure record reader on bytes from the wire, under a fixed key. The first input byte sets
// the transport's piece size; the second chooses what the wire carries:
//   even: the rest of the input as it is (forged lengths and tags);
//   odd:  the rest cut into plaintexts (each one length byte, then that many bytes), sealed by a
//         writer with the same key, and then, when the third byte is not zero, one byte of the
//         sealed stream flipped.
// Sealed records must read back exactly and in order; a flipped byte must make reading fail.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <vector>

#include "protocol/msg_stream.h"
#include "scripted_stream.h"
#include "secure/channel.h"
#include "secure/crypto.h"

namespace {

using namespace kalondra;
using fuzz::ScriptedStream;

secure::SecretKey fixed_key() {
  std::array<std::uint8_t, secure::kKeySize> bytes{};
  bytes.fill(0x42);
  return secure::SecretKey(bytes);
}

std::string_view as_text(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

Task<std::vector<std::uint8_t>> seal(const std::vector<std::vector<std::uint8_t>>& plaintexts) {
  auto sink = std::make_shared<ScriptedStream>(std::string_view{}, 1);
  {
    secure::SecureWriter writer(sink, fixed_key(), co_await boost::asio::this_coro::executor);
    for (const auto& p : plaintexts) {
      if (!co_await writer.send_record(p)) std::abort();
    }
    if (!co_await writer.close()) std::abort();
  }
  co_return sink->written();
}

// A named coroutine: g++ 12 cannot emit a coroutine lambda inside an extern "C" function.
Task<void> run(std::span<const std::uint8_t> input, std::size_t piece, bool sealed) {
  std::vector<std::vector<std::uint8_t>> plaintexts;
  std::vector<std::uint8_t> wire(input.begin(), input.end());
  std::size_t flip = 0;
  if (sealed) {
    if (!input.empty()) {
      flip = input[0];
      input = input.subspan(1);
    }
    while (!input.empty()) {
      const std::size_t n = std::min<std::size_t>(input[0], input.size() - 1);
      plaintexts.emplace_back(input.begin() + 1, input.begin() + 1 + n);
      input = input.subspan(1 + n);
    }
    wire = co_await seal(plaintexts);
    if (flip != 0 && !wire.empty()) wire[flip * 7 % wire.size()] ^= 0x01;
  }

  auto transport = std::make_shared<ScriptedStream>(as_text(wire), piece);
  secure::SecureReader reader(protocol::BufferedReader(transport), fixed_key());
  std::size_t read = 0;
  for (;;) {
    auto record = co_await reader.receive_record();
    if (!record) break;
    if (sealed && (read >= plaintexts.size() || *record != plaintexts[read])) std::abort();
    ++read;
  }
  if (sealed && !wire.empty()) {
    const bool intact = flip == 0;
    if (intact && read != plaintexts.size()) std::abort();
    if (!intact && read == plaintexts.size()) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t piece = 1 + data[0] % 64 * 97;
  const bool sealed = data[1] % 2 == 1;
  boost::asio::io_context io;
  boost::asio::co_spawn(io, run(std::span(data + 2, size - 2), piece, sealed),
                        boost::asio::detached);
  io.run();
  return 0;
}
