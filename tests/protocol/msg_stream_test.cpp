#include "protocol/msg_stream.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <vector>

#include "support/memory_pipe.h"

namespace kalondra::protocol {
namespace {

namespace asio = boost::asio;
using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::Matcher;
using ::testing::StartsWith;

constexpr std::size_t kPipeCapacity = 1 << 20;

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::string kind_name(ErrorKind k) {
  switch (k) {
    case ErrorKind::EndOfStream:
      return "EndOfStream";
    case ErrorKind::Reset:
      return "Reset";
    case ErrorKind::InvalidData:
      return "InvalidData";
    case ErrorKind::Cancelled:
      return "Cancelled";
    default:
      return "Other";
  }
}

// "msg {json}" or "<kind>: <error in one line>", so a table row states the whole outcome.
std::string outcome(const Result<Msg>& r) {
  if (r) return "msg " + to_json(*r);
  return kind_name(r.error().kind()) + ": " + r.error().one_line();
}

template <class T>
T run(asio::io_context& io, Task<T> task) {
  auto f = asio::co_spawn(io, std::move(task), asio::use_future);
  io.run();
  return f.get();
}

// One line of exactly `total` bytes, `ending` included, that reads as a message of type "big".
std::string line_of(std::size_t total, std::string_view ending = "\n") {
  const std::string head = R"({"type":"big","pad":")";
  const std::string tail = std::string("\"}") + std::string(ending);
  return head + std::string(total - head.size() - tail.size(), 'x') + tail;
}

struct LineCase {
  const char* name;
  std::string wire;  // written in one go, then the sending half is finished
  std::vector<Matcher<const std::string&>> reads;
};

const std::string kClosed = "EndOfStream: el servidor cerró la conexión";

TEST(MsgStreamTest, ReadsLinesAsTheFramingRequires) {
  // 16 384 'x' then "ñ": the 16 385th byte is the first half of a two-byte character.
  const std::string cut_in_character = std::string(16384, 'x') + "ñ\n";
  const std::vector<LineCase> cases = {
      {"two messages in one write",
       "{\"type\":\"a\"}\n{\"type\":\"b\",\"id\":\"2\"}\n",
       {"msg {\"type\":\"a\"}", "msg {\"type\":\"b\",\"id\":\"2\"}", kClosed}},
      {"CR LF", "{\"type\":\"ping\"}\r\n", {"msg {\"type\":\"ping\"}", kClosed}},
      {"empty line",
       "\n",
       {"InvalidData: JSON no válido: : el texto acaba antes de completar un valor JSON (byte 2)"}},
      {"trailing characters",
       "{\"type\":\"ping\"} x\n",
       {StartsWith("InvalidData: JSON no válido: {\"type\":\"ping\"} x: texto sobrante tras el "
                   "valor JSON (byte ")}},
      {"last line without line feed",
       "{\"type\":\"a\"}\n{\"type\":\"pong\"}",
       {"msg {\"type\":\"a\"}", "msg {\"type\":\"pong\"}", kClosed}},
      {"unfinished JSON then end of stream",
       "{\"type\":\"po",
       {StartsWith("InvalidData: JSON no válido: {\"type\":\"po: ")}},
      {"end of stream at once", "", {kClosed, kClosed}},
      {"invalid UTF-8",
       "{\"type\":\"\xFF\"}\n",
       {"InvalidData: leyendo del flujo: el flujo no contiene UTF-8 válido"}},
      {"character cut by the end of stream",
       "{\"type\":\"\xC3",
       {"InvalidData: leyendo del flujo: el flujo no contiene UTF-8 válido"}},
      {"unicode white space trimmed in the error",
       "\xC2\xA0 {oops} \t\r\n",
       {StartsWith("InvalidData: JSON no válido: {oops}: ")}},
      {"16 384 bytes",
       line_of(16384) + "{\"type\":\"a\"}\n",
       {StartsWith("msg {\"type\":\"big\"}"), "msg {\"type\":\"a\"}"}},
      {"16 384 bytes with CR LF", line_of(16384, "\r\n"), {"msg {\"type\":\"big\"}"}},
      {"16 385 bytes", line_of(16385), {"InvalidData: mensaje demasiado largo (16385 bytes)"}},
      {"100 000 bytes without line feed, reading stops past the limit",
       std::string(100000, '{'),
       {"InvalidData: mensaje demasiado largo (16385 bytes)"}},
      {"limit reached inside a character",
       cut_in_character,
       {"InvalidData: mensaje demasiado largo (16385 bytes)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    auto [a, b] = testing::memory_pipe(io.get_executor(), kPipeCapacity);
    asio::co_spawn(
        io,
        [a = a, wire = c.wire]() -> Task<void> {
          EXPECT_TRUE(co_await a->write_all(bytes_of(wire)));
          EXPECT_TRUE(co_await a->finish());
        },
        asio::detached);
    auto got = run(io, [&, b = b]() -> Task<std::vector<std::string>> {
      MsgStream stream(b);
      std::vector<std::string> out;
      for (std::size_t i = 0; i < c.reads.size(); ++i)
        out.push_back(outcome(co_await stream.read_msg()));
      co_return out;
    }());
    ASSERT_EQ(got.size(), c.reads.size());
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_THAT(got[i], c.reads[i]) << "read " << i;
  }
}

// Counts how often the transport is asked for bytes.
class CountingStream final : public ByteStream {
 public:
  explicit CountingStream(ByteStreamPtr inner) : inner_(std::move(inner)) {}
  Task<Result<std::size_t>> read_some(std::span<std::uint8_t> buffer) override {
    ++reads;
    co_return co_await inner_->read_some(buffer);
  }
  Task<Result<>> write_all(std::span<const std::uint8_t> data) override {
    co_return co_await inner_->write_all(data);
  }
  Task<Result<>> finish() override { co_return co_await inner_->finish(); }
  void reset(std::uint64_t code) override { inner_->reset(code); }
  int reads = 0;

 private:
  ByteStreamPtr inner_;
};

TEST(MsgStreamTest, SecondMessageOfOnePacketComesFromTheBuffer) {
  asio::io_context io;
  auto [a, b] = testing::memory_pipe(io.get_executor(), kPipeCapacity);
  auto counting = std::make_shared<CountingStream>(b);
  auto reads = run(io, [&, a = a]() -> Task<std::vector<int>> {
    EXPECT_TRUE(co_await a->write_all(bytes_of("{\"type\":\"a\"}\n{\"type\":\"b\"}\n")));
    MsgStream stream(counting);
    std::vector<int> after;
    for (const char* type : {"a", "b"}) {
      auto m = co_await stream.read_msg();
      EXPECT_TRUE(m && m->type == type);
      after.push_back(counting->reads);
    }
    co_return after;
  }());
  EXPECT_EQ(reads, (std::vector<int>{1, 1}));
}

TEST(MsgStreamTest, WritesOneCompactLineAndReadsItBack) {
  asio::io_context io;
  auto [a, b] = testing::memory_pipe(io.get_executor(), kPipeCapacity);
  Msg sent;
  sent.type = "incoming";
  sent.from_id = "123";
  sent.from_pubkey = "clave";
  sent.ticket = "t\n1";
  sent.online = true;
  auto wire = run(io, [&, a = a, b = b]() -> Task<std::string> {
    MsgStream writer(a);
    EXPECT_TRUE(co_await writer.write_msg(sent));
    Msg ping;
    ping.type = "ping";
    EXPECT_TRUE(co_await writer.write_msg(ping));
    EXPECT_TRUE(co_await a->finish());
    std::string all;
    std::uint8_t buf[256];
    for (;;) {
      auto n = co_await b->read_some(buf);
      if (!n || *n == 0) break;
      all.append(reinterpret_cast<char*>(buf), *n);
    }
    co_return all;
  }());
  EXPECT_EQ(wire,
            "{\"type\":\"incoming\",\"online\":true,\"from_id\":\"123\",\"from_pubkey\":\"clave\","
            "\"ticket\":\"t\\n1\"}\n{\"type\":\"ping\"}\n");

  asio::io_context io2;
  auto [c, d] = testing::memory_pipe(io2.get_executor(), kPipeCapacity);
  auto back = run(io2, [&, c = c, d = d]() -> Task<Result<Msg>> {
    MsgStream writer(c);
    MsgStream reader(d);
    EXPECT_TRUE(co_await writer.write_msg(sent));
    co_return co_await reader.read_msg();
  }());
  ASSERT_TRUE(back) << back.error().one_line();
  EXPECT_EQ(*back, sent);
}

TEST(MsgStreamTest, WriteFailuresCarryTheirContext) {
  asio::io_context io;
  auto [a, b] = testing::memory_pipe(io.get_executor(), kPipeCapacity);
  auto results = run(io, [a = a, b = b]() -> Task<std::vector<Result<>>> {
    MsgStream stream(a);
    std::vector<Result<>> out;
    Msg bad;
    bad.type = "hello";
    bad.id = "\xC0\xAF";
    out.push_back(co_await stream.write_msg(bad));
    b->reset();
    Msg ping;
    ping.type = "ping";
    out.push_back(co_await stream.write_msg(ping));
    co_return out;
  }());
  ASSERT_EQ(results.size(), 2u);
  ASSERT_FALSE(results[0]);
  EXPECT_THAT(results[0].error().one_line(), StartsWith("serializando mensaje: "));
  EXPECT_EQ(results[0].error().kind(), ErrorKind::InvalidData);
  ASSERT_FALSE(results[1]);
  EXPECT_EQ(results[1].error().chain().size(), 2u);
  EXPECT_EQ(results[1].error().outermost(), "escribiendo en el flujo");
  EXPECT_EQ(results[1].error().kind(), ErrorKind::Reset);
}

TEST(MsgStreamTest, NothingIsWrittenWhenSerialisingFails) {
  asio::io_context io;
  auto [a, b] = testing::memory_pipe(io.get_executor(), kPipeCapacity);
  auto r = run(io, [a = a, b = b]() -> Task<Result<Msg>> {
    MsgStream writer(a);
    Msg bad;
    bad.type = "\xFF";
    EXPECT_FALSE(co_await writer.write_msg(bad));
    EXPECT_TRUE(co_await a->finish());
    MsgStream reader(b);
    co_return co_await reader.read_msg();
  }());
  EXPECT_EQ(outcome(r), kClosed);
}

TEST(MsgStreamTest, ResetWhileReadingIsAReadError) {
  asio::io_context io;
  auto [a, b] = testing::memory_pipe(io.get_executor(), kPipeCapacity);
  a->reset();
  auto r = run(io, [b = b]() -> Task<Result<Msg>> {
    MsgStream stream(b);
    co_return co_await stream.read_msg();
  }());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Reset);
  EXPECT_EQ(r.error().outermost(), "leyendo del flujo");
  EXPECT_EQ(r.error().chain().size(), 2u);
}

TEST(MsgStreamTest, BytesBehindTheLastLineGoToTheRecordReader) {
  asio::io_context io;
  auto [a, b] = testing::memory_pipe(io.get_executor(), kPipeCapacity);
  // Larger than the read buffer, so the rest is read both through it and around it.
  std::vector<std::uint8_t> record(20000);
  std::iota(record.begin(), record.end(), 7);
  std::string wire = "{\"type\":\"e2e_key\",\"pubkey\":\"k\"}\n";
  wire.append(record.begin(), record.end());

  struct Outcome {
    std::string type;
    std::size_t buffered = 0;
    std::vector<std::uint8_t> got;
    std::string reply;
    Result<> tail;
  };
  auto out = run(io, [&, a = a, b = b]() -> Task<Outcome> {
    EXPECT_TRUE(co_await a->write_all(bytes_of(wire)));
    EXPECT_TRUE(co_await a->finish());
    MsgStream stream(b);
    Outcome o;
    auto m = co_await stream.read_msg();
    EXPECT_TRUE(m);
    if (m) o.type = m->type;
    auto [reader, writer] = std::move(stream).into_halves();
    o.buffered = reader.buffered();
    o.got.resize(record.size());
    std::span<std::uint8_t> all(o.got);
    EXPECT_TRUE(co_await reader.read_exact(all.first(4)));
    EXPECT_TRUE(co_await reader.read_exact(all.subspan(4)));
    std::uint8_t one[1];
    o.tail = co_await reader.read_exact(one);
    // The writing half is the same stream.
    EXPECT_TRUE(co_await writer->write_all(bytes_of("ok")));
    std::uint8_t two[2];
    auto n = co_await a->read_some(two);
    if (n) o.reply.assign(reinterpret_cast<char*>(two), *n);
    co_return o;
  }());
  EXPECT_EQ(out.type, "e2e_key");
  EXPECT_GT(out.buffered, 0u);
  EXPECT_EQ(out.got, record);
  ASSERT_FALSE(out.tail);
  EXPECT_EQ(out.tail.error().one_line(), "early eof");
  EXPECT_EQ(out.tail.error().kind(), ErrorKind::EndOfStream);
  EXPECT_EQ(out.reply, "ok");
}

TEST(MsgStreamTest, ReadSomeDrainsTheBufferThenTheStream) {
  asio::io_context io;
  auto [a, b] = testing::memory_pipe(io.get_executor(), kPipeCapacity);
  std::string wire = "{\"type\":\"relay_ok\"}\nabc";
  auto pieces = run(io, [&, a = a, b = b]() -> Task<std::vector<std::string>> {
    EXPECT_TRUE(co_await a->write_all(bytes_of(wire)));
    MsgStream stream(b);
    EXPECT_TRUE(co_await stream.read_msg());
    auto [reader, writer] = std::move(stream).into_halves();
    std::vector<std::string> out;
    std::uint8_t small[2];
    std::vector<std::uint8_t> large(kReadBufferSize);
    for (int i = 0; i < 4; ++i) {
      std::span<std::uint8_t> into = i == 0 ? std::span<std::uint8_t>(small) : std::span(large);
      if (i == 2) {
        EXPECT_TRUE(co_await a->write_all(bytes_of("defg")));
        EXPECT_TRUE(co_await a->finish());
      }
      auto n = co_await reader.read_some(into);
      EXPECT_TRUE(n);
      out.emplace_back(reinterpret_cast<char*>(into.data()), n ? *n : 0);
    }
    co_return out;
  }());
  EXPECT_EQ(pieces, (std::vector<std::string>{"ab", "c", "defg", ""}));
}

// The read buffer is small while lines come one at a time, large during a burst and small again
// once the stream is quiet; the line buffer gives back what a long line took. No byte is lost
// on the way.
TEST(MsgStreamTest, BuffersShrinkWhenTheStreamGoesQuiet) {
  asio::io_context io;
  auto [a, b] = testing::memory_pipe(io.get_executor(), kPipeCapacity);
  struct Step {
    std::string type;
    std::size_t read_buffer = 0, line = 0;
  };
  std::string burst;
  for (int i = 0; i < 6; ++i) burst += line_of(3000);
  const std::vector<std::pair<std::string, int>> writes = {{"{\"type\":\"q1\"}\n", 1},
                                                           {burst, 6},
                                                           {"{\"type\":\"q2\"}\n", 1},
                                                           {"{\"type\":\"q3\"}\n", 1}};
  auto steps = run(io, [&, a = a, b = b]() -> Task<std::vector<Step>> {
    MsgStream stream(b);
    std::vector<Step> out;
    for (const auto& [wire, lines] : writes) {
      EXPECT_TRUE(co_await a->write_all(bytes_of(wire)));
      Step step;
      for (int i = 0; i < lines; ++i) {
        auto m = co_await stream.read_msg();
        EXPECT_TRUE(m) << m.error().one_line();
        step.type += m ? m->type : "?";
      }
      step.read_buffer = stream.read_buffer_capacity();
      step.line = stream.line_capacity();
      out.push_back(step);
    }
    co_return out;
  }());
  ASSERT_EQ(steps.size(), 4u);
  EXPECT_EQ(steps[0].type, "q1");
  EXPECT_EQ(steps[0].read_buffer, kQuietReadBufferSize);
  EXPECT_LE(steps[0].line, kKeptLineCapacity);
  EXPECT_EQ(steps[1].type, "bigbigbigbigbigbig");
  EXPECT_EQ(steps[1].read_buffer, kReadBufferSize);
  EXPECT_GE(steps[1].line, 3000u);
  EXPECT_EQ(steps[2].type, "q2");
  EXPECT_LE(steps[2].line, kKeptLineCapacity) << "a long line's room is given back";
  EXPECT_EQ(steps[3].type, "q3");
  EXPECT_EQ(steps[3].read_buffer, kQuietReadBufferSize) << "quiet again";
}

TEST(MsgStreamTest, ReadExactFailures) {
  struct Case {
    const char* name;
    std::size_t available;  // bytes written before the end
    std::size_t wanted;
    bool reset;
    std::string error;
    ErrorKind kind;
  };
  const std::vector<Case> cases = {
      {"end inside a short read", 3, 4, false, "early eof", ErrorKind::EndOfStream},
      {"end inside a long read", 9000, 12000, false, "early eof", ErrorKind::EndOfStream},
      {"end before any byte", 0, 4, false, "early eof", ErrorKind::EndOfStream},
      {"reset passes unchanged", 0, 4, true, "el otro extremo reinició el flujo", ErrorKind::Reset},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    auto [a, b] = testing::memory_pipe(io.get_executor(), kPipeCapacity);
    auto r = run(io, [&, a = a, b = b]() -> Task<Result<>> {
      std::vector<std::uint8_t> data(c.available, 1);
      EXPECT_TRUE(co_await a->write_all(data));
      if (c.reset) {
        a->reset();
      } else {
        EXPECT_TRUE(co_await a->finish());
      }
      BufferedReader reader(b);
      std::vector<std::uint8_t> out(c.wanted);
      co_return co_await reader.read_exact(out);
    }());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().one_line(), c.error);
    EXPECT_EQ(r.error().kind(), c.kind);
  }
}

// Receives only what the test feeds it. A read cut short by its caller fails with an Io error,
// as a transport may report it. (Cancelling a receive on the memory pipe's buffered channel
// leaves that channel stuck in Boost 1.81, so it cannot serve here.)
class FedStream final : public ByteStream {
 public:
  explicit FedStream(asio::any_io_executor ex) : wake_(ex, asio::steady_timer::time_point::max()) {}
  void feed(std::string_view bytes) {
    pending_.append(bytes);
    wake_.cancel();
  }
  Task<Result<std::size_t>> read_some(std::span<std::uint8_t> buffer) override {
    if (pending_.empty()) {
      co_await wake_.async_wait(asio::as_tuple(asio::use_awaitable));
      if (pending_.empty()) co_return fail("lectura interrumpida", ErrorKind::Io);
    }
    const std::size_t n = std::min(buffer.size(), pending_.size());
    std::copy_n(pending_.begin(), n, buffer.begin());
    pending_.erase(0, n);
    co_return n;
  }
  Task<Result<>> write_all(std::span<const std::uint8_t>) override { co_return Result<>{}; }
  Task<Result<>> finish() override { co_return Result<>{}; }
  void reset(std::uint64_t) override {}

