// The shared clipboard: its records and their limits, the share that keeps a text from going
// back where it came from, and both real sessions over an in-memory pipe with a stand-in for
// the host's system clipboard and the viewer's window.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "features/features.h"
#include "session/clipboard.h"
#include "session/host_session.h"
#include "session/viewer_session.h"
#include "support/memory_pipe.h"
#include "support/session_fakes.h"

namespace kalondra::session {
namespace {

namespace asio = boost::asio;
using Bytes = std::vector<std::uint8_t>;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace kalondra::testing;
using namespace std::chrono_literals;

Bytes text_record(std::string_view text) {
  Bytes record = {kClipboardKind, kClipboardTextTag};
  record.insert(record.end(), text.begin(), text.end());
  return record;
}

TEST(ClipboardRecordTest, TextsAndAcceptsRoundTrip) {
  EXPECT_EQ(encode_clipboard_accept(), (Bytes{26, 1}));
  const std::string texts[] = {"", "hola", "línea\nsegunda ☃ 𝄞",
                               std::string(kMaxClipboardText, 'x')};
  for (const auto& text : texts) {
    auto record = encode_clipboard_text(text);
    ASSERT_TRUE(record) << text.size();
    EXPECT_EQ(*record, text_record(text));
    auto decoded = decode_clipboard_record(*record);
    ASSERT_TRUE(decoded) << decoded.error().one_line();
    EXPECT_EQ(*decoded, ClipboardRecord(ClipboardText{text}));
  }
  // Bytes after an accept's tag are ignored.
  EXPECT_EQ(decode_clipboard_record(Bytes{26, 1, 7, 7}).value(),
            ClipboardRecord(ClipboardAccept{}));
}

TEST(ClipboardRecordTest, UnreadableRecordsAreRefusedWithTheirReason) {
  const struct {
    Bytes record;
    std::string error;
  } cases[] = {
      {{26}, "registro de portapapeles vacío"},
      {{26, 0}, "tipo de registro de portapapeles no reconocido: 0"},
      {{26, 3, 'a'}, "tipo de registro de portapapeles no reconocido: 3"},
      {{26, 2, 'a', 0xC3}, "el texto del portapapeles no es UTF-8 válido"},
      {{26, 2, 0xED, 0xA0, 0x80}, "el texto del portapapeles no es UTF-8 válido"},  // a surrogate
      {{26, 2, 'a', 0, 'b'}, "el texto del portapapeles lleva un carácter nulo"},
      {text_record(std::string(kMaxClipboardText + 1, 'x')),
       "el texto del portapapeles mide 1048577 bytes, más del límite de 1 MB"},
  };
  for (const auto& c : cases) {
    auto decoded = decode_clipboard_record(c.record);
    ASSERT_FALSE(decoded) << c.error;
    EXPECT_EQ(decoded.error().one_line(), c.error);
  }
  // The same checks on the way out.
  EXPECT_FALSE(encode_clipboard_text(std::string(kMaxClipboardText + 1, 'x')));
  EXPECT_FALSE(encode_clipboard_text("a\xC3"));
}

TEST(ClipboardRecordTest, TextsTravelWithLineFeedsAndEndBeforeANul) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"a\r\nb\r\n", "a\nb\n"},
      {"a\rb", "a\nb"},
      {"\r\r\n", "\n\n"},
      {std::string("ab\0cd", 5), "ab"},
      {"sin cambios\n", "sin cambios\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(clipboard_wire_text(c.in), c.out) << c.in;
}

// What a ClipboardShare applied and wrote.
struct ShareLog {
  std::vector<std::string> applied;
  std::string err;
  ClipboardShare share(bool accepts = true) {
    std::function<void(std::string)> apply;
    if (accepts) apply = [this](std::string text) { applied.push_back(std::move(text)); };
    return ClipboardShare(std::move(apply), [this](std::string_view line) { err += line; });
  }
};

TEST(ClipboardShareTest, NothingGoesOutBeforeTheOtherEndAcceptsThenTheNewestTextDoes) {
  ShareLog log;
  ClipboardShare share = log.share();
  std::vector<std::string> resent;
  share.on_accept([&](std::string text) {
    resent.push_back(text);
    EXPECT_EQ(share.changed_here(text), std::optional<Bytes>(text_record(text)));
  });
  EXPECT_TRUE(share.accepts());
  EXPECT_EQ(share.changed_here("primero"), std::nullopt);
  EXPECT_EQ(share.changed_here("antes"), std::nullopt);
  share.received(encode_clipboard_accept());
  share.received(encode_clipboard_accept());  // a second accept changes nothing
  EXPECT_EQ(resent, std::vector<std::string>{"antes"});
  EXPECT_EQ(share.changed_here("antes"), std::nullopt);
  EXPECT_EQ(share.changed_here("a\r\nb"), std::optional<Bytes>(text_record("a\nb")));
}

TEST(ClipboardShareTest, ATextFromTheOtherEndNeverGoesBack) {
  ShareLog log;
  ClipboardShare share = log.share();
  share.received(encode_clipboard_accept());
  ASSERT_TRUE(share.changed_here("mío"));
  share.received(text_record("suyo"));
  EXPECT_EQ(log.applied, std::vector<std::string>{"suyo"});
  // The clipboard reports the text it was given: no echo.
  EXPECT_EQ(share.changed_here("suyo"), std::nullopt);
  // Copying the earlier text again is a change, since the other end now holds another.
  EXPECT_EQ(share.changed_here("mío"), std::optional<Bytes>(text_record("mío")));
}

TEST(ClipboardShareTest, TooLargeOrUnreadableTextsAreNamedButNeverShown) {
  ShareLog log;
  ClipboardShare share = log.share();
  share.received(encode_clipboard_accept());
  const std::string large(kMaxClipboardText + 10, 'q');
  EXPECT_EQ(share.changed_here(large), std::nullopt);
  EXPECT_EQ(log.err,
            "portapapeles: el texto copiado mide 1048586 bytes, más de 1 MB: no se envía al otro "
            "equipo\n");
  log.err.clear();
  share.received(text_record("secreto\xC3"));
  EXPECT_EQ(log.err,
            "portapapeles: texto recibido descartado: el texto del portapapeles no es UTF-8 "
            "válido\n");
  EXPECT_TRUE(log.applied.empty());
  // Exactly at the limit it goes.
  EXPECT_TRUE(share.changed_here(std::string(kMaxClipboardText, 'q')));
}

TEST(ClipboardShareTest, AnEndThatTakesNoTextsOrLetGoAppliesNothing) {
  ShareLog log;
  ClipboardShare refusing = log.share(false);
  EXPECT_FALSE(refusing.accepts());
  refusing.received(text_record("no pedido"));
  ClipboardShare detached = log.share();
  detached.detach();
  detached.received(text_record("tarde"));
  EXPECT_TRUE(log.applied.empty());
}

// The host's system clipboard: what the session set, and changes made by "another program".
class FakeClipboard final : public clipboard::SystemClipboard {
 public:
  struct Log {
    std::mutex mutex;
    std::vector<std::string> set;
    OnChange on_change;
    std::atomic<int> opened{0};
    std::atomic<bool> closed{false};
    std::vector<std::string> sets() {
      std::lock_guard lock(mutex);
      return set;
    }
    void change(std::string text) {
      OnChange sink;
      {
        std::lock_guard lock(mutex);
        sink = on_change;
      }
      if (sink) sink(std::move(text));
    }
  };
  FakeClipboard(std::shared_ptr<Log> log, OnChange on_change) : log_(std::move(log)) {
    std::lock_guard lock(log_->mutex);
    log_->on_change = std::move(on_change);
  }
  ~FakeClipboard() override {
    std::lock_guard lock(log_->mutex);
    log_->on_change = nullptr;
    log_->closed = true;
  }
  void set_text(std::string text) override {
    std::lock_guard lock(log_->mutex);
    log_->set.push_back(std::move(text));
  }
  Result<std::optional<std::string>> text() override { return std::optional<std::string>(); }
  std::string watch_mode() const override { return "prueba"; }

