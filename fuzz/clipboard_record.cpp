// decode_clipboard_record on arbitrary plaintext that starts with the clipboard kind: a text it
// accepts is within the limit and encodes back to the very same record; an accept stays one.
// Then the share that receives it, and the text as a local change: it never goes back.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "session/clipboard.h"

using namespace kalondra;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::uint8_t> record{session::kClipboardKind};
  record.insert(record.end(), data, data + size);

  const std::string_view raw(reinterpret_cast<const char*>(data), size);
  const std::string wire = session::clipboard_wire_text(raw);
  if (wire.size() > raw.size() || wire.find('\r') != std::string::npos ||
      wire.find('\0') != std::string::npos) {
    std::abort();
  }

  std::string applied;
  bool got = false;
  session::ClipboardShare share(
      [&](std::string text) {
        applied = std::move(text);
        got = true;
      },
      {});
  share.received(session::encode_clipboard_accept());
  share.received(record);

  auto decoded = session::decode_clipboard_record(record);
  if (!decoded) {
    if (got) std::abort();  // an unreadable record applies nothing
    return 0;
  }
  if (auto* text = std::get_if<session::ClipboardText>(&*decoded)) {
    if (text->text.size() > session::kMaxClipboardText) std::abort();
    auto again = session::encode_clipboard_text(text->text);
    if (!again || *again != record) std::abort();
    // Taken in its LF form, and never sent back, whatever line ends it came with.
    if (!got || applied != session::clipboard_wire_text(text->text)) std::abort();
    if (share.changed_here(text->text)) std::abort();
  } else if (got) {
    std::abort();
  }
  return 0;
}
