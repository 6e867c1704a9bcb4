/*
 * Runs a child program with its output and error streams on one pipe, and finds files that sit
 * next to the running executable. The parent closes its copy of the writing end straight after the
 * launch, so the reader thread sees the end of the pipe once the child is gone. The exit code is
 * taken after the process has ended, and the reader is joined before the text is returned.
 */
#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX  // libstdc++ for mingw defines it already
#define NOMINMAX
#endif
#include "support/windows/run_program.h"

#include <windows.h>

#include <thread>

namespace kalondra::testing {

ProgramRun run_program(const std::filesystem::path& program, const std::wstring& arguments,
                       unsigned seconds) {
  ProgramRun run;
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE read_end = nullptr, write_end = nullptr;
  // A failed pipe or launch returns the default result, with started false and no output.
  if (!::CreatePipe(&read_end, &write_end, &inherit, 0)) return run;
  ::SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = nullptr;
  startup.hStdOutput = write_end;
  startup.hStdError = write_end;
  // The command line needs a writable buffer, because CreateProcessW may modify it in place.
  std::wstring command = L"\"" + program.native() + L"\" " + arguments;
  PROCESS_INFORMATION process{};
  const BOOL created = ::CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, TRUE, 0,
                                        nullptr, nullptr, &startup, &process);
  ::CloseHandle(write_end);
  if (!created) {
    ::CloseHandle(read_end);
    return run;
  }
  run.started = true;
  // Read on a thread of its own: a program blocked on a full pipe would never end.
  std::thread reader([&] {
    char buffer[4096];
    DWORD got = 0;
    while (::ReadFile(read_end, buffer, sizeof buffer, &got, nullptr) && got > 0)
      run.output.append(buffer, got);
  });
  // Ending a process is asynchronous, so the second wait is needed before its exit code can be
  // read.
  if (::WaitForSingleObject(process.hProcess, seconds * 1000) != WAIT_OBJECT_0)
    ::TerminateProcess(process.hProcess, STILL_ACTIVE);
  ::WaitForSingleObject(process.hProcess, INFINITE);
  DWORD code = 0;
  ::GetExitCodeProcess(process.hProcess, &code);
  run.status = code;
  reader.join();  // the pipe ends once the program (and whatever inherited it) is gone
  ::CloseHandle(read_end);
  ::CloseHandle(process.hThread);
  ::CloseHandle(process.hProcess);
  return run;
}

std::filesystem::path beside_this_program(const std::wstring& name) {
  std::wstring self(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length =
        ::GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size()));
    // A truncated path returns the full buffer size, so the buffer doubles, 260 to 520, until the
    // length is smaller.
    if (length < self.size()) {
      self.resize(length);
      break;
    }
    self.resize(self.size() * 2);
  }
  return std::filesystem::path(self).parent_path() / name;
}

}  // namespace kalondra::testing
