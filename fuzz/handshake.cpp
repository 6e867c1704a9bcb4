// The handshake's handling of the peer's "e2e_key" line, under fixed identities, ticket and
// ephemeral keys. The first input byte sets the transport's piece size and our role; the
// second chooses what the peer sends:
//   even: the rest of the input as it is;
//   odd:  the peer's real line (made by running the peer's side of the handshake), then the
//         rest of the input, which the established channel then reads as records. The real
//         line must always be accepted.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "base/base64.h"
#include "identity/identity.h"
#include "protocol/msg_stream.h"
#include "scripted_stream.h"
#include "secure/handshake.h"

namespace {

using namespace kalondra;
using fuzz::ScriptedStream;

constexpr std::string_view kTicket = "billete-de-prueba";

std::shared_ptr<const identity::DeviceIdentity> fixed_identity(std::uint8_t fill) {
  std::array<std::uint8_t, 32> seed{};
  seed.fill(fill);
  return std::make_shared<const identity::DeviceIdentity>(
      identity::DeviceIdentity::from_seed(seed));
}

secure::EphemeralSource fixed_ephemeral(std::uint8_t fill) {
  return [fill](std::span<std::uint8_t, 32> out) { std::ranges::fill(out, fill); };
}

secure::Role other(secure::Role role) {
  return role == secure::Role::Caller ? secure::Role::Callee : secure::Role::Caller;
}

// The line the peer sends first: its side of the handshake, stopped when it waits for ours.
Task<std::string> peer_line(secure::Role peer_role,
                            std::shared_ptr<const identity::DeviceIdentity> own,
                            std::shared_ptr<const identity::DeviceIdentity> peer) {
  auto sink = std::make_shared<ScriptedStream>(std::string_view{}, 1);
  auto result = co_await secure::establish_secure_channel(
      protocol::MsgStream(sink), peer, base64::encode(own->public_key()), std::string(kTicket),
      peer_role, fixed_ephemeral(0x17));
  if (result) std::abort();  // it cannot finish without our line
  co_return std::string(sink->written().begin(), sink->written().end());
}

// A named coroutine: g++ 12 cannot emit a coroutine lambda inside an extern "C" function.
Task<void> run(std::string_view input, std::size_t piece, secure::Role role, bool real_line) {
  static const auto own = fixed_identity(0x01);
  static const auto peer = fixed_identity(0x02);
  std::string wire;
  if (real_line) wire = co_await peer_line(other(role), own, peer);
  wire.append(input);

  auto transport = std::make_shared<ScriptedStream>(wire, piece);
  auto channel = co_await secure::establish_secure_channel(
      protocol::MsgStream(transport), own, base64::encode(peer->public_key()), std::string(kTicket),
      role, fixed_ephemeral(0x29));
  if (!channel) {
    if (real_line) std::abort();  // the peer's real line must be accepted whatever follows it
    co_return;
  }
  while (co_await channel->receive_record()) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t piece = 1 + data[0] / 2 % 64 * 97;
  const auto role = data[0] % 2 == 0 ? secure::Role::Caller : secure::Role::Callee;
  const bool real_line = data[1] % 2 == 1;
  const std::string_view input(reinterpret_cast<const char*>(data) + 2, size - 2);
  boost::asio::io_context io;
  boost::asio::co_spawn(io, run(input, piece, role, real_line), boost::asio::detached);
  io.run();
  return 0;
}
