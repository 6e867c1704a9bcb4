// The Windows programs as they are built: their manifests as the system reads them, their version
// resources and icons; the system's own texts (its error messages) reaching their output as UTF-8;
// and where kalondra.exe, a program of the graphical subsystem, writes when a process with a
// console starts it.

#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX  // libstdc++ for mingw defines it already
#define NOMINMAX
#endif
#include <gtest/gtest.h>
#include <windows.h>
#include <winver.h>

#include <boost/system/error_code.hpp>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/utf8.h"
#include "support/windows/run_program.h"

namespace {

using kalondra::platform::is_valid_utf8;
using kalondra::platform::path_text;
using kalondra::testing::beside_this_program;

// The programs of this build, found from this test's own folder (tests\program).
std::filesystem::path built(const std::wstring& relative) {
  return beside_this_program(L"..\\..\\" + relative).lexically_normal();
}

struct Program {
  const char* what;
  std::filesystem::path path;
  std::wstring file_name;
};

std::vector<Program> programs() {
  return {{"kalondra.exe", built(L"src\\main\\kalondra.exe"), L"kalondra.exe"},
          {"kalondra-server.exe", built(L"src\\rendezvous\\kalondra-server.exe"),
           L"kalondra-server.exe"}};
}

std::string utf8(std::wstring_view wide) {
  if (wide.empty()) return {};
  const int size = ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()),
                                         nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(size), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), size,
                        nullptr, nullptr);
  return out;
}

// The system's text for `code` in the user's language, as the C++ and Boost libraries hand it on:
// from the wide function, in UTF-8, without the final line break and full stop.
std::string system_text(DWORD code) {
  wchar_t buffer[1024];
  DWORD length = ::FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                  nullptr, code, 0, buffer, 1024, nullptr);
  while (length > 0 &&
         (buffer[length - 1] == L'\n' || buffer[length - 1] == L'\r' || buffer[length - 1] == L' '))
    --length;
  if (length > 0 && buffer[length - 1] == L'.') --length;
  return utf8(std::wstring_view(buffer, length));
}

bool ascii(std::string_view text) {
  for (unsigned char c : text)
    if (c >= 0x80) return false;
  return true;
}

// A pipe whose writing end the program inherits. It is read by polling while the program runs
// and once more when it has ended, not until the end of the stream: a process that the program
// starts (wine's desktop process, for the first window program) may inherit the writing end and
// outlive it.
class Collector {
 public:
  Collector() {
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    ::CreatePipe(&read_, &write_, &inherit, 0);
    ::SetHandleInformation(read_, HANDLE_FLAG_INHERIT, 0);
  }
  ~Collector() {
    close_writer();
    if (read_ != nullptr) ::CloseHandle(read_);
  }
  Collector(const Collector&) = delete;
  Collector& operator=(const Collector&) = delete;

  HANDLE writer() const { return write_; }
  void close_writer() {
    if (write_ != nullptr) ::CloseHandle(write_);
    write_ = nullptr;
  }
  // Takes in what the pipe holds now.
  void drain() {
    DWORD available = 0;
    while (::PeekNamedPipe(read_, nullptr, 0, nullptr, &available, nullptr) && available > 0) {
      char buffer[4096];
      DWORD got = 0;
      if (!::ReadFile(read_, buffer, std::min<DWORD>(available, sizeof buffer), &got, nullptr) ||
          got == 0)
        return;
      text_.append(buffer, got);
    }
  }
  const std::string& text() const { return text_; }

 private:
  HANDLE read_ = nullptr;
  HANDLE write_ = nullptr;
  std::string text_;
};

struct ConsoleRun {
  DWORD status = 0;
  std::string out, err;  // what reached the pipes the program was given
};

