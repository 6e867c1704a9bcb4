#include "rendezvous/log.h"

#include <cstdio>
#include <mutex>

#include "platform/platform.h"

namespace kalondra::rendezvous {
namespace {

std::string utc_stamp(std::chrono::system_clock::time_point at) {
  using namespace std::chrono;
  const auto now = floor<seconds>(at);
  const auto today = floor<days>(now);
  const year_month_day date{today};
  const hh_mm_ss of_day{now - today};
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "%04d-%02u-%02u %02d:%02d:%02d", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(of_day.hours().count()),
                static_cast<int>(of_day.minutes().count()),
                static_cast<int>(of_day.seconds().count()));
  return stamp;
}

}  // namespace

LogLevel level_of(std::string_view line) {
  if (line.starts_with("error: ")) return LogLevel::Error;
  if (line.starts_with("aviso: ")) return LogLevel::Warning;
  return LogLevel::Info;
}

std::string format_log_line(LogLevel level, std::string_view line, bool journal,
                            std::chrono::system_clock::time_point now) {
  if (!journal) {
    std::string out = utc_stamp(now);
    out += ' ';
    out += line;
    out += '\n';
    return out;
  }
  const std::string prefix = "<" + std::to_string(static_cast<int>(level)) + ">";
  std::string out;
  for (;;) {
    const auto end = line.find('\n');
    out += prefix;
    out += line.substr(0, end);
    out += '\n';
    if (end == std::string_view::npos) break;
    line.remove_prefix(end + 1);
  }
  return out;
}

void log_line(LogLevel level, std::string_view line) {
  static std::mutex mutex;
  static const bool journal = platform::stderr_is_journal();
  const std::string text = format_log_line(level, line, journal, std::chrono::system_clock::now());
  std::lock_guard lock(mutex);
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

void log_line(std::string_view line) { log_line(level_of(line), line); }

std::string schema_upgrade_line(std::string_view what, SchemaUpgrade upgrade) {
  std::string out(what);
  if (upgrade.created) {
    out += ": tablas creadas en la versión " + std::to_string(upgrade.to);
  } else {
    out += ": tablas migradas de la versión " + std::to_string(upgrade.from) + " a la " +
           std::to_string(upgrade.to);
  }
  return out;
}

std::string count_of(std::uint64_t n, std::string_view one, std::string_view many) {
  std::string out = std::to_string(n);
  out += ' ';
  out += n == 1 ? one : many;
  return out;
}

std::string short_secret(std::string_view secret) { return std::string(secret.substr(0, 6)) + "…"; }

}  // namespace kalondra::rendezvous
