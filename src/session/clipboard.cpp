#include "session/clipboard.h"

#include <algorithm>

#include "base/fill.h"
#include "platform/utf8.h"

namespace kalondra::session {

std::vector<std::uint8_t> encode_clipboard_accept() {
  return {kClipboardKind, kClipboardAcceptTag};
}

Result<> check_clipboard_text(std::string_view text) {
  if (text.size() > kMaxClipboardText) {
    return fail(
        fill("el texto del portapapeles mide {} bytes, más del límite de 1 MB", text.size()),
        ErrorKind::InvalidData);
  }
  if (!platform::is_valid_utf8(text)) {
    return fail("el texto del portapapeles no es UTF-8 válido", ErrorKind::InvalidData);
  }
  if (text.find('\0') != std::string_view::npos) {
    return fail("el texto del portapapeles lleva un carácter nulo", ErrorKind::InvalidData);
  }
  return {};
}

Result<std::vector<std::uint8_t>> encode_clipboard_text(std::string_view text) {
  if (auto checked = check_clipboard_text(text); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  std::vector<std::uint8_t> record;
  record.reserve(2 + text.size());
  record.push_back(kClipboardKind);
  record.push_back(kClipboardTextTag);
  record.insert(record.end(), text.begin(), text.end());
  return record;
}

Result<ClipboardRecord> decode_clipboard_record(std::span<const std::uint8_t> record) {
  if (record.size() < 2) return fail("registro de portapapeles vacío", ErrorKind::InvalidData);
  switch (record[1]) {
    case kClipboardAcceptTag:
      return ClipboardAccept{};
    case kClipboardTextTag: {
      std::string text(record.begin() + 2, record.end());
      if (auto checked = check_clipboard_text(text); !checked) {
        return std::unexpected(std::move(checked.error()));
      }
      return ClipboardText{std::move(text)};
    }
    default:
      return fail(fill("tipo de registro de portapapeles no reconocido: {}",
                       static_cast<unsigned>(record[1])),
                  ErrorKind::InvalidData);
  }
}

std::string clipboard_wire_text(std::string_view text) {
  text = text.substr(0, text.find('\0'));
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      out += '\n';
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

ClipboardShare::ClipboardShare(std::function<void(std::string)> apply, LineSink err)
    : apply_(std::move(apply)), accepts_(static_cast<bool>(apply_)), err_(std::move(err)) {}

bool ClipboardShare::accepts() const { return accepts_; }

void ClipboardShare::received(std::span<const std::uint8_t> record) {
  auto decoded = decode_clipboard_record(record);
  if (!decoded) {
    if (err_)
      err_(fill("portapapeles: texto recibido descartado: {}\n", decoded.error().one_line()));
    return;
  }
  std::unique_lock lock(mutex_);
  if (std::holds_alternative<ClipboardAccept>(*decoded)) {
    if (std::exchange(peer_accepts_, true)) return;
    auto text = std::exchange(before_accept_, std::nullopt);
    auto resend = resend_;
    lock.unlock();
    if (text && resend) resend(std::move(*text));
    return;
  }
  if (!apply_) return;  // never asked for: dropped
  std::string text = clipboard_wire_text(std::get<ClipboardText>(*decoded).text);
  both_hold_ = text;
  apply_(std::move(text));
}

std::optional<std::vector<std::uint8_t>> ClipboardShare::changed_here(std::string_view text) {
  std::string wire = clipboard_wire_text(text);
  std::lock_guard lock(mutex_);
  if (!peer_accepts_) {
    before_accept_ = std::move(wire);
    return std::nullopt;
  }
  if (both_hold_ == wire) return std::nullopt;
  auto record = encode_clipboard_text(wire);
  if (!record) {
    if (err_) {
      err_(wire.size() > kMaxClipboardText
               ? fill("portapapeles: el texto copiado mide {} bytes, más de 1 MB: no se envía "
                      "al otro equipo\n",
                      wire.size())
               : fill("portapapeles: el texto copiado no se envía: {}\n",
                      record.error().one_line()));
    }
    return std::nullopt;
  }
  both_hold_ = std::move(wire);
  return std::move(*record);
}

void ClipboardShare::on_accept(std::function<void(std::string)> resend) {
  std::lock_guard lock(mutex_);
  resend_ = std::move(resend);
}

void ClipboardShare::detach() {
  std::lock_guard lock(mutex_);
  apply_ = nullptr;
}

Task<void> clipboard_forwarder(ChannelReceiver<std::string> texts,
                               std::shared_ptr<ClipboardShare> share,
                               std::shared_ptr<ChannelSender<std::vector<std::uint8_t>>> records) {
  while (auto text = co_await texts.receive()) {
    if (auto record = share->changed_here(*text)) {
      if (!records->send(std::move(*record))) co_return;
    }
  }
}

}  // namespace kalondra::session
