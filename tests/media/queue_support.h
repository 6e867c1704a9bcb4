#pragma once
// Runs one receive of a record queue on a private runtime, from the test's own thread.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "media/record_queue.h"

namespace kalondra::media::testing {

inline std::optional<std::vector<std::uint8_t>> receive_now(boost::asio::io_context& context,
                                                            RecordReceiver& receiver) {
  auto result = boost::asio::co_spawn(context, receiver.receive(), boost::asio::use_future);
  context.restart();
  context.run();
  return result.get();
}

}  // namespace kalondra::media::testing
