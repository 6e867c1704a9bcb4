#pragma once
// The clipboard's text shared between two of our own ends that both offer the feature
// `clipboard` (features.h). Either end sends its clipboard's text when it changes; the other
// makes it its own clipboard's text.
//
// Records (the plaintext of protected records, like media/records.h):
//   [26][1]          accept: the sender takes the other end's texts from now on. An end sends
//                    texts only once it got this: a host without control (--no-control) and a
//                    viewer without a window never send it, so nothing travels towards them.
//   [26][2][text]    text: the whole clipboard text, UTF-8 without NUL, at most
//                    kMaxClipboardText bytes (an empty text is an empty clipboard). Line ends
//                    are sent as LF; a CR that comes is taken as one.
// Bytes after an accept's tag are ignored.
//
// A text that came from the other end is never sent back to it (ClipboardShare): each end
// remembers the text both ends last held, and the change its own clipboard reports once it
// took the other's text is that same text.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/byte_stream.h"
#include "base/error.h"
#include "base/unbounded_channel.h"
#include "session/console.h"

namespace kalondra::session {

inline constexpr std::uint8_t kClipboardKind = 26;
inline constexpr std::uint8_t kClipboardAcceptTag = 1;
inline constexpr std::uint8_t kClipboardTextTag = 2;
inline constexpr std::size_t kMaxClipboardText = 1'048'576;  // 1 MB

struct ClipboardAccept {
  bool operator==(const ClipboardAccept&) const = default;
};
struct ClipboardText {
  std::string text;
  bool operator==(const ClipboardText&) const = default;
};
using ClipboardRecord = std::variant<ClipboardAccept, ClipboardText>;

std::vector<std::uint8_t> encode_clipboard_accept();
// Fails when the text is longer than kMaxClipboardText, is not UTF-8 or holds a NUL.
Result<std::vector<std::uint8_t>> encode_clipboard_text(std::string_view text);

// `record` is a whole plaintext whose first byte is kClipboardKind.
Result<ClipboardRecord> decode_clipboard_record(std::span<const std::uint8_t> record);

// The checks of a text on both ways, with the same messages.
Result<> check_clipboard_text(std::string_view text);

// The text as it travels: CR LF and lone CR become LF, and it ends before a first NUL (the
// clipboards of both systems keep C strings).
std::string clipboard_wire_text(std::string_view text);

// One session's share of the clipboard, on either end. Used from the session's tasks and from
// the clipboard's own thread at once.
class ClipboardShare {
 public:
  // `apply` makes a text from the other end this end's clipboard text; empty when this end does
  // not take texts. `err` receives the lines about texts that cannot travel (never a text).
  ClipboardShare(std::function<void(std::string)> apply, LineSink err);

  // Whether this end takes texts (then it sends an accept first).
  bool accepts() const;

  // A record of kind kClipboardKind from the other end.
  void received(std::span<const std::uint8_t> record);

  // This end's clipboard now holds `text`: the record to send, or nothing when the other end
  // takes no texts (yet), holds this one already, or it cannot travel (then a line on `err`).
  std::optional<std::vector<std::uint8_t>> changed_here(std::string_view text);

  // Called when the other end's accept comes, with the newest text this end's clipboard took
  // before it (a text copied before the session began); it is to go through changed_here().
  void on_accept(std::function<void(std::string)> resend);

  // After this `apply` is never called again; for an end whose clipboard goes away.
  void detach();

 private:
  mutable std::mutex mutex_;
  std::function<void(std::string)> apply_;
  const bool accepts_;
  LineSink err_;
  bool peer_accepts_ = false;
  std::optional<std::string> before_accept_;
  std::function<void(std::string)> resend_;
  // The text both ends were last known to hold: the last one sent or taken.
  std::optional<std::string> both_hold_;
};

// Every text from `texts` that ClipboardShare lets go, as a record onto `records`, until either
// ends. The viewer's; the host sends from its frame loop.
Task<void> clipboard_forwarder(ChannelReceiver<std::string> texts,
                               std::shared_ptr<ClipboardShare> share,
                               std::shared_ptr<ChannelSender<std::vector<std::uint8_t>>> records);

}  // namespace kalondra::session
