// Started by program_test: a program with the same manifest as ours, which prints what the
// system made of it in this process: the ANSI code page and the DPI awareness of its thread.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <cstdio>

int main() {
  // The awareness itself: wine tells per-monitor contexts apart by it alone, not by version.
  const char* awareness = "otra";
  switch (::GetAwarenessFromDpiAwarenessContext(::GetThreadDpiAwarenessContext())) {
    case DPI_AWARENESS_PER_MONITOR_AWARE:
      awareness = "por monitor";
      break;
    case DPI_AWARENESS_SYSTEM_AWARE:
      awareness = "de sistema";
      break;
    case DPI_AWARENESS_UNAWARE:
      awareness = "ninguna";
      break;
    default:
      break;
  }
  char text[128];
  const int length =
      std::snprintf(text, sizeof text, "página de códigos %u\nescala %s\n", ::GetACP(), awareness);
  DWORD written = 0;
  ::WriteFile(::GetStdHandle(STD_OUTPUT_HANDLE), text, static_cast<DWORD>(length), &written,
              nullptr);
  return 0;
}
