// The clipboard on Windows: a message-only window on a thread of its own, registered with
// AddClipboardFormatListener. The window's thread writes our texts (it owns the clipboard after
// EmptyClipboard) and reads the others'; WM_CLIPBOARDUPDATE for a clipboard we own is our own
// text and not reported.

#include <windows.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include "base/fill.h"
#include "clipboard/clipboard.h"

namespace kalondra::clipboard {

namespace {

constexpr UINT kSetMessage = WM_APP + 1;   // a text waits in pending_set_
constexpr UINT kStopMessage = WM_APP + 2;  // the owner is going
constexpr int kOpenAttempts = 20;          // another program may hold the clipboard open
constexpr DWORD kOpenPause = 10;           // ms between attempts
constexpr const wchar_t* kClassName = L"KalondraClipboard";

std::string os_error(const char* what, DWORD code = ::GetLastError()) {
  return fill("{}: error de Windows {}", what, static_cast<unsigned long>(code));
}

std::wstring utf16_from_utf8(std::string_view text) {
  if (text.empty()) return {};
  const int size = static_cast<int>(text.size());
  const int units = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), size, nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(units > 0 ? units : 0), L'\0');
  if (units > 0) ::MultiByteToWideChar(CP_UTF8, 0, text.data(), size, wide.data(), units);
  return wide;
}

std::string utf8_from_utf16(std::wstring_view wide) {
  if (wide.empty()) return {};
  const int size = static_cast<int>(wide.size());
  const int bytes =
      ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), size, nullptr, 0, nullptr, nullptr);
  std::string text(static_cast<std::size_t>(bytes > 0 ? bytes : 0), '\0');
  if (bytes > 0)
    ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), size, text.data(), bytes, nullptr, nullptr);
  return text;
}

// LF → CR LF for the clipboard there; a CR LF already there stays.
std::wstring with_crlf(std::wstring_view text) {
  std::wstring out;
  out.reserve(text.size() + text.size() / 16);
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == L'\n' && (i == 0 || text[i - 1] != L'\r')) out += L'\r';
    out += text[i];
  }
  return out;
}

// CR LF → LF for ours.
std::string with_lf(std::string text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out += text[i];
  }
  return out;
}

bool open_clipboard(HWND owner) {
  for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
    if (::OpenClipboard(owner)) return true;
    ::Sleep(kOpenPause);
  }
  return false;
}

// The clipboard's text (the clipboard open already); nothing when it holds none.
std::optional<std::string> read_open_clipboard() {
  HANDLE data = ::GetClipboardData(CF_UNICODETEXT);
  if (!data) return std::nullopt;
  const auto* wide = static_cast<const wchar_t*>(::GlobalLock(data));
  if (!wide) return std::nullopt;
  // Up to the terminating NUL, within the block's size.
  const std::size_t limit = ::GlobalSize(data) / sizeof(wchar_t);
  std::size_t length = 0;
  while (length < limit && wide[length] != L'\0') ++length;
  std::string text = with_lf(utf8_from_utf16(std::wstring_view(wide, length)));
  ::GlobalUnlock(data);
  return text;
}

class WindowsClipboard final : public SystemClipboard {
 public:
  explicit WindowsClipboard(OnChange on_change) : on_change_(std::move(on_change)) {}

  // Starts the thread; fails when its window could not be made.
  Result<> start() {
    std::promise<Result<>> ready;
    auto started = ready.get_future();
    thread_ = std::thread([this, &ready] { run(ready); });
    Result<> outcome = started.get();
    if (!outcome) thread_.join();
    return outcome;
  }

  ~WindowsClipboard() override {
    if (!thread_.joinable()) return;
    ::PostMessageW(window_, kStopMessage, 0, 0);
    thread_.join();
  }

  void set_text(std::string text) override {
    {
      std::lock_guard lock(mutex_);
      pending_set_ = std::move(text);
    }
    ::PostMessageW(window_, kSetMessage, 0, 0);
  }

  Result<std::optional<std::string>> text() override {
    if (!open_clipboard(nullptr)) return fail(os_error("abriendo el portapapeles"), ErrorKind::Io);
    auto text = read_open_clipboard();
    ::CloseClipboard();
    return text;
  }

