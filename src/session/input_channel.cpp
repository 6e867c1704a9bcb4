/*
 * Makes the generic unbounded channel for InputEvent values, bound to the given executor.
 */
#include "session/input_channel.h"

namespace kalondra::session {

InputChannel make_input_channel(const boost::asio::any_io_executor& executor) {
  return make_unbounded_channel<input::InputEvent>(executor);
}

}  // namespace kalondra::session