 private:
  std::shared_ptr<Log> log_;
};

// One screen image, then a still screen until `ended`, then the source fails.
class StillSource final : public capture::FrameSource {
 public:
  explicit StillSource(std::shared_ptr<std::atomic<bool>> ended) : ended_(std::move(ended)) {}
  Result<std::optional<capture::RawFrame>> next_frame() override {
    if (*ended_) return fail("pantalla perdida");
    if (given_) return std::optional<capture::RawFrame>();
    given_ = true;
    return std::optional<capture::RawFrame>(fake_frame(32, 16, 0));
  }
  capture::DisplayInfo info() const override { return {0, 32, 16, true}; }

 private:
  std::shared_ptr<std::atomic<bool>> ended_;
  bool given_ = false;
};

// A meeting of both sessions on one runtime; `script` runs beside them with the two clipboards
// and ends the host's screen when it returns.
struct ClipboardMeeting {
  bool host_offers = true;
  bool viewer_offers = true;
  bool control = true;
  bool clipboard_fails = false;

  std::shared_ptr<FakeClipboard::Log> host_clipboard = std::make_shared<FakeClipboard::Log>();
  std::mutex viewer_mutex;
  std::vector<std::string> viewer_clipboard;  // the texts the window was given
  std::vector<std::string> window_clipboard() {
    std::lock_guard lock(viewer_mutex);
    return viewer_clipboard;
  }
  ConsoleRecorder host_console, viewer_console;
  Result<ViewerEnd> result;

