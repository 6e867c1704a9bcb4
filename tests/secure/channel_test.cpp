// Records over an in-memory pipe: round trips, the length and size limits, tampering, early
// ends, counters, and the two halves after the split.

#include "secure/channel.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>
#include <limits>

#include "base/fill.h"
#include "secure/harness.h"

namespace kalondra::secure {
namespace {

namespace asio = boost::asio;
using kalondra::testing::bytes_of;
using kalondra::testing::channel_pair;
using kalondra::testing::key_filled;

using Bytes = std::vector<std::uint8_t>;

// Records that channel_pair's b accepts, sealed here by hand so they can be tampered with.
Bytes sealed_for_b(std::uint64_t counter, const Bytes& plain) {
  // The key and the counter have to match what b's reader expects next: b opens its first record
  // with counter 0 and counts up from there.
  auto r = seal_record(key_filled(1), counter, plain);
  EXPECT_TRUE(r);
  return *r;
}

Bytes big_endian(std::uint32_t n) {
  // The most significant byte goes first: 8388609 is 0x00800001 and becomes 00 80 00 01.
  return {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
          static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
}

// Writes `raw` under a, optionally ends the stream, and lets b receive `count` records.
std::vector<Result<Bytes>> feed_b(const Bytes& raw, bool finish, int count) {
  asio::io_context io;
  auto pair = channel_pair(io);
  asio::co_spawn(
      io,
      [&]() -> Task<void> {
        EXPECT_TRUE(co_await pair.raw_a->write_all(raw));
        // When the stream stays open, a receive that waited for more bytes would keep io.run()
        // from returning, so a wrong wait shows up as a hang and not as an error.
        if (finish) {
          EXPECT_TRUE(co_await pair.raw_a->finish());
        }
      },
      asio::detached);
  auto got = asio::co_spawn(
      io,
      [&]() -> Task<std::vector<Result<Bytes>>> {
        std::vector<Result<Bytes>> out;
        for (int i = 0; i < count; ++i) {
          out.push_back(co_await receive_record(pair.b));
          // Stops at the first refusal, so an error can only be the last element, and n accepted
          // records followed by a refusal give n + 1 results.
          if (!out.back()) break;
        }
        co_return out;
      },
      asio::use_future);
  io.run();
  return got.get();
}

TEST(RecordChannelTest, RoundTripsInBothDirections) {
  asio::io_context io;
  auto pair = channel_pair(io);
  const std::vector<Bytes> plains = {
      {}, bytes_of("\x02{\"type\":\"auth_ok\"}"), Bytes(1 << 20, 0xC3), Bytes(1, 0)};
  auto a_side = asio::co_spawn(
      io,
      [&]() -> Task<std::vector<Bytes>> {
        // a sends everything before it reads, while b echoes each record at once. This works
        // because the record after the 1 MiB one is short; with another large one both sides could
        // end up writing while neither reads.
        for (const auto& p : plains) EXPECT_TRUE(co_await send_record(pair.a, p));
        std::vector<Bytes> back;
        for (std::size_t i = 0; i < plains.size(); ++i) {
          auto r = co_await receive_record(pair.a);
          EXPECT_TRUE(r);
          if (r) back.push_back(std::move(*r));
        }
        co_return back;
      },
      asio::use_future);
  auto b_side = asio::co_spawn(
      io,
      [&]() -> Task<void> {
        for (std::size_t i = 0; i < plains.size(); ++i) {
          auto r = co_await receive_record(pair.b);
          EXPECT_TRUE(r);
          if (!r) co_return;
          EXPECT_EQ(*r, plains[i]);
          EXPECT_TRUE(co_await send_record(pair.b, *r));
        }
      },
      asio::use_future);
  io.run();
  b_side.get();
  EXPECT_EQ(a_side.get(), plains);
  // Counters move by one per record whatever its size, so the empty record counts too and both end
  // at 4.
  EXPECT_EQ(pair.a.writer().counter(), plains.size());
  EXPECT_EQ(pair.b.reader().counter(), plains.size());
}

TEST(RecordChannelTest, LengthFieldLimitsOnReceive) {
  struct Row {
    std::string name;
    Bytes raw;
    std::string error;  // empty: accepted
    std::size_t plain_size = 0;
  };
  // The length field counts the 16-byte tag as well as the plaintext. A plaintext of
  // kMaxPlaintext, 8388592 bytes, gives the highest accepted value, 8388608, and an empty one
  // gives the lowest, 16.
  Bytes max_record = sealed_for_b(0, Bytes(kMaxPlaintext, 0x11));
  std::vector<Row> rows;
  rows.push_back({"N=15", big_endian(15), "longitud de registro fuera de rango: 15"});
  rows.push_back({"N=0", big_endian(0), "longitud de registro fuera de rango: 0"});
  rows.push_back(
      {"N=8388609", big_endian(8388609), "longitud de registro fuera de rango: 8388609"});
  rows.push_back(
      {"N=4294967295", big_endian(0xFFFFFFFF), "longitud de registro fuera de rango: 4294967295"});
  rows.push_back({"N=16 empty", sealed_for_b(0, {}), "", 0});
  rows.push_back({"N=8388608", max_record, "", kMaxPlaintext});
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Out-of-range lengths are refused without waiting for a body that never comes: the
    // stream is not finished here.
    auto got = feed_b(row.raw, false, 1);
    ASSERT_EQ(got.size(), 1u);
    if (row.error.empty()) {
      ASSERT_TRUE(got[0]);
      EXPECT_EQ(got[0]->size(), row.plain_size);
    } else {
      ASSERT_FALSE(got[0]);
      EXPECT_EQ(got[0].error().one_line(), row.error);
    }
  }
}

TEST(RecordChannelTest, TamperedReorderedOrReplayedRecordsAreRefused) {
  // With the 7 bytes of "primero" a record is 27 bytes: length at 0 to 3, ciphertext at 4 to 10,
  // tag at 11 to 26. The offsets in the rows below follow from that.
  const Bytes r0 = sealed_for_b(0, bytes_of("primero"));
  const Bytes r1 = sealed_for_b(1, bytes_of("segundo"));
  auto flipped = [](Bytes b, std::size_t at) {
    b[at] ^= 0x01;
    return b;
  };
  auto cat = [](Bytes x, const Bytes& y) {
    x.insert(x.end(), y.begin(), y.end());
    return x;
  };
  struct Row {
    std::string name;
    Bytes raw;
    std::size_t good;  // records accepted before the refusal
  };
  // A record does not carry its counter; b opens each one with its own count. That is why
  // unaltered records fail when out of place: r1 arriving first is tried with counter 0, and a
  // replayed r0 with counter 1.
  const std::vector<Row> rows = {
      {"first ciphertext byte", flipped(r0, 4), 0},
      {"last ciphertext byte", flipped(r0, 4 + 6), 0},
      {"first tag byte", flipped(r0, r0.size() - 16), 0},
      {"last tag byte", flipped(r0, r0.size() - 1), 0},
      {"swapped", cat(r1, r0), 0},
      {"replayed", cat(r0, r0), 1},
      {"dropped", r1, 0},
      {"second tampered", cat(r0, flipped(r1, 5)), 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto got = feed_b(row.raw, true, 2);
    ASSERT_EQ(got.size(), row.good + 1);
    for (std::size_t i = 0; i < row.good; ++i) EXPECT_TRUE(got[i]);
    ASSERT_FALSE(got.back());
    EXPECT_EQ(got.back().error().one_line(), "registro corrupto o manipulado");
  }
}

TEST(RecordChannelTest, StreamEndingInsideARecordIsEarlyEof) {
  const Bytes r0 = sealed_for_b(0, bytes_of("un registro entero"));
  struct Row {
    std::string name;
    std::size_t cut;
  };
  // The record is 4 + 18 + 16 = 38 bytes, so the last cut keeps 37. Ending before any byte gives
  // the same error as ending inside a record: the receiver has no separate result for an orderly
  // end.
  for (const Row& row :
       {Row{"before any byte", 0}, Row{"inside the length", 2}, Row{"after the length", 4},
        Row{"inside the body", 10}, Row{"inside the tag", r0.size() - 1}}) {
    SCOPED_TRACE(row.name);
    auto got =
        feed_b(Bytes(r0.begin(), r0.begin() + static_cast<std::ptrdiff_t>(row.cut)), true, 1);
    ASSERT_FALSE(got[0]);
    EXPECT_EQ(got[0].error().one_line(), "early eof");
    EXPECT_EQ(got[0].error().kind(), ErrorKind::EndOfStream);
  }
}

TEST(RecordChannelTest, OversizedPlaintextWritesNothing) {
  asio::io_context io;
  auto pair = channel_pair(io);
  auto sender = asio::co_spawn(
      io,
      [&]() -> Task<void> {
        auto too_big = co_await send_record(pair.a, Bytes(kMaxPlaintext + 1, 1));
        EXPECT_FALSE(too_big);
        if (!too_big) {
          EXPECT_EQ(too_big.error().one_line(), "registro de 8388609 bytes, por encima del máximo");
        }
        // The refusal must leave the counter alone. b opens its first record with counter 0, so a
        // skipped number would make the next record fail to open.
        EXPECT_EQ(pair.a.writer().counter(), 0u);
        EXPECT_TRUE(co_await send_record(pair.a, Bytes(kMaxPlaintext, 2)));
        EXPECT_TRUE(co_await send_record(pair.a, bytes_of("fin")));
      },
      asio::use_future);
  auto receiver = asio::co_spawn(
      io,
      [&]() -> Task<void> {
        // Had the refused record left any byte behind, these would not open with counters 0 and 1.
        auto first = co_await receive_record(pair.b);
        EXPECT_TRUE(first);
        if (first) {
          EXPECT_EQ(first->size(), kMaxPlaintext);
        }
        auto second = co_await receive_record(pair.b);
        EXPECT_TRUE(second);
        if (second) {
          EXPECT_EQ(*second, bytes_of("fin"));
        }
      },
      asio::use_future);
  io.run();
  sender.get();
  receiver.get();
}

TEST(RecordChannelTest, ExhaustedCountersFailAfterTheLastRecord) {
  constexpr auto kLast = std::numeric_limits<std::uint64_t>::max();
  asio::io_context io;
  auto [x, y] = kalondra::testing::memory_pipe(io.get_executor());
  // Both ends start at 2^64 - 1, so one record can still pass. After it the counter has no next
  // value, and wrapping to 0 would lead back to key and counter pairs already used, so both calls
  // report an error although the record went through.
  SecureWriter writer(x, key_filled(5), io.get_executor(), kLast);
  SecureReader reader(protocol::BufferedReader(y), key_filled(5), kLast);
  const Bytes last = bytes_of("último");
  auto sent = asio::co_spawn(io, writer.send_record(last), asio::use_future);
  auto got = asio::co_spawn(io, reader.receive_record(), asio::use_future);
  io.run();
  auto s = sent.get();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().one_line(), "contador de envío agotado");
  auto g = got.get();
  ASSERT_FALSE(g);  // the record did arrive and open under the last counter
  EXPECT_EQ(g.error().one_line(), "contador de recepción agotado");
}

TEST(RecordChannelTest, HalvesWorkAtOnceAndCountersCarryOver) {
  asio::io_context io;
  // A record of 3020 bytes fits at most twice in 8 KiB, so 40 of them pass only if writers and
  // readers run side by side.
  auto pair = channel_pair(io, 8 * 1024);
  constexpr int kRecords = 40;
  // One record each way before the split, on the whole channels.
  auto before = asio::co_spawn(
      io,
      [&]() -> Task<void> {
        EXPECT_TRUE(co_await send_record(pair.a, bytes_of("a0")));
        EXPECT_TRUE(co_await send_record(pair.b, bytes_of("b0")));
        EXPECT_TRUE(co_await receive_record(pair.a));
        EXPECT_TRUE(co_await receive_record(pair.b));
      },
      asio::use_future);
  io.run();
  before.get();

  // The halves go on from counter 1. A writer that began again at 0 would no longer match the
  // reader at the far end, which has already opened one record.
  auto [a_reader, a_writer] = split(std::move(pair.a));
  auto [b_reader, b_writer] = split(std::move(pair.b));
  EXPECT_EQ(a_writer.counter(), 1u);
  EXPECT_EQ(a_reader.counter(), 1u);
  // Every other record is sealed in place, between room for the length and the tag.
  auto pump = [](SecureWriter& w, std::string tag) -> Task<void> {
    for (int i = 1; i <= kRecords; ++i) {
      const auto mark = static_cast<std::uint8_t>(i);
      if (i % 2 == 0) {
        EXPECT_TRUE(co_await send_record(w, Bytes(3000, mark)));
        continue;
      }
      // The payload starts after the 4 bytes of the length and stops 16 before the end, 4 + 3000 +
      // 16 = 3020 in all. Both margins are left at zero for the call to fill.
      Bytes room(kLengthSize + 3000 + kTagSize, 0);
      std::fill_n(room.begin() + kLengthSize, 3000, mark);
      EXPECT_TRUE(co_await send_record_in_place(w, room));
    }
    EXPECT_TRUE(co_await w.close());
    (void)tag;
  };
  auto drain = [](SecureReader& r) -> Task<int> {
    int n = 0;
    for (;;) {
      auto got = co_await receive_record(r);
      if (!got) {
        // The far writer's close() shows up as this error, so it is the expected way out of the
        // loop; a different error fails the test.
        EXPECT_EQ(got.error().one_line(), "early eof");
        co_return n;
      }
      // n is raised first, so it equals the mark the sender put in: record 1 is filled with 1,
      // record 40 with 40. This checks the order as well as the content.
      ++n;
      EXPECT_EQ(*got, Bytes(3000, static_cast<std::uint8_t>(n)));
    }
  };
  asio::co_spawn(io, pump(a_writer, "a"), asio::detached);
  asio::co_spawn(io, pump(b_writer, "b"), asio::detached);
  auto a_got = asio::co_spawn(io, drain(a_reader), asio::use_future);
  auto b_got = asio::co_spawn(io, drain(b_reader), asio::use_future);
  // The first io.run() left the io_context stopped. Without restart() the second would return at
  // once and get() would block.
  io.restart();
  io.run();
  EXPECT_EQ(a_got.get(), kRecords);
  EXPECT_EQ(b_got.get(), kRecords);
}

TEST(RecordChannelTest, DroppingTheWriterFinishesTheStream) {
  for (bool whole : {false, true}) {
    SCOPED_TRACE(whole ? "unsplit channel" : "writer half");
    asio::io_context io;
    auto pair = channel_pair(io);
    // The reader half is kept alive beyond the block, so the end that b sees comes from the
    // writer's destruction alone.
    std::optional<SecureReader> keep;
    {
      if (whole) {
        SecureChannel gone = std::move(pair.a);
      } else {
        auto [r, w] = split(std::move(pair.a));
        keep.emplace(std::move(r));
      }  // the writer goes here, without close()
    }
    auto got = asio::co_spawn(io, receive_record(pair.b), asio::use_future);
    io.run();
    auto r = got.get();
    ASSERT_FALSE(r);
    // A finished stream, not a reset one.
    EXPECT_EQ(r.error().kind(), ErrorKind::EndOfStream);
  }
}

}  // namespace
}  // namespace kalondra::secure
