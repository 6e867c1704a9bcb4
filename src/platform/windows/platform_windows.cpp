// clang-format off
#include <windows.h>  // before the other system headers, which need its types
#include <bcrypt.h>
#include <shellapi.h>
#include <shlobj.h>
// clang-format on
#include <sodium.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "base/utf8.h"
#include "platform/platform.h"

namespace kalondra::platform {
namespace {

Error os_error(DWORD code) {
  return Error(std::system_category().message(static_cast<int>(code)), ErrorKind::Io);
}

struct HandleCloser {
  void operator()(HANDLE h) const {
    if (h != INVALID_HANDLE_VALUE && h != nullptr) ::CloseHandle(h);
  }
};
using UniqueHandle = std::unique_ptr<void, HandleCloser>;

struct TaskMemFree {
  void operator()(wchar_t* p) const { ::CoTaskMemFree(p); }
};

std::optional<std::filesystem::path> known_folder(REFKNOWNFOLDERID id) {
  wchar_t* raw = nullptr;
  HRESULT hr = ::SHGetKnownFolderPath(id, 0, nullptr, &raw);
  std::unique_ptr<wchar_t, TaskMemFree> owned(raw);  // freed on failure too
  if (FAILED(hr) || raw == nullptr) return std::nullopt;
  return std::filesystem::path(raw);
}

Result<> write_whole(const std::filesystem::path& path, std::string_view data, bool sync) {
  UniqueHandle file(::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
  if (file.get() == INVALID_HANDLE_VALUE) return std::unexpected(os_error(::GetLastError()));
  while (!data.empty()) {
    DWORD chunk = data.size() > 0x40000000 ? 0x40000000 : static_cast<DWORD>(data.size());
    DWORD written = 0;
    if (!::WriteFile(file.get(), data.data(), chunk, &written, nullptr)) {
      return std::unexpected(os_error(::GetLastError()));
    }
    data.remove_prefix(written);
  }
  if (sync && !::FlushFileBuffers(file.get())) return std::unexpected(os_error(::GetLastError()));
  return {};
}

void write_handle(DWORD which, std::string_view text) {
  HANDLE h = ::GetStdHandle(which);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return;  // no console and no redirection
  DWORD mode = 0;
  if (::GetConsoleMode(h, &mode)) {
    // A console shows bytes in its own code page, which is seldom UTF-8: it gets the text as
    // UTF-16, and its code page (shared with the shell that started us) stays as it was.
    const int size = static_cast<int>(std::min<std::size_t>(text.size(), 0x7FFFFFFF));
    const int units = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), size, nullptr, 0);
    if (units <= 0) return;
    std::wstring wide(static_cast<std::size_t>(units), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, text.data(), size, wide.data(), units);
    std::wstring_view rest(wide);
    while (!rest.empty()) {
      DWORD written = 0;
      const DWORD chunk = rest.size() > 0x4000 ? 0x4000 : static_cast<DWORD>(rest.size());
      if (!::WriteConsoleW(h, rest.data(), chunk, &written, nullptr) || written == 0) return;
      rest.remove_prefix(written);
    }
    return;
  }
  while (!text.empty()) {
    DWORD written = 0;
    DWORD chunk = text.size() > 0x10000 ? 0x10000 : static_cast<DWORD>(text.size());
    if (!::WriteFile(h, text.data(), chunk, &written, nullptr) || written == 0) return;
    text.remove_prefix(written);
  }
}

// Whether the process was given `which` (a console, a pipe, a file, NUL).
bool stream_given(DWORD which) {
  HANDLE h = ::GetStdHandle(which);
  return h != nullptr && h != INVALID_HANDLE_VALUE && ::GetFileType(h) != FILE_TYPE_UNKNOWN;
}

// A program of the graphical subsystem started from a console gets neither that console nor
// standard streams, so its lines would go nowhere. When a stream is missing and the process that
// started us has a console, the missing streams (and only those: a redirection stays as it was
// given) write to that console, through the system's handles and through the C library's. Started
// from Explorer there is no such console, and the missing streams stay missing.
void attach_to_parent_console() {
  const bool out_given = stream_given(STD_OUTPUT_HANDLE);
  const bool err_given = stream_given(STD_ERROR_HANDLE);
  if (out_given && err_given) return;
  if (!::AttachConsole(ATTACH_PARENT_PROCESS)) return;
  const std::pair<DWORD, FILE*> streams[] = {{STD_OUTPUT_HANDLE, stdout},
                                             {STD_ERROR_HANDLE, stderr}};
  for (const auto& [which, file] : streams) {
    if (which == STD_OUTPUT_HANDLE ? out_given : err_given) continue;
    HANDLE console =
        ::CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                      nullptr, OPEN_EXISTING, 0, nullptr);
    if (console == INVALID_HANDLE_VALUE) continue;
    ::SetStdHandle(which, console);
    (void)std::freopen("CONOUT$", "w", file);
  }
}

}  // namespace

