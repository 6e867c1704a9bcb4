/*
 * Turns a command line into an exit status. Parsing yields either a usage exit or a configuration,
 * which goes to the injected mode runner, and its error or exception becomes a log file and a
 * report. Text leaves through the Console callbacks, so a caller can capture it.
 */
#include "main/entry.h"

#include <exception>
#include <variant>

#include "base/fill.h"
#include "identity/identity.h"
#include "main/args.h"
#include "platform/platform.h"
#include "platform/utf8.h"

namespace kalondra::main {

std::string version_text() { return fill("0.1.0 ({})", "2026-08-21-1132"); }

Console Console::standard() {
  return Console{[](std::string_view text) { platform::write_stdout(text); },
                 [](std::string_view text) { platform::write_stderr(text); }};
}

void write_failure_log(const Error& error, const Console& console) {
  auto identity_path = identity::default_identity_path();
  if (!identity_path) return;
  std::filesystem::path log = identity_path->parent_path() / "kalondra.log";
  // Failures to create or write are ignored: the report below is still printed.
  (void)platform::create_folders(log.parent_path());
  (void)platform::write_file(log, fill("kalondra {}\n\n{}\n", version_text(), error.one_line()));
  console.err(fill("detalles en {}\n", platform::path_text(log)));
}

int entry(std::span<const std::string> args, const Console& console, const ModeRunner& run_mode) {
  console.out(fill("kalondra {}\n", version_text()));
  auto parsed = parse_arguments(args);
  if (auto* usage = std::get_if<UsageExit>(&parsed)) {
    // A usage exit returns before the mode runner is called and writes no log.
    console.err(usage->message);
    console.err(usage_text());
    return 2;
  }
  Result<> result;
  try {
    // UsageExit was ruled out above, so the variant holds the RunConfig.
    result = run_mode(std::get<RunConfig>(parsed));
  } catch (const std::exception& e) {
    // Nothing should throw this far; if something does, it is still reported and logged.
    result = fail(fill("fallo interno: {}", e.what()));
  }
  if (result) return 0;
  // Logging first puts the "detalles en" line before the error itself; the log gets the one-line
  // form, the console the multi-line one.
  write_failure_log(result.error(), console);
  console.err(fill("Error: {}\n", result.error().multi_line()));
  return 1;
}

}  // namespace kalondra::main
