#pragma once
// A program started by a test or a benchmark: its standard output comes back through a pipe, line
// by line; it is killed when the handle goes unless it has already been waited for. Only the
// process started here is ever signalled.

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kalondra::testing {

class ChildProcess {
 public:
  // `env` entries are added to (or replace those of) this process's environment. The child's
  // standard error goes to `stderr_path`, or stays this process's when empty.
  static std::optional<ChildProcess> start(const std::vector<std::string>& argv,
                                           const std::map<std::string, std::string>& env = {},
                                           const std::string& stderr_path = "");
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&&) = delete;
  ~ChildProcess();

  pid_t pid() const { return pid_; }
  // Whether the process has been waited for (by stop or wait): its ID may then belong to
  // another process, so it must not be signalled.
  bool ended() const { return reaped_; }

  // The next line of standard output without its line end; nothing at end of output or when
  // `limit` runs out first.
  std::optional<std::string> read_line(std::chrono::milliseconds limit);
  // Reads lines until one starts with `prefix`; returns it, or nothing.
  std::optional<std::string> read_until(const std::string& prefix, std::chrono::milliseconds limit);

  // Waits until the process holds `signal` back (blocked: the earliest moment a program can
  // take it without dying of it, right after its own code starts); false when `limit` runs
  // out first or the process is gone.
  bool wait_until_blocking(int signal, std::chrono::milliseconds limit);

  // Sends `signal` (if still running) and waits; the exit status as waitpid gives it. `usage`,
  // when given, receives the process's resource use.
  int stop(int signal, rusage* usage = nullptr);
  // Waits for the process to end by itself; the status, or nothing when `limit` ran out.
  std::optional<int> wait(std::chrono::milliseconds limit, rusage* usage = nullptr);

 private:
  ChildProcess(pid_t pid, int out) : pid_(pid), out_(out) {}
  pid_t pid_ = -1;
  int out_ = -1;
  std::string pending_;
  bool reaped_ = false;
};

}  // namespace kalondra::testing