  void run(std::function<Task<void>(ChannelSender<std::string>&)> script) {
    asio::io_context io;
    auto [host_end, viewer_end] = memory_pipe(io.get_executor());
    const features::List host_list = host_offers ? features::List{"clipboard"} : features::List{};
    const features::List viewer_list =
        viewer_offers ? features::List{"clipboard"} : features::List{};
    HostSessionHooks hooks;
    hooks.console = host_console.console();
    hooks.access_limit = 5s;
    hooks.make_injector =
        [](const capture::DisplayInfo&) -> Result<std::unique_ptr<input::Injector>> {
      return std::make_unique<RecordingInjector>(std::make_shared<InjectionLog>());
    };
    hooks.open_clipboard = [this](clipboard::SystemClipboard::OnChange on_change)
        -> Result<std::unique_ptr<clipboard::SystemClipboard>> {
      ++host_clipboard->opened;
      if (clipboard_fails) return fail("no se puede abrir la pantalla X \":99\"");
      return std::make_unique<FakeClipboard>(host_clipboard, std::move(on_change));
    };
    auto ended = std::make_shared<std::atomic<bool>>(false);
    asio::co_spawn(io,
                   serve_host_session(protocol::MsgStream(host_end),
                                      host_settings("visor-7", std::make_unique<StillSource>(ended),
                                                    "secreto", control, 100, 0, 75, "boleto-1",
                                                    features::agree(host_list, viewer_list,
                                                                    features::Side::Callee)),
                                      hooks),
                   asio::detached);

    auto input = make_input_channel(io.get_executor());
    auto texts = make_unbounded_channel<std::string>(io.get_executor());
    ViewerWindow window{[](Picture) {}, [] { return true; }, std::move(input.receiver)};
    window.clipboard = std::move(texts.receiver);
    window.set_clipboard = [this](std::string text) {
      std::lock_guard lock(viewer_mutex);
      viewer_clipboard.push_back(std::move(text));
    };
    asio::co_spawn(
        io,
        [&, sender = std::move(texts.sender)]() mutable -> Task<void> {
          co_await script(sender);
          *ended = true;
          sender.close();
        },
        asio::detached);
    auto viewer = asio::co_spawn(
        io,
        [&]() -> Task<Result<ViewerEnd>> {
          auto settings =
              viewer_settings("secreto", std::nullopt, 0, "boleto-1",
                              features::agree(viewer_list, host_list, features::Side::Caller));
          auto viewer_result =
              co_await run_viewer_session(protocol::MsgStream(viewer_end), std::move(settings),
                                          std::move(window), viewer_console.console());
          input.sender.close();
          co_return viewer_result;
        },
        asio::use_future);
    io.run();
    result = viewer.get();
  }
};

// Waits on the runtime until `done` holds or about 5 s passed, doing `step` every 10 ms.
Task<bool> keep_at(std::function<bool()> done, std::function<void()> step = {}) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (int i = 0; i < 500; ++i) {
    if (done()) co_return true;
    if (step) step();
    timer.expires_after(10ms);
    co_await timer.async_wait(asio::use_awaitable);
  }
  co_return done();
}

Task<void> pause(std::chrono::milliseconds length) {
  asio::steady_timer timer(co_await asio::this_coro::executor, length);
  co_await timer.async_wait(asio::use_awaitable);
}

