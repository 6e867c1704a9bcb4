// The program against a rendezvous server running inside the test, on 127.0.0.1.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <thread>

#include "identity/identity.h"
#include "identity/scratch.h"
#include "quic/quic.h"
#include "loopback_server.h"

extern char** environ;

namespace kalondra::main {
namespace {

using kalondra::testing::read_text;
using kalondra::testing::ScratchFolder;

const std::string kVersionLine = "kalondra 0.1.0 (2026-08-21-1132)\n";

struct Outcome {
  int status = -1;
  std::string out, err;
};

Outcome run_program(std::vector<std::string> args, const std::filesystem::path& home) {
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry(*e);
    if (entry.starts_with("HOME=") || entry.starts_with("XDG_")) continue;
    env_text.emplace_back(entry);
  }
  env_text.push_back("HOME=" + home.string());
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  std::string program = KALONDRA_PROGRAM;
  args.insert(args.begin(), program);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  auto out_path = home / "stdout", err_path = home / "stderr";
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
  r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  r.out = read_text(out_path);
  r.err = read_text(err_path);
  return r;
}

TEST(Program, RegistersAndKeepsTheAssignedId) {
  LoopbackServer server;
  ASSERT_FALSE(server.address().empty());
  ScratchFolder home;
  auto identity_file = home / "ids" / "identity.json";
  std::vector<std::string> args{
      "--no-window", "--insecure",     "--lookup",   "1",
      "--server",    server.address(), "--identity", identity_file.string()};

  Outcome first = run_program(args, home.path());
  const std::string registered = "registrado como ";
  ASSERT_EQ(first.out.substr(0, kVersionLine.size() + registered.size()), kVersionLine + registered)
      << first.out << first.err;
  std::string rest = first.out.substr(kVersionLine.size() + registered.size());
  std::string line = rest.substr(0, rest.find('\n'));
  std::string id = line.substr(0, line.find(' '));
  EXPECT_EQ(line, id + " (visto desde 127.0.0.1:" + line.substr(line.rfind(':') + 1));
  // The look-up of an unknown device is answered, and that answer ends the run.
  EXPECT_EQ(rest.substr(line.size()), "\nno se pudo usar 1: dispositivo desconocido\n");
  EXPECT_EQ(first.status, 0) << first.err;

  auto stored = identity::load_or_create(identity_file);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->id(), id);  // the assigned ID was saved
  std::string text = read_text(identity_file);

  // The next run presents the stored ID, gets it confirmed and leaves the file alone.
  Outcome second = run_program(args, home.path());
  auto until_port = [](const std::string& out) { return out.substr(0, out.find(" (visto")); };
  EXPECT_EQ(until_port(second.out), until_port(first.out));
  EXPECT_EQ(read_text(identity_file), text);
}

TEST(Program, RefusesAnUnverifiedCertificate) {
  LoopbackServer server;
  ASSERT_FALSE(server.address().empty());
  ScratchFolder home;
  Outcome r =
      run_program({"--no-window", "--lookup", "1", "--server", server.address()}, home.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, kVersionLine);
  const std::string expected =
      "Error: conectando con el servidor de encuentro\n\nCaused by:\n"
      "    0: conectando con " +
      server.address() + "\n";
  EXPECT_NE(r.err.find(expected), std::string::npos) << r.err;
}

}  // namespace
}  // namespace kalondra::main