 private:
  asio::steady_timer wake_;
  std::string pending_;
};

TEST(MsgStreamTest, ReadAbandonedForATimerKeepsThePartialLine) {
  using namespace asio::experimental::awaitable_operators;
  using Trigger = asio::experimental::channel<void(boost::system::error_code)>;
  asio::io_context io;
  auto fed = std::make_shared<FedStream>(io.get_executor());
  MsgStream stream(fed);
  Trigger timer_fired(io, 1);

  std::size_t winner = 99;
  fed->feed("{\"type\":\"a\"}\n{\"type\":\"pi");
  asio::co_spawn(
      io,
      [&]() -> Task<void> {
        auto first = co_await stream.read_msg();
        EXPECT_TRUE(first && first->type == "a");
        auto r = co_await (stream.read_msg() ||
                           timer_fired.async_receive(asio::as_tuple(asio::use_awaitable)));
        winner = r.index();
      },
      asio::detached);
  io.poll();  // the second read has taken the start of the line and now waits for more
  EXPECT_EQ(winner, 99u);
  EXPECT_TRUE(timer_fired.try_send(boost::system::error_code{}));
  io.poll();
  EXPECT_EQ(winner, 1u);

  io.restart();
  fed->feed("ng\"}\n");
  auto r = run(io, [&]() -> Task<Result<Msg>> { co_return co_await stream.read_msg(); }());
  EXPECT_EQ(outcome(r), "msg {\"type\":\"ping\"}");
}

}  // namespace
}  // namespace kalondra::protocol
