#pragma once
// Two ByteStreams joined back to back in memory, for framing, handshake and session tests.
// Each direction holds at most `capacity` bytes in flight, so writers feel back-pressure the way
// they do on a QUIC stream. A read or write whose wait is cancelled fails (kind Cancelled) and
// leaves the stream as it was. Safe on a multi-threaded io_context.

#include <boost/asio/any_io_executor.hpp>

#include <utility>

#include "base/byte_stream.h"

namespace kalondra::testing {

std::pair<ByteStreamPtr, ByteStreamPtr> memory_pipe(boost::asio::any_io_executor executor,
                                                    std::size_t capacity = 64 * 1024);

}  // namespace kalondra::testing
