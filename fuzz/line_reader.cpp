// The line reader on arbitrary bytes, delivered by the transport in pieces whose sizes come from
// the first input byte: reads messages until the first error, then hands the rest to the record
// side. No byte may be lost or invented on the way.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "protocol/msg_stream.h"
#include "scripted_stream.h"

namespace {

using namespace kalondra;

using fuzz::ScriptedStream;

// A named coroutine: g++ 12 cannot emit a coroutine lambda inside an extern "C" function.
Task<void> read_everything(std::string_view wire, std::size_t piece) {
  auto transport = std::make_shared<ScriptedStream>(wire, piece);
  protocol::MsgStream stream(transport);
  while (co_await stream.read_msg()) {
  }
  auto halves = std::move(stream).into_halves();
  std::vector<std::uint8_t> rest(halves.reader.buffered());
  if (!co_await halves.reader.read_exact(rest)) std::abort();
  // What stayed buffered is the end of what the transport delivered, unchanged.
  const std::string_view delivered = transport->delivered();
  const std::string_view kept(reinterpret_cast<const char*>(rest.data()), rest.size());
  if (!delivered.ends_with(kept)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = 1 + data[0] % 64 * 97;
  const std::string_view wire(reinterpret_cast<const char*>(data) + 1, size - 1);
  boost::asio::io_context io;
  boost::asio::co_spawn(io, read_everything(wire, piece), boost::asio::detached);
  io.run();
  return 0;
}
