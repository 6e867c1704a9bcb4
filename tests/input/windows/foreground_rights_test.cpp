// The integrity queries against this process and a window of its own. wine gives every process
// the same level, so the case of a window with more rights is checked by the decision's table
// (refusal_notice_test.cpp); here the queries must read real levels and find nothing in the way.

#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX  // libstdc++ for mingw defines it already
#define NOMINMAX
#endif
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <thread>

#include "input/refusal_notice.h"
#include "input/windows/foreground_rights.h"

namespace kalondra::input::platform {
namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t kUntrusted = 0x0000, kProtected = 0x5000;

TEST(ForegroundRightsTest, ReadsTheIntegrityLevelOfProcesses) {
  const auto own = own_integrity();
  ASSERT_TRUE(own) << "GetTokenInformation(TokenIntegrityLevel): error " << GetLastError();
  EXPECT_GE(*own, kUntrusted);
  EXPECT_LE(*own, kProtected);
  EXPECT_EQ(process_integrity(GetCurrentProcessId()), own);

  // Another process of ours: the same level, so it does not outrank us.
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION child{};
  wchar_t command[] = L"cmd.exe /c ping -n 3 127.0.0.1 >nul";
  if (CreateProcessW(nullptr, command, nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr,
                     &startup, &child)) {
    EXPECT_EQ(process_integrity(child.dwProcessId), own);
    EXPECT_FALSE(foreground_outranks(process_integrity(child.dwProcessId), own));
    TerminateProcess(child.hProcess, 0);
    WaitForSingleObject(child.hProcess, 5000);
    CloseHandle(child.hThread);
    CloseHandle(child.hProcess);
  } else {
    ADD_FAILURE() << "CreateProcessW(cmd.exe): error " << GetLastError();
  }

  // No process has the ID 0xFFFFFFF0 (IDs are multiples of 4): nothing to read.
  EXPECT_EQ(process_integrity(0xFFFFFFF0u), std::nullopt);
}

TEST(ForegroundRightsTest, NothingInTheWayOfAWindowOfOurOwn) {
  EXPECT_TRUE(input_desktop_opens()) << "the input desktop is this process's own";
  EXPECT_EQ(
      refused_input().one_line(),
      "Windows rechazó el evento: la ventana activa puede requerir permisos de administrador");

  WNDCLASSW type{};
  type.lpfnWndProc = DefWindowProcW;
  type.hInstance = GetModuleHandleW(nullptr);
  type.lpszClassName = L"kalondra-prueba-permisos";
  RegisterClassW(&type);
  const HWND window =
      CreateWindowExW(WS_EX_TOPMOST, type.lpszClassName, L"permisos", WS_POPUP | WS_VISIBLE, 10, 10,
                      200, 100, nullptr, nullptr, type.hInstance, nullptr);
  if (!window) GTEST_SKIP() << "wine no tiene escritorio; arranque antes scripts/wine-run --start";
  SetForegroundWindow(window);
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (GetForegroundWindow() != window && std::chrono::steady_clock::now() < until) {
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(GetForegroundWindow(), window);
  EXPECT_EQ(foreground_process(), GetCurrentProcessId());
  ForegroundRights rights;
  EXPECT_EQ(rights.obstacle(), std::nullopt);
  EXPECT_EQ(rights.obstacle(), std::nullopt);  // the second time from what it remembered
  DestroyWindow(window);
}

}  // namespace
}  // namespace kalondra::input::platform
