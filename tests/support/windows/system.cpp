#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX  // libstdc++ for mingw defines it already
#define NOMINMAX
#endif
#include "support/system.h"

#include <windows.h>

#include <cstdlib>

namespace kalondra::testing {
namespace {

DWORD handle_id(StdStream which) {
  return which == StdStream::Out ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE;
}

// Runs `write` with the standard handle `which` replaced by `replacement`.
void with_handle(StdStream which, HANDLE replacement, const std::function<void()>& write) {
  const HANDLE saved = ::GetStdHandle(handle_id(which));
  ::SetStdHandle(handle_id(which), replacement);
  write();
  ::SetStdHandle(handle_id(which), saved);
}

}  // namespace

void set_environment(const std::string& name, const std::optional<std::string>& value) {
  // The C runtime's copy is the one getenv reads; an empty value removes the variable.
  ::_putenv_s(name.c_str(), value ? value->c_str() : "");
  ::SetEnvironmentVariableA(name.c_str(), value ? value->c_str() : nullptr);
}

bool has_posix_modes() { return false; }

std::string captured_output(StdStream which, const std::function<void()>& write) {
  HANDLE read_end = nullptr, write_end = nullptr;
  if (!::CreatePipe(&read_end, &write_end, nullptr, 1 << 16)) return "(sin tubería)";
  with_handle(which, write_end, write);
  ::CloseHandle(write_end);
  std::string out;
  char buffer[4096];
  DWORD got = 0;
  while (::ReadFile(read_end, buffer, sizeof buffer, &got, nullptr) && got > 0)
    out.append(buffer, got);
  ::CloseHandle(read_end);
  return out;
}

void with_stream_missing(StdStream which, const std::function<void()>& write) {
  with_handle(which, nullptr, write);
}

void with_reader_gone(StdStream which, const std::function<void()>& write) {
  HANDLE read_end = nullptr, write_end = nullptr;
  if (!::CreatePipe(&read_end, &write_end, nullptr, 0)) return;
  ::CloseHandle(read_end);  // writes now fail with ERROR_NO_DATA
  with_handle(which, write_end, write);
  ::CloseHandle(write_end);
}

bool running_under_wine() {
  // wine's ntdll exports its version; Windows' does not.
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

}  // namespace kalondra::testing