// Starts kalondra.exe without a console of its own (as a program of the graphical subsystem
// starts from cmd) and with the given streams only, and waits for it.
ConsoleRun run_kalondra(const std::wstring& arguments, bool out_to_pipe, bool err_to_pipe) {
  ConsoleRun run;
  Collector out, err;
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  if (out_to_pipe || err_to_pipe) {
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = out_to_pipe ? out.writer() : nullptr;
    startup.hStdError = err_to_pipe ? err.writer() : nullptr;
  }
  const auto program = built(L"src\\main\\kalondra.exe");
  std::wstring command = L"\"" + program.native() + L"\" " + arguments;
  PROCESS_INFORMATION process{};
  const BOOL created = ::CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, TRUE,
                                        DETACHED_PROCESS, nullptr, nullptr, &startup, &process);
  out.close_writer();
  err.close_writer();
  EXPECT_TRUE(created) << ::GetLastError();
  if (created) {
    const ULONGLONG deadline = ::GetTickCount64() + 60000;
    bool ended = false;
    while (!ended) {
      ended = ::WaitForSingleObject(process.hProcess, 10) == WAIT_OBJECT_0;
      if (!ended && ::GetTickCount64() > deadline) {
        ::TerminateProcess(process.hProcess, STILL_ACTIVE);
        ::WaitForSingleObject(process.hProcess, INFINITE);
        ended = true;
      }
      out.drain();
      err.drain();
    }
    ::GetExitCodeProcess(process.hProcess, &run.status);
    ::CloseHandle(process.hThread);
    ::CloseHandle(process.hProcess);
  }
  run.out = out.text();
  run.err = err.text();
  return run;
}

// ---------------------------------------------------------------------------------------------
// Resources

struct ActivationContext {
  HANDLE handle = INVALID_HANDLE_VALUE;
  explicit ActivationContext(const std::filesystem::path& program) {
    ACTCTXW request{};
    request.cbSize = sizeof request;
    request.dwFlags = ACTCTX_FLAG_RESOURCE_NAME_VALID;
    request.lpSource = program.c_str();
    request.lpResourceName = MAKEINTRESOURCEW(1);  // CREATEPROCESS_MANIFEST_RESOURCE_ID
    handle = ::CreateActCtxW(&request);
  }
  ~ActivationContext() {
    if (handle != INVALID_HANDLE_VALUE) ::ReleaseActCtx(handle);
  }
  ActivationContext(const ActivationContext&) = delete;
  ActivationContext& operator=(const ActivationContext&) = delete;

  std::wstring setting(const wchar_t* name_space, const wchar_t* name) const {
    wchar_t value[128] = {};
    SIZE_T written = 0;
    if (!::QueryActCtxSettingsW(0, handle, name_space, name, value, 128, &written)) return {};
    return value;
  }
};

// What the loader reads from the manifest of each program, through the system's own parser.
TEST(Manifest, TellsTheSystemHowToStartEachProgram) {
  for (const auto& program : programs()) {
    SCOPED_TRACE(program.what);
    ASSERT_TRUE(std::filesystem::exists(program.path)) << path_text(program.path);
    ActivationContext context(program.path);
    ASSERT_NE(context.handle, INVALID_HANDLE_VALUE) << "sin manifiesto: " << ::GetLastError();

    EXPECT_EQ(
        context.setting(L"http://schemas.microsoft.com/SMI/2016/WindowsSettings", L"dpiAwareness"),
        L"PerMonitorV2");
    EXPECT_EQ(
        context.setting(L"http://schemas.microsoft.com/SMI/2005/WindowsSettings", L"dpiAware"),
        L"true/pm");
    EXPECT_EQ(context.setting(L"http://schemas.microsoft.com/SMI/2019/WindowsSettings",
                              L"activeCodePage"),
              L"UTF-8");

    ACTIVATION_CONTEXT_RUN_LEVEL_INFORMATION level{};
    SIZE_T written = 0;
    ASSERT_TRUE(::QueryActCtxW(0, context.handle, nullptr, RunlevelInformationInActivationContext,
                               &level, sizeof level, &written));
    EXPECT_EQ(level.RunLevel, ACTCTX_RUN_LEVEL_AS_INVOKER);
    EXPECT_EQ(level.UiAccess, 0u);

    std::uint8_t buffer[1024] = {};
    ASSERT_TRUE(::QueryActCtxW(0, context.handle, nullptr,
                               CompatibilityInformationInActivationContext, buffer, sizeof buffer,
                               &written));
    // The elements are an identifier followed by its kind; their size differs between SDKs
    // (newer ones add the highest version tested), so look for the identifier itself.
    const GUID windows10 = {// Windows 10 and 11
                            0x8e0f7a12,
                            0xbfb3,
                            0x4fe8,
                            {0xb9, 0xa5, 0x48, 0xfd, 0x50, 0xa1, 0x5a, 0x9a}};
    bool found = false;
    for (std::size_t at = 4; at + sizeof windows10 + 4 <= std::min<SIZE_T>(written, sizeof buffer);
         at += 4) {
      std::uint32_t kind = 0;
      std::memcpy(&kind, buffer + at + sizeof windows10, sizeof kind);
      if (std::memcmp(buffer + at, &windows10, sizeof windows10) == 0 &&
          kind == ACTCTX_COMPATIBILITY_ELEMENT_TYPE_OS)
        found = true;
    }
    EXPECT_TRUE(found) << "falta Windows 10 entre los sistemas admitidos";
  }
}