  std::string watch_mode() const override { return "AddClipboardFormatListener"; }

 private:
  static LRESULT CALLBACK window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_NCCREATE) {
      const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lparam);
      ::SetWindowLongPtrW(window, GWLP_USERDATA,
                          reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    }
    auto* self = reinterpret_cast<WindowsClipboard*>(::GetWindowLongPtrW(window, GWLP_USERDATA));
    if (self) {
      switch (message) {
        case WM_CLIPBOARDUPDATE:
          self->changed();
          return 0;
        case kSetMessage:
          self->write();
          return 0;
        case kStopMessage:
          ::RemoveClipboardFormatListener(window);
          ::DestroyWindow(window);
          return 0;
        case WM_DESTROY:
          ::PostQuitMessage(0);
          return 0;
        default:
          break;
      }
    }
    return ::DefWindowProcW(window, message, wparam, lparam);
  }

  void run(std::promise<Result<>>& ready) {
    const HINSTANCE instance = ::GetModuleHandleW(nullptr);
    WNDCLASSEXW window_class{};
    window_class.cbSize = sizeof window_class;
    window_class.lpfnWndProc = window_proc;
    window_class.hInstance = instance;
    window_class.lpszClassName = kClassName;
    // Registered once per process; a second clipboard finds it there.
    if (!::RegisterClassExW(&window_class) && ::GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
      ready.set_value(fail(os_error("registrando la ventana del portapapeles"), ErrorKind::Io));
      return;
    }
    window_ =
        ::CreateWindowExW(0, kClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, instance, this);
    if (!window_) {
      ready.set_value(fail(os_error("creando la ventana del portapapeles"), ErrorKind::Io));
      return;
    }
    if (!::AddClipboardFormatListener(window_)) {
      const DWORD code = ::GetLastError();
      ::DestroyWindow(window_);
      MSG drain;
      while (::PeekMessageW(&drain, nullptr, 0, 0, PM_REMOVE)) {
      }
      ready.set_value(fail(os_error("escuchando el portapapeles", code), ErrorKind::Io));
      return;
    }
    ready.set_value(Result<>{});
    MSG message;
    while (::GetMessageW(&message, nullptr, 0, 0) > 0) {
      ::TranslateMessage(&message);
      ::DispatchMessageW(&message);
    }
  }

  void changed() {
    if (::GetClipboardOwner() == window_) return;  // our own text
    if (!::IsClipboardFormatAvailable(CF_UNICODETEXT)) return;
    if (!open_clipboard(window_)) return;
    auto text = read_open_clipboard();
    ::CloseClipboard();
    if (text && on_change_) on_change_(std::move(*text));
  }

  void write() {
    std::optional<std::string> text;
    {
      std::lock_guard lock(mutex_);
      text = std::exchange(pending_set_, std::nullopt);
    }
    if (!text) return;
    const std::wstring wide = with_crlf(utf16_from_utf8(*text));
    HGLOBAL block = ::GlobalAlloc(GMEM_MOVEABLE, (wide.size() + 1) * sizeof(wchar_t));
    if (!block) return;
    auto* target = static_cast<wchar_t*>(::GlobalLock(block));
    std::copy(wide.begin(), wide.end(), target);
    target[wide.size()] = L'\0';
    ::GlobalUnlock(block);
    if (!open_clipboard(window_)) {
      ::GlobalFree(block);
      return;
    }
    ::EmptyClipboard();                                                   // we own it from here on
    if (!::SetClipboardData(CF_UNICODETEXT, block)) ::GlobalFree(block);  // else the system's
    ::CloseClipboard();
  }

  const OnChange on_change_;
  std::thread thread_;
  HWND window_ = nullptr;  // written by the thread before `ready`
  std::mutex mutex_;
  std::optional<std::string> pending_set_;
};

}  // namespace

Result<std::unique_ptr<SystemClipboard>> SystemClipboard::open(OnChange on_change, Options) {
  auto clipboard = std::make_unique<WindowsClipboard>(std::move(on_change));
  if (auto started = clipboard->start(); !started) {
    return std::unexpected(std::move(started.error()).context("abriendo el portapapeles"));
  }
  return std::unique_ptr<SystemClipboard>(std::move(clipboard));
}

}  // namespace kalondra::clipboard
