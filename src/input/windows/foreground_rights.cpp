// Integrity levels and the input desktop through the token and desktop calls.

#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX  // libstdc++ for mingw defines it already
#define NOMINMAX
#endif
#include <windows.h>

#include "input/windows/foreground_rights.h"

#include <memory>
#include <type_traits>
#include <vector>

#include "input/refusal_notice.h"

namespace kalondra::input::platform {

namespace {

struct HandleCloser {
  void operator()(HANDLE h) const { CloseHandle(h); }
};
using Handle = std::unique_ptr<std::remove_pointer_t<HANDLE>, HandleCloser>;

std::optional<std::uint32_t> token_integrity(HANDLE process) {
  HANDLE raw = nullptr;
  if (!OpenProcessToken(process, TOKEN_QUERY, &raw)) return std::nullopt;
  const Handle token(raw);
  DWORD size = 0;
  GetTokenInformation(token.get(), TokenIntegrityLevel, nullptr, 0, &size);
  if (size < sizeof(TOKEN_MANDATORY_LABEL)) return std::nullopt;
  std::vector<unsigned char> buffer(size);
  if (!GetTokenInformation(token.get(), TokenIntegrityLevel, buffer.data(), size, &size))
    return std::nullopt;
  const auto* label = reinterpret_cast<const TOKEN_MANDATORY_LABEL*>(buffer.data());
  const PSID sid = label->Label.Sid;
  if (!sid || !IsValidSid(sid)) return std::nullopt;
  const UCHAR count = *GetSidSubAuthorityCount(sid);
  if (count == 0) return std::nullopt;
  return static_cast<std::uint32_t>(*GetSidSubAuthority(sid, count - 1u));
}

}  // namespace

std::optional<std::uint32_t> process_integrity(std::uint32_t process_id) {
  const Handle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, process_id));
  if (!process) return std::nullopt;
  return token_integrity(process.get());
}

std::optional<std::uint32_t> own_integrity() { return token_integrity(GetCurrentProcess()); }

std::optional<std::uint32_t> foreground_process() {
  const HWND window = GetForegroundWindow();
  if (!window) return std::nullopt;
  DWORD process = 0;
  if (!GetWindowThreadProcessId(window, &process) || process == 0) return std::nullopt;
  return static_cast<std::uint32_t>(process);
}

bool input_desktop_opens() {
  // The secure desktop lets no user process open it; the desktop we run on does.
  const HDESK desktop = OpenInputDesktop(0, FALSE, DESKTOP_SWITCHDESKTOP);
  if (!desktop) return false;
  CloseDesktop(desktop);
  return true;
}

ForegroundRights::ForegroundRights() : own_(own_integrity()) {}

std::optional<Error> ForegroundRights::obstacle() {
  const auto process = foreground_process();
  if (!process) return std::nullopt;  // nothing in front to tell about
  if (process != process_) {
    process_ = process;
    outranks_ =
        *process != GetCurrentProcessId() && foreground_outranks(process_integrity(*process), own_);
  }
  if (!outranks_) return std::nullopt;
  return Error(kHigherRightsWindow, ErrorKind::Denied);
}

Error refused_input() {
  if (!input_desktop_opens()) return Error(kSecureDesktop, ErrorKind::Denied);
  return Error(
      "Windows rechazó el evento: la ventana activa puede requerir permisos de administrador",
      ErrorKind::Denied);
}

}  // namespace kalondra::input::platform