// The settings take effect in a process started with the same manifest.
TEST(Manifest, GivesTheProcessUtf8AndPerMonitorScale) {
  const auto probe = beside_this_program(L"program_settings_probe.exe");
  auto run = kalondra::testing::run_program(probe, L"");
  ASSERT_TRUE(run.started) << path_text(probe);
  EXPECT_EQ(run.status, 0u);
  EXPECT_EQ(run.output, "página de códigos 65001\nescala por monitor\n");
}

std::optional<std::wstring> version_string(const std::vector<std::uint8_t>& info,
                                           const wchar_t* name) {
  void* value = nullptr;
  UINT length = 0;
  const std::wstring key = std::wstring(L"\\StringFileInfo\\0c0a04b0\\") + name;
  if (!::VerQueryValueW(info.data(), key.c_str(), &value, &length) || length == 0)
    return std::nullopt;
  return std::wstring(static_cast<const wchar_t*>(value));
}

// Explorer's details: the project's version, in numbers and as text, and the names.
TEST(Resources, CarryTheProjectsVersion) {
  for (const auto& program : programs()) {
    SCOPED_TRACE(program.what);
    DWORD ignored = 0;
    const DWORD size = ::GetFileVersionInfoSizeW(program.path.c_str(), &ignored);
    ASSERT_GT(size, 0u) << "sin recurso de versión";
    std::vector<std::uint8_t> info(size);
    ASSERT_TRUE(::GetFileVersionInfoW(program.path.c_str(), 0, size, info.data()));

    void* value = nullptr;
    UINT length = 0;
    ASSERT_TRUE(::VerQueryValueW(info.data(), L"\\", &value, &length));
    ASSERT_GE(length, sizeof(VS_FIXEDFILEINFO));
    const auto* fixed = static_cast<const VS_FIXEDFILEINFO*>(value);
    EXPECT_EQ(fixed->dwFileVersionMS, DWORD{KALONDRA_VERSION_MAJOR << 16 | KALONDRA_VERSION_MINOR});
    EXPECT_EQ(fixed->dwFileVersionLS, DWORD{KALONDRA_VERSION_PATCH << 16});
    EXPECT_EQ(fixed->dwProductVersionMS, fixed->dwFileVersionMS);
    EXPECT_EQ(fixed->dwProductVersionLS, fixed->dwFileVersionLS);

    EXPECT_EQ(version_string(info, L"ProductName"), L"Kalondra");
    EXPECT_EQ(version_string(info, L"ProductVersion"), L"" KALONDRA_VERSION);
    EXPECT_EQ(version_string(info, L"FileVersion"), L"" KALONDRA_VERSION);
    EXPECT_EQ(version_string(info, L"OriginalFilename"), program.file_name);
    auto description = version_string(info, L"FileDescription");
    ASSERT_TRUE(description);
    EXPECT_EQ(description->rfind(L"Kalondra \x2014 ", 0), 0u) << utf8(*description);
  }
}

#pragma pack(push, 2)
struct IconDirectoryEntry {
  BYTE width, height, colours, reserved;
  WORD planes, bits;
  DWORD bytes;
  WORD id;
};
#pragma pack(pop)

