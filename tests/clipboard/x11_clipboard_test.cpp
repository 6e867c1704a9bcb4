// The X11 clipboard on a private Xvfb, against xclip as the other program and against a second
// clipboard of ours: texts both ways, large ones in pieces, no report of our own texts, and the
// polling that stands in where the server has no XFixes.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "capture/xvfb.h"
#include "clipboard/clipboard.h"
#include "support/child_process.h"
#include "support/scratch.h"
#include "support/text_log.h"

namespace kalondra::clipboard {
namespace {

using namespace std::chrono_literals;
using kalondra::testing::ChildProcess;
using kalondra::testing::ScratchFolder;

// The changes a clipboard reported, from its thread.
using Changes = kalondra::testing::TextLog;

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

class X11ClipboardTest : public kalondra::testing::XvfbTest {
 protected:
  void SetUp() override {
    XvfbTest::SetUp();
    if (IsSkipped() || HasFailure()) return;
    if (std::system("command -v xclip > /dev/null") != 0) GTEST_SKIP() << "xclip is not installed";
  }

  // xclip owns the clipboard with `text` until it is stopped (in the foreground: -quiet).
  ChildProcess xclip_owns(const std::string& text) {
    const auto file = scratch_.path() / ("in-" + std::to_string(files_++));
    std::ofstream(file, std::ios::binary) << text;
    auto child =
        ChildProcess::start({"xclip", "-selection", "clipboard", "-quiet", "-i", file.string()}, {},
                            (scratch_.path() / "xclip.err").string());
    EXPECT_TRUE(child);
    return std::move(*child);
  }

  // What xclip reads from the clipboard as `target`.
  std::string xclip_reads(const std::string& target = "UTF8_STRING") {
    const auto file = scratch_.path() / "out";
    auto child = ChildProcess::start(
        {"sh", "-c", "xclip -selection clipboard -o -t " + target + " > '" + file.string() + "'"});
    EXPECT_TRUE(child);
    EXPECT_EQ(child->wait(10s), std::optional<int>(0));
    return read_file(file);
  }

  std::unique_ptr<SystemClipboard> open(Changes& changes, Options options = {}) {
    auto clipboard = SystemClipboard::open(changes.sink(), options);
    EXPECT_TRUE(clipboard) << clipboard.error().one_line();
    return clipboard ? std::move(*clipboard) : nullptr;
  }

  ScratchFolder scratch_;
  int files_ = 0;
};

TEST_F(X11ClipboardTest, AnotherProgramsTextIsReportedAndReadable) {
  Changes changes;
  auto clipboard = open(changes);
  ASSERT_TRUE(clipboard);
  EXPECT_EQ(clipboard->watch_mode(), "XFixes");
  EXPECT_EQ(clipboard->text().value(), std::nullopt);  // nobody owns it yet

  const std::string text = "hola, señor\nsegunda línea ☃";
  auto xclip = xclip_owns(text);
  EXPECT_EQ(changes.wait_for(1), std::vector<std::string>{text});
  EXPECT_EQ(clipboard->text().value(), std::optional<std::string>(text));
  xclip.stop(SIGTERM);
}

TEST_F(X11ClipboardTest, OurTextIsServedInEveryTextFormAndNotReportedBack) {
  Changes changes;
  auto clipboard = open(changes);
  ASSERT_TRUE(clipboard);
  const std::string text = "copiado en el otro equipo: año ☃";
  clipboard->set_text(text);
  EXPECT_EQ(xclip_reads(), text);
  EXPECT_EQ(xclip_reads("TEXT"), text);
  EXPECT_EQ(xclip_reads("STRING"), "copiado en el otro equipo: a\xF1o ?");  // Latin-1
  const std::string targets = xclip_reads("TARGETS");
  EXPECT_NE(targets.find("UTF8_STRING"), std::string::npos) << targets;
  EXPECT_NE(targets.find("STRING"), std::string::npos) << targets;
  EXPECT_EQ(clipboard->text().value(), std::optional<std::string>(text));
  // Another program takes it over afterwards: that is a change, and our text is gone.
  auto xclip = xclip_owns("otro");
  EXPECT_EQ(changes.wait_for(1), std::vector<std::string>{"otro"});
  xclip.stop(SIGTERM);
}

TEST_F(X11ClipboardTest, LargeTextsTravelInPiecesBothWays) {
  std::string large;
  for (int i = 0; large.size() < 900'000; ++i) large += "línea " + std::to_string(i) + "\n";
  Changes first_changes, second_changes;
  auto first = open(first_changes);
  auto second = open(second_changes);
  ASSERT_TRUE(first && second);
  first->set_text(large);
  EXPECT_EQ(xclip_reads(), large);
  // Our own reader takes the pieces too, as a change of its clipboard and on request.
  EXPECT_EQ(second_changes.wait_for(1), std::vector<std::string>{large});
  EXPECT_EQ(second->text().value(), std::optional<std::string>(large));
  EXPECT_EQ(first_changes.size(), 0u);
}

// Xvfb started with "-extension XFIXES" aborts once a client disconnects, so the path a server
// without XFixes takes is chosen by the option here.
TEST_F(X11ClipboardTest, WithoutXFixesTheClipboardIsReadEverySoOften) {
  Changes changes;
  auto clipboard = open(changes, Options{true, 100ms});
  ASSERT_TRUE(clipboard);
  EXPECT_EQ(clipboard->watch_mode(), "sondeo cada 100 ms");
  auto xclip = xclip_owns("uno");
  EXPECT_EQ(changes.wait_for(1), std::vector<std::string>{"uno"});
  // The same text read again is no change; our own text is none either.
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(changes.size(), 1u);
  clipboard->set_text("nuestro");
  EXPECT_EQ(xclip_reads(), "nuestro");
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(changes.size(), 1u);
  xclip.stop(SIGTERM);
  auto again = xclip_owns("uno");
  EXPECT_EQ(changes.wait_for(2), (std::vector<std::string>{"uno", "uno"}));
  again.stop(SIGTERM);
}

TEST_F(X11ClipboardTest, EndsWhileAnotherProgramDoesNotAnswer) {
  Changes changes;
  auto clipboard = open(changes);
  ASSERT_TRUE(clipboard);
  auto xclip = xclip_owns("texto");
  ASSERT_EQ(changes.wait_for(1).size(), 1u);
  ::kill(xclip.pid(), SIGSTOP);  // our own child, by its id
  auto reading = std::async(std::launch::async, [&] { return clipboard->text(); });
  std::this_thread::sleep_for(200ms);  // the request is with the stopped program now
  const auto before = std::chrono::steady_clock::now();
  clipboard.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);
  EXPECT_FALSE(reading.get());
  ::kill(xclip.pid(), SIGCONT);
  xclip.stop(SIGTERM);
}

TEST_F(X11ClipboardTest, AServerThatGoesAwayEndsTheThreadQuietly) {
  Changes changes;
  auto clipboard = open(changes);
  ASSERT_TRUE(clipboard);
  clipboard->set_text("antes");
  xvfb_.reset();
  EXPECT_FALSE(clipboard->text());
  clipboard->set_text("después");  // nothing to do it with: no crash, no wait
  clipboard.reset();
}

}  // namespace
}  // namespace kalondra::clipboard
