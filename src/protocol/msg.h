#pragma once
// Msg: the one record exchanged as text, with the rendezvous server and, during the end-to-end
// handshake, with the other device. Flat: `type` names the kind and decides which of the other
// fields mean something. Its JSON form is one compact object whose keys follow the declaration
// order below; absent fields are left out and `online` is written only when true.

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kalondra::protocol {

struct Msg {
  std::string type;
  std::optional<std::string> pubkey;  // base64 Ed25519 key; ephemeral X25519 key in "e2e_key"
  std::optional<std::string> id;
  std::optional<std::string> version;
  std::optional<std::string> nonce;      // base64 challenge, any length
  std::optional<std::string> signature;  // base64 Ed25519 signature
  std::optional<std::string> endpoint;
  bool online = false;
  std::optional<std::string> target_id;
  std::optional<std::string> to_id;
  std::optional<std::string> to_pubkey;
  std::optional<std::string> to_endpoint;
  std::optional<std::string> from_id;
  std::optional<std::string> from_pubkey;
  std::optional<std::string> from_endpoint;
  std::optional<std::string> ticket;
  std::optional<std::string> code;
  std::optional<std::string> message;
  std::optional<std::string> reason;
  // Ours, beyond the common vocabulary: the names of the features a device offers, separated by
  // blanks ("features", "connect_ready", "incoming"); in "registered", present when the server
  // carries such lists at all. Peers that do not know it skip it, and it is never written when
  // absent, so nothing changes for them.
  std::optional<std::string> features;

  bool operator==(const Msg&) const = default;
};

// Compact JSON, keys in field order. Fails (kind InvalidData) only when a string is not valid
// UTF-8, which JSON cannot carry.
Result<std::string> serialize_msg(const Msg& m);

// The same for text known to be UTF-8; an invalid sequence comes out as U+FFFD instead.
std::string to_json(const Msg& m);

// Reads exactly one JSON object as a Msg: `type` required; any key order; a key twice refused;
// unknown keys skipped whatever their value; null string fields absent; wrong JSON types refused;
// nesting deeper than 128 levels refused; only JSON white space after the object.
// Errors have kind InvalidData and carry the JSON reader's description.
Result<Msg> parse_msg(std::string_view json);

}  // namespace kalondra::protocol
