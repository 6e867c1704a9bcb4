// clang-format off
#include <windows.h>  // before the other system headers, which need its types
#include <psapi.h>
// clang-format on

#include "platform/platform.h"

namespace kalondra::platform {
namespace {

// 100 ns intervals, as FILETIME counts them.
std::uint64_t intervals(const FILETIME& t) {
  return (static_cast<std::uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
}

// From 1601-01-01 (FILETIME's epoch) to 1970-01-01, in 100 ns intervals.
constexpr std::uint64_t kUnixEpoch = 116'444'736'000'000'000ULL;

}  // namespace

Result<bool> readable_by_others(const std::filesystem::path&) { return false; }

ProcessStats process_stats() {
  ProcessStats out;
  HANDLE self = ::GetCurrentProcess();
  FILETIME created{}, exited{}, kernel{}, user{};
  if (::GetProcessTimes(self, &created, &exited, &kernel, &user)) {
    out.cpu_seconds = static_cast<double>(intervals(kernel) + intervals(user)) / 1e7;
    out.start_time = static_cast<double>(intervals(created) - kUnixEpoch) / 1e7;
  }
  PROCESS_MEMORY_COUNTERS_EX memory{};
  memory.cb = sizeof memory;
  if (::GetProcessMemoryInfo(self, reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&memory),
                             sizeof memory)) {
    out.resident_bytes = memory.WorkingSetSize;
    // A running process always has private memory and handles: a zero is a system that does not
    // keep the count (wine), not a count.
    if (memory.PrivateUsage > 0) out.virtual_bytes = memory.PrivateUsage;
  }
  DWORD handles = 0;
  if (::GetProcessHandleCount(self, &handles) && handles > 0) out.open_files = handles;
  return out;
}

}  // namespace kalondra::platform