// The icon Explorer shows: 16, 32, 48 and 256 pixels, each one an image the system can load.
TEST(Resources, CarryTheIconInEverySize) {
  for (const auto& program : programs()) {
    SCOPED_TRACE(program.what);
    HMODULE module = ::LoadLibraryExW(program.path.c_str(), nullptr,
                                      LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    ASSERT_NE(module, nullptr);
    HRSRC group = ::FindResourceW(module, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(14));  // group
    ASSERT_NE(group, nullptr) << "sin icono";
    const auto* directory =
        static_cast<const std::uint8_t*>(::LockResource(::LoadResource(module, group)));
    ASSERT_NE(directory, nullptr);
    WORD count = 0;
    std::memcpy(&count, directory + 4, sizeof count);
    std::set<int> sizes;
    for (WORD i = 0; i < count; ++i) {
      IconDirectoryEntry entry{};
      std::memcpy(&entry, directory + 6 + i * sizeof entry, sizeof entry);
      const int side = entry.width == 0 ? 256 : entry.width;
      sizes.insert(side);
      HRSRC image = ::FindResourceW(module, MAKEINTRESOURCEW(entry.id), MAKEINTRESOURCEW(3));
      ASSERT_NE(image, nullptr) << side;
      auto* bytes = static_cast<BYTE*>(::LockResource(::LoadResource(module, image)));
      HICON icon = ::CreateIconFromResourceEx(bytes, ::SizeofResource(module, image), TRUE,
                                              0x00030000, side, side, LR_DEFAULTCOLOR);
      EXPECT_NE(icon, nullptr) << side;
      if (icon != nullptr) ::DestroyIcon(icon);
    }
    EXPECT_EQ(sizes, (std::set<int>{16, 32, 48, 256}));
    ::FreeLibrary(module);
  }
}

// ---------------------------------------------------------------------------------------------
// The system's texts

// An identity path with a character no Windows file name may hold: the system refuses it with
// ERROR_INVALID_NAME, whose text ("Nombre inválido" under wine in Spanish) ends up in the report.
TEST(SystemTexts, ReachTheProgramsReportAsUtf8) {
  const std::string expected = system_text(ERROR_INVALID_NAME);
  ASSERT_FALSE(expected.empty());
  if (ascii(expected)) {
    std::printf("el texto del sistema es ASCII en este idioma (%s): la prueba dice menos\n",
                expected.c_str());
  }
  const ConsoleRun run =
      run_kalondra(L"--no-window --identity \"C:\\kalondra|prueba\\identity.json\"", true, true);
  EXPECT_EQ(run.status, 1u);
  EXPECT_TRUE(is_valid_utf8(run.err)) << kalondra::platform::printable(run.err);
  EXPECT_NE(run.err.find(expected), std::string::npos) << "falta «" << expected << "» en:\n"
                                                       << run.err;
}

// Boost's texts for the system's codes (every network error of Asio) are UTF-8 too.
TEST(SystemTexts, ComeFromBoostAsUtf8) {
  for (DWORD code : {DWORD{WSAECONNREFUSED}, DWORD{WSAECONNRESET}, DWORD{ERROR_INVALID_NAME}}) {
    SCOPED_TRACE(code);
    const std::string text =
        boost::system::error_code(static_cast<int>(code), boost::system::system_category())
            .message();
    EXPECT_TRUE(is_valid_utf8(text)) << kalondra::platform::printable(text);
    EXPECT_EQ(text, system_text(code));
  }
}

// ---------------------------------------------------------------------------------------------
// The console

// This test process with a console of its own (hidden), as cmd has one; the test's own output
// keeps going where it went.
class ParentConsole : public ::testing::Test {
 protected:
  void SetUp() override {
    for (DWORD which : {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE})
      saved_.push_back(::GetStdHandle(which));
    ::FreeConsole();
    if (!::AllocConsole()) GTEST_SKIP() << "no se pudo crear una consola: " << ::GetLastError();
    if (HWND window = ::GetConsoleWindow()) ::ShowWindow(window, SW_HIDE);
    restore_handles();
    screen_ = ::CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (screen_ == INVALID_HANDLE_VALUE || !::GetConsoleScreenBufferInfo(screen_, &info))
      GTEST_SKIP() << "la consola no se deja leer (¿wine sin pantalla?)";
    ASSERT_TRUE(::SetConsoleScreenBufferSize(screen_, COORD{200, 400}));
  }
  void TearDown() override {
    if (screen_ != INVALID_HANDLE_VALUE) ::CloseHandle(screen_);
    ::FreeConsole();
    restore_handles();
  }

  void clear_screen() {
    DWORD written = 0;
    ::FillConsoleOutputCharacterW(screen_, L' ', 200 * 400, COORD{0, 0}, &written);
    ::SetConsoleCursorPosition(screen_, COORD{0, 0});
  }

  // What the console shows, one line per row up to the cursor, without trailing blanks.
  std::string screen_text() {
    CONSOLE_SCREEN_BUFFER_INFO info{};
    ::GetConsoleScreenBufferInfo(screen_, &info);
    std::string text;
    for (SHORT row = 0; row <= info.dwCursorPosition.Y; ++row) {
      std::wstring line(static_cast<std::size_t>(info.dwSize.X), L' ');
      DWORD got = 0;
      ::ReadConsoleOutputCharacterW(screen_, line.data(), static_cast<DWORD>(line.size()),
                                    COORD{0, row}, &got);
      line.resize(got);
      while (!line.empty() && line.back() == L' ') line.pop_back();
      if (row < info.dwCursorPosition.Y || !line.empty()) text += utf8(line) + "\n";
    }
    return text;
  }

 private:
  void restore_handles() {
    const DWORD which[] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
    for (std::size_t i = 0; i < saved_.size(); ++i) ::SetStdHandle(which[i], saved_[i]);
  }

  std::vector<HANDLE> saved_;
  HANDLE screen_ = INVALID_HANDLE_VALUE;
};

const std::string version_line = "kalondra " KALONDRA_VERSION " (2026-08-21-1132)\n";

// A stream the program was not given goes to the console of the process that started it; one it
// was given (a redirection) stays as it is.
TEST_F(ParentConsole, GetsTheStreamsTheProgramWasNotGiven) {
  struct Case {
    const char* what;
    const wchar_t* arguments;
    bool out_to_pipe, err_to_pipe;
    DWORD status;
    bool version_on_console, usage_on_console;
  };
  const Case cases[] = {
      {"--help, nothing given", L"--help", false, false, 2, true, true},
      {"--help, output to a pipe", L"--help", true, false, 2, false, true},
      {"--help, errors to a pipe", L"--help", false, true, 2, true, false},
      {"--help, both to pipes", L"--help", true, true, 2, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    clear_screen();
    const ConsoleRun run = run_kalondra(c.arguments, c.out_to_pipe, c.err_to_pipe);
    EXPECT_EQ(run.status, c.status);
    const std::string screen = screen_text();
    EXPECT_EQ(screen.find(version_line) != std::string::npos, c.version_on_console) << screen;
    EXPECT_EQ(screen.find("kalondra \xE2\x80\x94 acceso remoto\n") != std::string::npos,
              c.usage_on_console)
        << screen;
    if (c.out_to_pipe) {
      EXPECT_EQ(run.out.rfind(version_line, 0), 0u) << run.out;
    }
    if (c.err_to_pipe) {
      EXPECT_NE(run.err.find("USO:"), std::string::npos) << run.err;
    }
  }
}

// The listing of the displays and a failure report reach that console too.
TEST_F(ParentConsole, ShowsTheListingAndTheReport) {
  clear_screen();
  ConsoleRun run = run_kalondra(L"--displays", false, false);
  EXPECT_EQ(run.status, 0u);
  std::string screen = screen_text();
  EXPECT_EQ(screen.rfind(version_line, 0), 0u) << screen;
  EXPECT_GT(screen.size(), version_line.size()) << "sin lista de pantallas";

  clear_screen();
  run = run_kalondra(L"--no-window --identity \"C:\\a|b\\i.json\"", false, false);
  EXPECT_EQ(run.status, 1u);
  screen = screen_text();
  EXPECT_NE(screen.find("Error: cargando la identidad de C:\\a|b\\i.json"), std::string::npos)
      << screen;
  EXPECT_NE(screen.find(system_text(ERROR_INVALID_NAME)), std::string::npos) << screen;
}

// Started from Explorer there is no console to write to: the program runs all the same.
TEST(NoConsole, TheProgramRunsWithoutStreams) {
  std::vector<HANDLE> saved;
  for (DWORD which : {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE})
    saved.push_back(::GetStdHandle(which));
  ::FreeConsole();
  const ConsoleRun help = run_kalondra(L"--help", false, false);
  const ConsoleRun displays = run_kalondra(L"--displays", false, false);
  const DWORD which[] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
  for (std::size_t i = 0; i < saved.size(); ++i) ::SetStdHandle(which[i], saved[i]);
  EXPECT_EQ(help.status, 2u);
  EXPECT_EQ(displays.status, 0u);
}

}  // namespace
