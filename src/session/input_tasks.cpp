/*
 * Carries input events between a queue and the encrypted channel. One loop encodes and sends until
 * its source ends or a send fails; the other receives, decodes and pushes, passing over what it
 * cannot use.
 */
#include "session/input_tasks.h"

#include "base/fill.h"
#include "session/input_record.h"

namespace kalondra::session {

Task<void> input_sender(secure::SecureWriter writer, InputReceiver events) {
  while (auto event = co_await events.receive()) {
    const auto record = encode_input_record(*event);
    if (!co_await secure::send_record(writer, record)) co_return;
  }
}

Task<void> input_reader(secure::SecureReader reader, std::shared_ptr<input::EventQueue> queue,
                        LineSink err) {
  for (;;) {
    auto plain = co_await secure::receive_record(reader);
    if (!plain) break;
    if (plain->empty() || (*plain)[0] != kInputRecordKind) continue;
    auto event = decode_input_record(*plain);
    if (!event) {
      err(fill("entrada ilegible: {}\n", event.error().one_line()));
      continue;
    }
    if (!queue->push(*event)) break;
  }
  // Both breaks lead here, so the queue is closed whichever side stopped first.
  queue->close();
}

}  // namespace kalondra::session
