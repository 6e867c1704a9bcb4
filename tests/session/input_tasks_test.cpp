// The input sender and reader over a real pair of secure channel halves.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "secure/harness.h"
#include "session/input_channel.h"
#include "session/input_record.h"
#include "session/input_tasks.h"
#include "support/session_fakes.h"

namespace kalondra::session {
namespace {

namespace asio = boost::asio;
using Bytes = std::vector<std::uint8_t>;
using namespace kalondra::testing;

std::vector<input::InputEvent> drain(input::EventQueue& queue) {
  std::vector<input::InputEvent> events;
  while (auto e = queue.pop()) events.push_back(*e);
  return events;
}

TEST(InputReaderTest, PassesInputRecordsOnAndSkipsOrReportsTheRest) {
  asio::io_context io;
  auto pair = channel_pair(io);
  auto [viewer_reader, viewer_writer] = secure::split(std::move(pair.a));
  auto [host_reader, host_writer] = secure::split(std::move(pair.b));
  auto queue = std::make_shared<input::EventQueue>();
  ConsoleRecorder console;

  const std::vector<Bytes> sent = {
      {3, 1, 0x00, 0x10, 0x00, 0x20, 0xFF},  // Move to (16, 32); the extra byte is ignored
      {1, 0, 8, 0, 8, 0xFF, 0xD8},           // a frame record: not expected, skipped
      {2, '{', '}'},                         // a control record: skipped
      {},                                    // empty: skipped
      {3, 2, 3, 1},                          // unknown button: reported, skipped
      {3},                                   // empty event: reported, skipped
      {3, 9, 0, 0},                          // unknown tag: reported, skipped
      {3, 5, 0x1D, 1},                       // F12 down, still applied after the bad ones
  };
  asio::co_spawn(io, input_reader(std::move(host_reader), queue, console.console().err),
                 asio::detached);
  run_task(io, [&]() -> Task<void> {
    for (const auto& record : sent) EXPECT_TRUE(co_await secure::send_record(viewer_writer, record));
    EXPECT_TRUE(co_await viewer_writer.close());  // the reader ends at the end of the stream
  });

  ASSERT_TRUE(queue->closed());
  const std::vector<input::InputEvent> expected = {input::Move{16, 32}, input::Key{29, true}};
  EXPECT_EQ(drain(*queue), expected);
  EXPECT_EQ(console.err(),
            "entrada ilegible: botón desconocido: 3\n"
            "entrada ilegible: evento vacío\n"
            "entrada ilegible: tipo de evento no reconocido: 9\n");
}

TEST(InputReaderTest, EndsWhenTheInjectorIsGone) {
  asio::io_context io;
  auto pair = channel_pair(io);
  auto [viewer_reader, viewer_writer] = secure::split(std::move(pair.a));
  auto [host_reader, host_writer] = secure::split(std::move(pair.b));
  auto queue = std::make_shared<input::EventQueue>();
  queue->close();
  ConsoleRecorder console;
  bool ended = false;
  asio::co_spawn(io,
                 [&, reader = std::move(host_reader)]() mutable -> Task<void> {
                   co_await input_reader(std::move(reader), queue, console.console().err);
                   ended = true;
                 },
                 asio::detached);
  // The stream stays open: only the refused event can end the reader.
  run_task(io, [&]() -> Task<void> {
    EXPECT_TRUE(co_await secure::send_record(viewer_writer, encode_input_record(input::Move{1, 1})));
  });
  EXPECT_TRUE(ended);
  EXPECT_EQ(console.err(), "");
}

TEST(InputSenderTest, SendsEveryQueuedEventInOrderUntilTheChannelCloses) {
  asio::io_context io;
  auto pair = channel_pair(io);
  auto [viewer_reader, viewer_writer] = secure::split(std::move(pair.a));
  auto [host_reader, host_writer] = secure::split(std::move(pair.b));
  auto channel = make_input_channel(io.get_executor());
  const std::vector<input::InputEvent> events = {
      input::Char{U'\U0001F600', true}, input::Wheel{0, -2}, input::Button{2, true}};
  for (const auto& e : events) ASSERT_TRUE(channel.sender.send(e));
  asio::co_spawn(io, input_sender(std::move(viewer_writer), std::move(channel.receiver)),
                 asio::detached);
  channel.sender.close();

  auto received = run_task(io, [&]() -> Task<std::vector<Bytes>> {
    std::vector<Bytes> records;
    for (;;) {
      auto plain = co_await secure::receive_record(host_reader);
      if (!plain) break;  // the sender's end of the stream
      records.push_back(*plain);
    }
    co_return records;
  });
  ASSERT_EQ(received.size(), events.size());
  for (std::size_t i = 0; i < events.size(); ++i)
    EXPECT_EQ(received[i], encode_input_record(events[i]));
}

TEST(InputChannelTest, RefusesEventsOnceTheReceiverIsGone) {
  asio::io_context io;
  auto channel = make_input_channel(io.get_executor());
  EXPECT_TRUE(channel.sender.send(input::Move{}));
  channel.receiver.close();
  EXPECT_FALSE(channel.sender.send(input::Move{}));
}

}  // namespace
}  // namespace kalondra::session
