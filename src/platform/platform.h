#pragma once
// What the program needs from the operating system, behind one neutral header: the user's
// folders, private files written safely, cryptographic randomness and the console streams.
// The implementations live in linux/ and windows/; nothing above this header knows which.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kalondra::platform {

// The user's roaming configuration folder: $XDG_CONFIG_HOME, else $HOME/.config (an empty
// variable counts as unset); FOLDERID_RoamingAppData on Windows. nullopt when it cannot be found.
std::optional<std::filesystem::path> roaming_config_home();

// The user's local data folder: $XDG_DATA_HOME, else $HOME/.local/share; FOLDERID_LocalAppData
// on Windows. nullopt when it cannot be found.
std::optional<std::filesystem::path> local_data_home();

// The program's own folder inside the roaming configuration folder: "kalondra" on Linux,
// "qoru\kalondra\config" on Windows.
std::filesystem::path app_config_folder(const std::filesystem::path& roaming);

// Initialises libsodium once per process; safe from any thread. Aborts when libsodium cannot
// start, since nothing secure can be done without it.
void ensure_sodium();

// Fills `out` from the system's cryptographically secure generator.
void fill_random(std::span<std::uint8_t> out);

// The whole content of a file. nullopt when the file or a folder on its way does not exist; an
// error of kind Io for every other failure.
Result<std::optional<std::string>> read_file(const std::filesystem::path& path);

// Creates `folder` and every missing parent. Folders created here are private to the user
// (0700 on Linux).
Result<> create_folders(const std::filesystem::path& folder);

// Creates or truncates `path`, writes `data` whole and flushes it to the disk. A file created
// here is private to the user (0600 on Linux).
Result<> write_private_file(const std::filesystem::path& path, std::string_view data);

// Creates or truncates `path` and writes `data`, with the default permissions.
Result<> write_file(const std::filesystem::path& path, std::string_view data);

// Whether users other than the owner of `path` and its group may read it (the "others" read bit
// on Linux). Always false on Windows, where access goes by the ACLs the file inherits from its
// folder and is not checked here. An error of kind Io when the file cannot be examined.
Result<bool> readable_by_others(const std::filesystem::path& path);

// Moves `from` over `to`, replacing `to` when it exists, in one step.
Result<> replace_file(const std::filesystem::path& from, const std::filesystem::path& to);

// Console output. Writing to a stream the process was not given (or one closed by the reader)
// silently does nothing.
void write_stdout(std::string_view text);
void write_stderr(std::string_view text);

// The program arguments without the program's own name, as bytes meant to be UTF-8. An argument
// that cannot be turned into text (an unpaired UTF-16 surrogate on Windows; any byte sequence on
// Linux is passed on as it is) comes out as ill-formed UTF-8, for the caller to refuse.
std::vector<std::string> program_arguments(int argc, char** argv);

// What the process uses, as the operator's metrics show it. Fields the system cannot tell stay
// nullopt.
struct ProcessStats {
  std::optional<double> cpu_seconds;            // user and system time since the start
  std::optional<std::uint64_t> resident_bytes;  // memory resident now (the working set)
  std::optional<std::uint64_t> virtual_bytes;   // address space (committed memory on Windows)
  std::optional<std::uint64_t> open_files;      // descriptors open now (handles on Windows)
  std::optional<std::uint64_t> max_open_files;  // the soft limit on them
  std::optional<double> start_time;             // Unix seconds
};
ProcessStats process_stats();

// One-time process settings before anything else runs, called first in main (on Linux: a closed
// pipe on the console must not kill the process). Stop and reload requests (SIGINT, SIGTERM,
// SIGHUP) are held back from here on, on this thread and on every thread it starts, so that one
// arriving while the program starts up is neither fatal nor lost. On Windows, a process without
// standard output or error whose parent has a console writes the missing streams to that console
// (a program of the graphical subsystem started from cmd); a stream it was given stays as it is.
void prepare_process();

// The program now listens for those requests (an asio signal_set, or the window library's own
// handler once it is set up): they reach the calling thread again, and one held back since
// prepare_process() is delivered at once. Nothing on Windows.
void accept_stop_signals();

// The signal that asks a server to read its files again (SIGHUP), or nullopt where there is none
// (Windows).
std::optional<int> reload_signal();

// Whether standard error is a stream into the system journal ($JOURNAL_STREAM names the device
// and inode of the very stream the service manager connected). Always false on Windows.
bool stderr_is_journal();

}  // namespace kalondra::platform
