// The input sender and reader over a real pair of secure channel halves.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "secure/harness.h"
#include "support/held_back_stream.h"
#include "support/memory_pipe.h"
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
    for (const auto& record : sent)
      EXPECT_TRUE(co_await secure::send_record(viewer_writer, record));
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
  asio::co_spawn(
      io,
      [&, reader = std::move(host_reader)]() mutable -> Task<void> {
        co_await input_reader(std::move(reader), queue, console.console().err);
        ended = true;
      },
      asio::detached);
  // The stream stays open: only the refused event can end the reader.
  run_task(io, [&]() -> Task<void> {
    EXPECT_TRUE(
        co_await secure::send_record(viewer_writer, encode_input_record(input::Move{1, 1})));
  });
  EXPECT_TRUE(ended);
  EXPECT_EQ(console.err(), "");
}

std::vector<input::InputEvent> decoded(const std::vector<Bytes>& records) {
  std::vector<input::InputEvent> events;
  for (const auto& record : records) {
    auto event = decode_input_record(record);
    EXPECT_TRUE(event) << event.error().one_line();
    if (event) events.push_back(*event);
  }
  return events;
}

// Every record until the end of the stream.
Task<std::vector<Bytes>> read_to_end(secure::SecureReader& reader) {
  std::vector<Bytes> records;
  for (;;) {
    auto plain = co_await secure::receive_record(reader);
    if (!plain) break;
    records.push_back(*plain);
  }
  co_return records;
}

// Whichever way the window's input ends (the window's sender gone, or the session closing the
// channel while the window still holds it), what was queued goes in order, then a release for
// what is still down.
TEST(InputSenderTest, SendsWhatIsQueuedThenReleasesWhatIsStillDown) {
  using input::Button;
  using input::Char;
  using input::Key;
  const std::vector<input::InputEvent> queued = {
      Key{input::kAlt, true}, Char{U'\U0001F600', true}, input::Wheel{0, -2}, Button{2, true},
      Char{U'x', true},       Char{U'x', false},         Button{0, true},     Button{0, false}};
  const std::vector<input::InputEvent> releases = {Char{U'\U0001F600', false},
                                                   Key{input::kAlt, false}, Button{2, false}};
  for (const bool stopped : {false, true}) {
    SCOPED_TRACE(stopped ? "closed by the session" : "closed by the window");
    asio::io_context io;
    auto pair = channel_pair(io);
    auto [viewer_reader, viewer_writer] = secure::split(std::move(pair.a));
    auto [host_reader, host_writer] = secure::split(std::move(pair.b));
    auto channel = make_input_channel(io.get_executor());
    for (const auto& e : queued) ASSERT_TRUE(channel.sender.send(e));
    auto closer = channel.receiver.closer();
    asio::co_spawn(io, input_sender(std::move(viewer_writer), std::move(channel.receiver)),
                   asio::detached);
    if (stopped) {
      closer.close();
    } else {
      channel.sender.close();
    }
    const auto received = run_task(io, [&]() { return read_to_end(host_reader); });
    std::vector<input::InputEvent> expected = queued;
    expected.insert(expected.end(), releases.begin(), releases.end());
    EXPECT_EQ(decoded(received), expected);
    EXPECT_FALSE(channel.sender.send(input::Move{}));  // the sender is gone
  }
}

// The session may reset the stream as soon as the sender has ended: it ends only once the
// stream has carried the releases.
TEST(InputSenderTest, EndsOnlyOnceTheReleasesAreAcknowledged) {
  asio::io_context io;
  auto [viewer_end, host_end] = memory_pipe(io.get_executor());
  auto held_back = std::make_shared<HeldBackStream>(viewer_end);
  secure::SecureWriter writer(held_back, key_filled(1), io.get_executor());
  secure::SecureReader reader(protocol::BufferedReader(host_end), key_filled(1));
  auto channel = make_input_channel(io.get_executor());
  ASSERT_TRUE(channel.sender.send(input::Key{input::kShift, true}));
  auto closer = channel.receiver.closer();
  bool ended = false;
  asio::co_spawn(
      io,
      [&, writer = std::move(writer),
       events = std::move(channel.receiver)]() mutable -> Task<void> {
        co_await input_sender(std::move(writer), std::move(events));
        ended = true;
      },
      asio::detached);
  closer.close();
  auto records = run_task(io, [&]() -> Task<std::vector<Bytes>> {
    std::vector<Bytes> got;
    for (int i = 0; i < 2; ++i) {
      auto plain = co_await secure::receive_record(reader);
      if (plain) got.push_back(*plain);
    }
    // Read, but not acknowledged yet: the sender still waits.
    asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(50));
    co_await pause.async_wait(asio::use_awaitable);
    EXPECT_FALSE(ended);
    held_back->acknowledge_all();
    co_return got;
  });
  EXPECT_TRUE(ended);
  EXPECT_EQ(decoded(records), (std::vector<input::InputEvent>{input::Key{input::kShift, true},
                                                              input::Key{input::kShift, false}}));
}

TEST(InputForwarderTest, ForwardsThenReleasesOnTheRecordsChannel) {
  asio::io_context io;
  auto channel = make_input_channel(io.get_executor());
  auto records = make_unbounded_channel<Bytes>(io.get_executor());
  auto to_host = std::make_shared<ChannelSender<Bytes>>(std::move(records.sender));
  ASSERT_TRUE(channel.sender.send(input::Button{1, true}));
  ASSERT_TRUE(channel.sender.send(input::Move{3, 4}));
  auto closer = channel.receiver.closer();
  asio::co_spawn(io, input_forwarder(std::move(channel.receiver), std::move(to_host)),
                 asio::detached);
  closer.close();
  auto forwarded = run_task(io, [&]() -> Task<std::vector<Bytes>> {
    std::vector<Bytes> got;
    while (auto record = co_await records.receiver.receive()) got.push_back(*record);
    co_return got;  // ends once the forwarder has let go of the records channel
  });
  EXPECT_EQ(decoded(forwarded),
            (std::vector<input::InputEvent>{input::Button{1, true}, input::Move{3, 4},
                                            input::Button{1, false}}));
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
