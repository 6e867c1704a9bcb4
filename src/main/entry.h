#pragma once
// The program's entry: version line, command line, mode dispatch, and the outermost error
// handling (log file, "Error:" report, exit status).

#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "main/run_config.h"

namespace kalondra::main {

// "0.1.0 (2026-08-21-1132)": the program version and its build stamp.
std::string version_text();

// Where the entry writes. The program uses the process's standard streams; tests collect text.
struct Console {
  std::function<void(std::string_view)> out;
  std::function<void(std::string_view)> err;

  static Console standard();
};

using ModeRunner = std::function<Result<>(const RunConfig&)>;

// Runs the program with `args` (without the program's own name) and returns the exit status:
// 0 success, 1 an error reached the entry, 2 the usage text was printed. `run_mode` is the mode
// dispatch (`run` in the program).
int entry(std::span<const std::string> args, const Console& console, const ModeRunner& run_mode);

// Replaces "kalondra.log" beside the default identity file with the one-line form of `error`
// and names it on the error stream. Every failure here is ignored; when the default identity
// path cannot be determined nothing at all is done.
void write_failure_log(const Error& error, const Console& console);

}  // namespace kalondra::main