TEST(ClipboardSessionTest, TextsGoBothWaysOnceAndNeverComeBack) {
  ClipboardMeeting m;
  m.run([&m](ChannelSender<std::string>& window) -> Task<void> {
    // The window offers its text once, at once: it goes when the host's accept comes, and the
    // same text again is nothing new.
    window.send("del visor\r\n");
    EXPECT_TRUE(co_await keep_at([&] { return !m.host_clipboard->sets().empty(); }));
    window.send("del visor\n");
    // The host's clipboard reports the text it was given: it does not go back.
    m.host_clipboard->change("del visor\n");
    co_await pause(100ms);
    EXPECT_TRUE(m.window_clipboard().empty());
    EXPECT_TRUE(co_await keep_at([&] { return !m.window_clipboard().empty(); },
                                 [&] { m.host_clipboard->change("del anfitrión ☃"); }));
    // Nor does the host's text once the window's clipboard reports it.
    window.send("del anfitrión ☃");
    co_await pause(300ms);
  });
  ASSERT_TRUE(m.result) << m.result.error().one_line();
  EXPECT_EQ(m.host_clipboard->sets(), std::vector<std::string>{"del visor\n"});
  EXPECT_EQ(m.window_clipboard(), std::vector<std::string>{"del anfitrión ☃"});
  EXPECT_TRUE(m.host_clipboard->closed);
  EXPECT_THAT(m.host_console.out(), HasSubstr("portapapeles compartido (prueba)\n"));
  // Texts are never written anywhere.
  for (const std::string& console : {m.host_console.out(), m.host_console.err(),
                                     m.viewer_console.out(), m.viewer_console.err()}) {
    EXPECT_THAT(console, Not(HasSubstr("del visor")));
    EXPECT_THAT(console, Not(HasSubstr("del anfitrión")));
  }
}

TEST(ClipboardSessionTest, WithoutControlOnlyTheHostsTextsTravel) {
  ClipboardMeeting m;
  m.control = false;
  m.run([&m](ChannelSender<std::string>& window) -> Task<void> {
    EXPECT_TRUE(co_await keep_at([&] { return !m.window_clipboard().empty(); },
                                 [&] { m.host_clipboard->change("del anfitrión"); }));
    for (int i = 0; i < 20; ++i) {
      window.send("del visor " + std::to_string(i));
      co_await pause(10ms);
    }
  });
  ASSERT_TRUE(m.result) << m.result.error().one_line();
  EXPECT_EQ(m.window_clipboard(), std::vector<std::string>{"del anfitrión"});
  EXPECT_TRUE(m.host_clipboard->sets().empty());
  EXPECT_THAT(m.host_console.out(),
              HasSubstr("portapapeles compartido (prueba; solo hacia el otro equipo)\n"));
}

TEST(ClipboardSessionTest, AnEndThatDoesNotOfferItGetsNothingNew) {
  for (const bool host_offers : {false, true}) {
    ClipboardMeeting m;
    m.host_offers = host_offers;
    m.viewer_offers = !host_offers;
    m.run([&m](ChannelSender<std::string>& window) -> Task<void> {
      for (int i = 0; i < 20; ++i) {
        window.send("del visor " + std::to_string(i));
        co_await pause(10ms);
      }
    });
    ASSERT_TRUE(m.result) << m.result.error().one_line();
    EXPECT_EQ(m.host_clipboard->opened, 0) << "the host's clipboard is never opened";
    EXPECT_TRUE(m.window_clipboard().empty());
    EXPECT_THAT(m.host_console.out(), Not(HasSubstr("portapapeles")));
  }
}

TEST(ClipboardSessionTest, AClipboardThatCannotBeOpenedLeavesTheSessionStreaming) {
  ClipboardMeeting m;
  m.clipboard_fails = true;
  m.run([&m](ChannelSender<std::string>& window) -> Task<void> {
    for (int i = 0; i < 20; ++i) {
      window.send("del visor " + std::to_string(i));
      co_await pause(10ms);
    }
  });
  ASSERT_TRUE(m.result) << m.result.error().one_line();
  EXPECT_EQ(m.host_clipboard->opened, 1);
  EXPECT_THAT(m.host_console.err(),
              HasSubstr("no se pudo compartir el portapapeles: no se puede abrir la pantalla X"));
  EXPECT_THAT(m.viewer_console.out(), HasSubstr("primer fotograma: 32x16\n"));
}

}  // namespace
}  // namespace kalondra::session
