#pragma once
// What two of our own ends can do beyond the common protocol, and whether a session does it.
//
// Each end sends the server the names of the features it offers (see Msg::features); the server
// hands each end of a connection the other end's list. A feature is on for a session when both
// lists name it. An end that learns no list for its peer (a server that carries none, or a peer
// that sent none) turns nothing on and speaks the common protocol byte for byte.
//
// The server could alter a list. So whenever anything is on, both ends feed both lists, as each
// saw them, into the key schedule of the session (Agreement::binding): lists that differ between
// the two ends give different keys, and the first record fails instead of the session silently
// changing.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kalondra::features {

// The screen stream in VP9 instead of JPEG frames.
inline constexpr std::string_view kVp9 = "vp9";
// The password proved by a password-bound key exchange (CPace) instead of sent.
inline constexpr std::string_view kCpace = "cpace";
// The clipboard's text shared both ways (session/clipboard.h).
inline constexpr std::string_view kClipboard = "clipboard";
// The viewer picks the image's quality preset and the host's monitor within the session
// (media/image_control.h).
inline constexpr std::string_view kImageControl = "control-de-imagen";

// Names: lower-case ASCII letters, digits and '-', 1 to 32 characters.
bool is_feature_name(std::string_view name);

// Sorted, without repeats.
using List = std::vector<std::string>;

// At most this many names are read from a list, and a list text is at most this long.
inline constexpr std::size_t kMaxNames = 32;
inline constexpr std::size_t kMaxText = 512;

// The names of `text`, separated by blanks. Tokens that are not names, and any past kMaxNames or
// past kMaxText characters, are dropped: the list of a newer or foreign peer never fails a run.
List parse(std::string_view text);
// The names joined by single blanks.
std::string format(const List& list);

// What this build offers: every feature it implements. The environment variable
// KALONDRA_FEATURES, when set, replaces the offer, so that tests and benchmarks can pit the
// streams against each other: "ninguna" (or an empty value, where the system keeps one: Windows
// does not) offers nothing.
inline constexpr std::string_view kOfferNothing = "ninguna";
List offered();

enum class Side { Caller, Callee };  // the viewer calls, the host is called

struct Agreement {
  List on;              // the features of this session
  std::string binding;  // empty when nothing is on: the key schedule stays the common one

  bool has(std::string_view name) const;
  bool operator==(const Agreement&) const = default;
};

// `own` is what this end sent the server, `peer` what the server said the other end sent
// (nothing when it said nothing).
Agreement agree(const List& own, const std::optional<List>& peer, Side side);

}  // namespace kalondra::features
