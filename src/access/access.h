#pragma once
// The password exchange on the whole secure channel, right after the handshake and before the
// session splits it: the viewer sends Auth, the host answers AuthOk or AuthFail. Exactly one
// record each way on success. Passwords are compared as bytes, never folded or trimmed.

#include <chrono>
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

}  // namespace kalondra::access
