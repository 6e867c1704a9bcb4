// Writes each argument the platform layer hands over, as hexadecimal bytes, one per line: the
// Windows platform test starts it with command lines no narrow string can carry.

#include <cstdio>
#include <string>

#include "platform/platform.h"

int main(int argc, char** argv) {
  std::string out;
  for (const std::string& argument : kalondra::platform::program_arguments(argc, argv)) {
    for (unsigned char c : argument) {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%02x", c);
      out += hex;
    }
    out += '\n';
  }
  kalondra::platform::write_stdout(out);
  return 0;
}
