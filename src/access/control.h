#pragma once
// The access messages exchanged right after the handshake, as the payload of control records:
// one compact JSON object whose `type` names the variant.
//
//   Auth          {"type":"auth","password":"..."}        viewer → host
//   AuthOk        {"type":"auth_ok"}                       host → viewer
//   AuthFail      {"type":"auth_fail","reason":"..."}      host → viewer
//   SessionError  {"type":"session_error","reason":"..."}  host → viewer

#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "base/error.h"

namespace kalondra::access {

struct Auth {
  std::string password;
  bool operator==(const Auth&) const = default;
};
struct AuthOk {
  bool operator==(const AuthOk&) const = default;
};
struct AuthFail {
  std::string reason;
  bool operator==(const AuthFail&) const = default;
};
struct SessionError {
  std::string reason;
  bool operator==(const SessionError&) const = default;
};

using Control = std::variant<Auth, AuthOk, AuthFail, SessionError>;

// Compact JSON, `type` first, then the variant's field. Text that is not valid UTF-8 is written
// with U+FFFD in place of the bad bytes.
std::vector<std::uint8_t> encode_control(const Control& control);

// One JSON object: `type` one of the four values; the variant's own field present once and a
// string; other keys ignored whatever their value; nesting up to 128 levels; only JSON white
// space after the object. Errors have kind InvalidData.
Result<Control> decode_control(std::span<const std::uint8_t> json);

}  // namespace kalondra::access
