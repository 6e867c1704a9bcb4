#pragma once
// The server's log: one line per event on standard error. Run by hand or under a plain
// supervisor, each line opens with the UTC time. Under systemd (standard error connected to the
// journal) the journal stamps the lines itself; each one opens instead with its priority as
// "<N>" (3 error, 4 warning, 6 information), so that `journalctl -p err` finds the fatal ones.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kalondra::rendezvous {

enum class LogLevel { Error = 3, Warning = 4, Info = 6 };

// The level of a line written without one: "error: …" is an error, "aviso: …" a warning,
// everything else information.
LogLevel level_of(std::string_view line);

// `line` as it goes to standard error, with its line end. In journal style every line of a
// text that spans several gets the prefix, so that none of them loses its priority.
std::string format_log_line(LogLevel level, std::string_view line, bool journal,
                            std::chrono::system_clock::time_point now);

// The first characters of a secret for log lines; never the whole of it.
std::string short_secret(std::string_view secret);

// Writes one event (whole, even when several threads log at once). The style is settled on the
// first call, from what standard error is connected to.
void log_line(LogLevel level, std::string_view line);
// With the level that level_of() gives the line.
void log_line(std::string_view line);

// A database's tables brought up to date when the server opened them: created now, or
// migrated from version `from`, to version `to`.
struct SchemaUpgrade {
  bool created = false;
  int from = 0;
  int to = 0;
  bool operator==(const SchemaUpgrade&) const = default;
};

// The log line for it: "{what}: tablas creadas en la versión 2", or "{what}: tablas migradas de
// la versión 1 a la 2".
std::string schema_upgrade_line(std::string_view what, SchemaUpgrade upgrade);

// "1 dispositivo", "2 dispositivos", "0 dispositivos".
std::string count_of(std::uint64_t n, std::string_view one, std::string_view many);

}  // namespace kalondra::rendezvous
