#pragma once
// The viewer's input channel: the window puts InputEvent values in from its own thread without
// ever waiting; input_sender awaits them on the runtime. Unbounded.

#include <boost/asio/any_io_executor.hpp>

#include "base/unbounded_channel.h"
#include "input/input_event.h"

namespace kalondra::session {

using InputSender = ChannelSender<input::InputEvent>;
using InputReceiver = ChannelReceiver<input::InputEvent>;
using InputChannel = UnboundedChannel<input::InputEvent>;

// The receiver's wake-ups run on `executor`.
InputChannel make_input_channel(const boost::asio::any_io_executor& executor);

}  // namespace kalondra::session
