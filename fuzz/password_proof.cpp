// The host's side of the password-bound exchange on what a viewer sends: the input is cut into
// plaintexts (each one length byte, then that many bytes), sealed as the viewer's records under
// a fixed key. Whatever they hold, the host must end with an error (nobody can forge the
// confirmation without the password) and never crash.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <vector>

#include "access/access.h"
#include "protocol/msg_stream.h"
#include "scripted_stream.h"
#include "secure/channel.h"
#include "secure/crypto.h"

namespace {

using namespace kalondra;
using fuzz::ScriptedStream;

secure::SecretKey fixed_key(std::uint8_t fill) {
  std::array<std::uint8_t, secure::kKeySize> bytes{};
  bytes.fill(fill);
  return secure::SecretKey(bytes);
}

std::string sealed_records(std::span<const std::uint8_t> input) {
  std::string wire;
  std::uint64_t counter = 0;
  const auto key = fixed_key(0x42);
  while (!input.empty()) {
    const std::size_t n = std::min<std::size_t>(input[0], input.size() - 1);
    auto record = secure::seal_record(key, counter++, input.subspan(1, n));
    if (!record) std::abort();
    wire.append(record->begin(), record->end());
    input = input.subspan(1 + n);
  }
  return wire;
}

// A named coroutine: g++ 12 cannot emit a coroutine lambda inside an extern "C" function.
Task<void> run(std::string wire) {
  auto transport = std::make_shared<ScriptedStream>(wire, 4096);
  secure::SecureChannel channel(
      secure::SecureReader(protocol::BufferedReader(transport), fixed_key(0x42)),
      secure::SecureWriter(transport, fixed_key(0x43), co_await boost::asio::this_coro::executor));
  auto granted = co_await access::grant_access_bound(channel, "K7M2QX", std::chrono::seconds(5));
  if (granted) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  boost::asio::io_context io;
  boost::asio::co_spawn(io, run(sealed_records(std::span(data, size))), boost::asio::detached);
  io.run();
  return 0;
}
