#pragma once
// What the tests need from the system they run on, behind one header: the environment, the
// process's standard streams and the file modes. The implementations live in linux/ and
// windows/, so that test bodies stay the same on every system.

#include <functional>
#include <optional>
#include <string>

namespace kalondra::testing {

// Sets the environment variable `name` to `value`, or removes it when `value` is nullopt.
void set_environment(const std::string& name, const std::optional<std::string>& value);

// True where files and folders carry POSIX permission bits (owner, group, others); where they
// do not, the checks of those bits do not apply.
bool has_posix_modes();

// True when the tests run under wine on Linux rather than on Windows itself; for the few checks
// of system behaviour wine does not have, which then say so instead of passing.
bool running_under_wine();

enum class StdStream { Out, Err };

// The bytes that reached the process's standard stream `which` while `write` ran, the stream
// being a pipe meanwhile. `write` must write less than a pipe holds (some kilobytes).
std::string captured_output(StdStream which, const std::function<void()>& write);

// Runs `write` while the process has no stream `which` at all.
void with_stream_missing(StdStream which, const std::function<void()>& write);

// Runs `write` while `which` is a pipe whose reading end is already closed.
void with_reader_gone(StdStream which, const std::function<void()>& write);

}  // namespace kalondra::testing
