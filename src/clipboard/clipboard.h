#pragma once
// The system's clipboard text as a service of its own: a thread and a small window of ours that
// can make a text the clipboard's and that tell when another program put one there.
//
//   Linux: an X connection of its own and an unmapped window that owns the CLIPBOARD selection
//   once a text is set, answering TARGETS, UTF8_STRING, TEXT, STRING (Latin-1, '?' for what it
//   lacks) and text/plain;charset=utf-8, large texts by INCR. Changes come from XFixes'
//   selection-owner notices, or, where the server lacks XFixes, from reading the clipboard every
//   second and comparing.
//   Windows: a message-only window on its own thread, AddClipboardFormatListener for changes,
//   CF_UNICODETEXT both ways (line ends as CR LF there, LF here).
//
// Texts here are UTF-8 with LF line ends.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kalondra::clipboard {

struct Options {
  // Linux: read and compare every `poll_interval` even when XFixes is there (tests).
  bool force_polling = false;
  std::chrono::milliseconds poll_interval{1000};
};

class SystemClipboard {
 public:
  // Called on the clipboard's own thread with each text another program made the clipboard's,
  // never with one set through set_text(). It must not wait.
  using OnChange = std::function<void(std::string text)>;

  // Fails when the window system cannot be reached. The thread runs until destruction.
  static Result<std::unique_ptr<SystemClipboard>> open(OnChange on_change, Options options = {});

  // Ends the thread and releases the window and the connection.
  virtual ~SystemClipboard() = default;

  // Makes `text` the clipboard's text. Never waits for the window system.
  virtual void set_text(std::string text) = 0;

  // The clipboard's text now: nothing when it holds no text. Waits for the program that holds it
  // (a few seconds at most).
  virtual Result<std::optional<std::string>> text() = 0;

  // How changes are noticed, for the start line: "XFixes", "sondeo cada 1 s", ...
  virtual std::string watch_mode() const = 0;
};

}  // namespace kalondra::clipboard
