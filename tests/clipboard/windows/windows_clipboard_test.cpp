// The Windows clipboard: our text read back as set, with CR LF in the system's own copy; another
// program's text reported; our own never reported back; two of ours see each other's texts.

#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "clipboard/clipboard.h"
#include "support/text_log.h"

namespace kalondra::clipboard {
namespace {

using namespace std::chrono_literals;

// The changes a clipboard reported, from its thread.
using Changes = kalondra::testing::TextLog;

bool open_clipboard() {
  for (int i = 0; i < 50; ++i) {
    if (::OpenClipboard(nullptr)) return true;
    ::Sleep(10);
  }
  return false;
}

// The system's copy of the text, as another program reads it.
std::wstring system_text() {
  if (!open_clipboard()) return L"<no se abrió>";
  std::wstring text;
  if (HANDLE data = ::GetClipboardData(CF_UNICODETEXT)) {
    if (const auto* wide = static_cast<const wchar_t*>(::GlobalLock(data))) {
      text = wide;
      ::GlobalUnlock(data);
    }
  }
  ::CloseClipboard();
  return text;
}

// Another program copies `text`.
void copy_elsewhere(const std::wstring& text) {
  ASSERT_TRUE(open_clipboard());
  ::EmptyClipboard();
  HGLOBAL block = ::GlobalAlloc(GMEM_MOVEABLE, (text.size() + 1) * sizeof(wchar_t));
  auto* target = static_cast<wchar_t*>(::GlobalLock(block));
  std::copy(text.begin(), text.end(), target);
  target[text.size()] = L'\0';
  ::GlobalUnlock(block);
  EXPECT_TRUE(::SetClipboardData(CF_UNICODETEXT, block));
  ::CloseClipboard();
}

// The clipboard holds `text` (set through the window's thread, so not at once).
bool holds(SystemClipboard& clipboard, const std::string& text) {
  for (int i = 0; i < 200; ++i) {
    auto now = clipboard.text();
    if (now && *now == std::optional<std::string>(text)) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(WindowsClipboardTest, OurTextIsReadBackAndOthersSeeItWithCrLf) {
  Changes changes;
  auto clipboard = SystemClipboard::open(changes.sink());
  ASSERT_TRUE(clipboard) << clipboard.error().one_line();
  EXPECT_EQ((*clipboard)->watch_mode(), "AddClipboardFormatListener");
  const std::string text = "hola\nseñor ☃ 𝄞";
  (*clipboard)->set_text(text);
  EXPECT_TRUE(holds(**clipboard, text));
  EXPECT_EQ(system_text(), L"hola\r\nseñor ☃ \U0001D11E");
  EXPECT_TRUE(changes.wait_for(1, 300ms).empty()) << "our own text is no change";
}

TEST(WindowsClipboardTest, AnotherProgramsTextIsReportedWithLf) {
  Changes changes;
  auto clipboard = SystemClipboard::open(changes.sink());
  ASSERT_TRUE(clipboard) << clipboard.error().one_line();
  copy_elsewhere(L"de otro\r\nprograma ñ");
  EXPECT_EQ(changes.wait_for(1), std::vector<std::string>{"de otro\nprograma ñ"});
  EXPECT_EQ((*clipboard)->text().value(), std::optional<std::string>("de otro\nprograma ñ"));
}

TEST(WindowsClipboardTest, TwoOfOursSeeEachOthersTexts) {
  Changes first_changes, second_changes;
  auto first = SystemClipboard::open(first_changes.sink());
  auto second = SystemClipboard::open(second_changes.sink());
  ASSERT_TRUE(first && second);
  (*first)->set_text("del primero");
  EXPECT_EQ(second_changes.wait_for(1), std::vector<std::string>{"del primero"});
  (*second)->set_text("del segundo");
  EXPECT_EQ(first_changes.wait_for(1), std::vector<std::string>{"del segundo"});
  EXPECT_EQ(second_changes.wait_for(2, 300ms).size(), 1u);
  first->reset();  // its thread and window end; the other goes on
  (*second)->set_text("solo");
  EXPECT_TRUE(holds(**second, "solo"));
}

}  // namespace
}  // namespace kalondra::clipboard
