#pragma once
// Runs a Windows program with a command line given as UTF-16 text, so that a test can hand it
// what no narrow string holds (an unpaired surrogate, say). Windows only.

#include <filesystem>
#include <string>

namespace kalondra::testing {

struct ProgramRun {
  bool started = false;
  unsigned long status = 0;  // the exit code
  std::string output;        // standard output and standard error, interleaved
};

// Runs `program` with `arguments` after its quoted name on the command line, waits for it
// (at most `seconds`; then it is ended and the status is 259) and collects what it wrote.
ProgramRun run_program(const std::filesystem::path& program, const std::wstring& arguments,
                       unsigned seconds = 120);

// The file `name` beside this test executable.
std::filesystem::path beside_this_program(const std::wstring& name);

}  // namespace kalondra::testing
