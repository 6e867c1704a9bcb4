#pragma once
// The command line: the usage text and the parser that turns the arguments into a RunConfig.

#include <span>
#include <string>
#include <variant>

#include "main/run_config.h"

namespace kalondra::main {

// The usage text, whole, ending with a line break.
std::string usage_text();

// The parser stopped at the usage text: `message` (possibly empty) goes to the standard error
// stream before it, and the process ends with status 2.
struct UsageExit {
  std::string message;
};

// One pass from left to right; the last value of a repeated option wins. Never exits.
std::variant<RunConfig, UsageExit> parse_arguments(std::span<const std::string> args);

// parse_arguments for the program: on UsageExit prints the message and the usage text and ends
// the process with status 2.
RunConfig parse_args(std::span<const std::string> args);

// Writes the usage text to the standard error stream and ends the process with status 2.
[[noreturn]] void print_usage_and_exit();

}  // namespace kalondra::main
