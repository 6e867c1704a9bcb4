#pragma once
// The password exchange on the whole secure channel, right after the handshake and before the
// session splits it: the viewer sends Auth, the host answers AuthOk or AuthFail. Exactly one
// record each way on success. Passwords are compared as bytes, never folded or trimmed.

#include <chrono>
#include <cstdint>
#include <string>

#include "base/byte_stream.h"
#include "base/error.h"
#include "access/password_throttle.h"
#include "secure/channel.h"

namespace kalondra::access {

// How long the host waits for the viewer's password record.
inline constexpr std::chrono::steady_clock::duration kPasswordWait = std::chrono::seconds(60);

// Host side. `limit` bounds only the wait for the record; when it runs out the stream is
// abandoned (reset). With a throttle, a wrong password is answered only after the wait it sets
// for `viewer` (the viewer's public key). Every failure carries the outer context "permiso
// denegado".
Task<Result<>> grant_access(secure::SecureChannel& channel, std::string password,
                            std::chrono::steady_clock::duration limit = kPasswordWait,
                            PasswordThrottle* throttle = nullptr, std::string viewer = {});

// Viewer side: sends `password` unchanged and waits, without a limit, for the answer. Every
// failure carries the outer context "no se pudo entrar".
Task<Result<>> request_access(secure::SecureChannel& channel, std::string password);

// The same exchange when both ends agreed on a password-bound key exchange (CPace): the password
// never travels. Each end sends a share computed from the password and the session's digest;
// the viewer then proves that it derived the same key (its confirmation tag), and the host, once
// convinced, proves it in return. Both ends then mix that key into both record keys, so every
// later record also depends on the password. A wrong password, or anybody in the middle of the
// handshake, fails the viewer's proof: the host answers AuthFail ("contraseña incorrecta"),
// counted by the throttle like a wrong Auth. Same limits and outer contexts as above.
//
// On the stream each message is the plaintext of one record: kPasswordProofKind, a step byte
// (kShareStep, kConfirmStep), then the share (32 bytes) or the tag (64 bytes).
inline constexpr std::uint8_t kPasswordProofKind = 32;
inline constexpr std::uint8_t kShareStep = 1;
inline constexpr std::uint8_t kConfirmStep = 2;

Task<Result<>> grant_access_bound(secure::SecureChannel& channel, std::string password,
                                  std::chrono::steady_clock::duration limit = kPasswordWait,
                                  PasswordThrottle* throttle = nullptr, std::string viewer = {});
Task<Result<>> request_access_bound(secure::SecureChannel& channel, std::string password);

}  // namespace kalondra::access
