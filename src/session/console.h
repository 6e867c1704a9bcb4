#pragma once
// Where a session's console lines go: the standard output and error streams in the program, a
// recorder in tests. Each call carries one or more whole lines, line feeds included, and may
// come from any thread.

#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>

namespace kalondra::session {

using LineSink = std::function<void(std::string_view)>;

struct Console {
  LineSink out;  // results and progress
  LineSink err;  // failures and warnings
};

// The verification code's line, line feed included, printed by both ends once the session is
// established.
std::string code_line(std::string_view code);

// The process's standard output and error streams, unbuffered; nothing when a stream is missing.
Console system_console();

// An ostream that hands what was written to `sink` at each flush (std::flush, std::endl), for
// code that reports on streams. Used by one thread at a time.
std::unique_ptr<std::ostream> sink_stream(LineSink sink);

}  // namespace kalondra::session
