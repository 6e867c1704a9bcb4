/*
 * Starts the built program as a child process, waits for it and returns its exit status with what
 * it wrote. Both output streams go to files that are read back after the child has ended, so a
 * long output cannot block it on a full pipe while this side only waits.
 */
#include "program_run.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <string_view>

#include "support/scratch.h"

extern char** environ;

namespace kalondra::main {

Outcome run_program(const std::vector<std::string>& args, const std::filesystem::path& home,
                    const std::filesystem::path& scratch) {
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry(*e);
    if (entry.starts_with("HOME=") || entry.starts_with("XDG_")) continue;
    env_text.emplace_back(entry);
  }
  env_text.push_back("HOME=" + home.string());
  std::vector<char*> envp;
  // The pointers are taken once `env_text` is complete, because a growing vector moves its
  // strings. The list ends with a null pointer, as `posix_spawn` requires.
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  std::string program = KALONDRA_PROGRAM;
  std::vector<std::string> argv_text{program};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  auto out_path = scratch / "stdout", err_path = scratch / "stderr";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  Outcome r;
  pid_t pid = -1;
  int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    ADD_FAILURE() << "cannot start " << program;
    return r;
  }
  int wstatus = 0;
  ::waitpid(pid, &wstatus, 0);
  // The exit code has a meaning only after a normal exit; a child ended by a signal gives -1.
  r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  r.out = testing::read_text(out_path);
  r.err = testing::read_text(err_path);
  return r;
}

}  // namespace kalondra::main