std::optional<std::filesystem::path> roaming_config_home() {
  return known_folder(FOLDERID_RoamingAppData);
}

std::optional<std::filesystem::path> local_data_home() {
  return known_folder(FOLDERID_LocalAppData);
}

std::filesystem::path app_config_folder(const std::filesystem::path& roaming) {
  return roaming / L"qoru" / L"kalondra" / L"config";
}

void ensure_sodium() {
  static const int status = sodium_init();
  if (status < 0) std::abort();
}

void fill_random(std::span<std::uint8_t> out) {
  // The system-preferred generator; it does not fail with valid arguments.
  while (!out.empty()) {
    ULONG chunk = out.size() > 0x10000000 ? 0x10000000 : static_cast<ULONG>(out.size());
    if (!BCRYPT_SUCCESS(
            ::BCryptGenRandom(nullptr, out.data(), chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
      std::abort();
    }
    out = out.subspan(chunk);
  }
}

Result<std::optional<std::string>> read_file(const std::filesystem::path& path) {
  UniqueHandle file(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE,
                                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (file.get() == INVALID_HANDLE_VALUE) {
    DWORD code = ::GetLastError();
    switch (code) {
      case ERROR_FILE_NOT_FOUND:
      case ERROR_PATH_NOT_FOUND:
      case ERROR_INVALID_DRIVE:
      case ERROR_BAD_NETPATH:
      case ERROR_BAD_NET_NAME:
        return std::optional<std::string>();
      default:
        return std::unexpected(os_error(code));
    }
  }
  std::string content;
  char buffer[4096];
  for (;;) {
    DWORD got = 0;
    if (!::ReadFile(file.get(), buffer, sizeof buffer, &got, nullptr)) {
      return std::unexpected(os_error(::GetLastError()));
    }
    if (got == 0) break;
    content.append(buffer, got);
  }
  return std::optional<std::string>(std::move(content));
}

Result<> create_folders(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return std::unexpected(Error(ec.message(), ErrorKind::Io));
  return {};
}

Result<> write_private_file(const std::filesystem::path& path, std::string_view data) {
  // The roaming profile folder is already private to the user.
  return write_whole(path, data, true);
}

Result<> write_file(const std::filesystem::path& path, std::string_view data) {
  return write_whole(path, data, false);
}

Result<> replace_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING)) return {};
  DWORD code = ::GetLastError();
  if (code != ERROR_ACCESS_DENIED) return std::unexpected(os_error(code));
  // Refused while another process has the target open: rename through the file handle.
  UniqueHandle file(::CreateFileW(from.c_str(), DELETE | SYNCHRONIZE,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (file.get() == INVALID_HANDLE_VALUE) return std::unexpected(os_error(code));
  std::wstring target = to.wstring();
  std::size_t size = sizeof(FILE_RENAME_INFO) + target.size() * sizeof(wchar_t);
  auto info_bytes = std::make_unique<std::uint8_t[]>(size);
  auto* info = reinterpret_cast<FILE_RENAME_INFO*>(info_bytes.get());
  info->ReplaceIfExists = TRUE;
  info->RootDirectory = nullptr;
  info->FileNameLength = static_cast<DWORD>(target.size() * sizeof(wchar_t));
  std::memcpy(info->FileName, target.c_str(), info->FileNameLength);
  if (!::SetFileInformationByHandle(file.get(), FileRenameInfo, info, static_cast<DWORD>(size))) {
    return std::unexpected(os_error(::GetLastError()));
  }
  return {};
}

void write_stdout(std::string_view text) { write_handle(STD_OUTPUT_HANDLE, text); }
void write_stderr(std::string_view text) { write_handle(STD_ERROR_HANDLE, text); }

std::vector<std::string> program_arguments(int, char**) {
  std::vector<std::string> out;
  int count = 0;
  wchar_t** args = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (args == nullptr) return out;
  for (int i = 1; i < count; ++i) {
    // A lone surrogate keeps its own (ill-formed) form instead of silently becoming U+FFFD,
    // so that the argument checks can refuse it.
    std::string text;
    for (const wchar_t* p = args[i]; *p != 0; ++p) {
      char32_t c = static_cast<std::uint16_t>(*p);
      if (c >= 0xD800 && c <= 0xDBFF && p[1] >= 0xDC00 && p[1] <= 0xDFFF) {
        c = 0x10000 + ((c - 0xD800) << 10) + (static_cast<std::uint16_t>(p[1]) - 0xDC00);
        ++p;
      }
      append_utf8_unchecked(text, c);
    }
    out.push_back(std::move(text));
  }
  ::LocalFree(args);
  return out;
}

void prepare_process() { attach_to_parent_console(); }

void accept_stop_signals() {}

std::optional<int> reload_signal() { return std::nullopt; }

bool stderr_is_journal() { return false; }

}  // namespace kalondra::platform
