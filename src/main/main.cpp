/*
 * Prepares the process before reading its arguments, then returns the entry's status as exit code.
 */
#include "main/entry.h"
#include "main/modes.h"
#include "platform/platform.h"

int main(int argc, char** argv) {
  kalondra::platform::prepare_process();
  auto args = kalondra::platform::program_arguments(argc, argv);
  return kalondra::main::entry(args, kalondra::main::Console::standard(), kalondra::main::run);
}
