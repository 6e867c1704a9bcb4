#pragma once
// The built program, run as a user would run it.

#include <filesystem>
#include <string>
#include <vector>

namespace kalondra::main {

struct Outcome {
  int status = -1;  // the exit status, or -1 when it did not exit normally
  std::string out, err;
};

// Runs the program with `args` until it ends. HOME is `home` and no XDG_ variable is set, so its
// files go below `home`; its standard output and error are kept in `scratch`.
Outcome run_program(const std::vector<std::string>& args, const std::filesystem::path& home,
                    const std::filesystem::path& scratch);

}  // namespace kalondra::main
