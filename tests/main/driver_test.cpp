// The program against a rendezvous server running inside the test, on 127.0.0.1.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <thread>

#include "identity/identity.h"
#include "support/scratch.h"
#include "quic/quic.h"
#include "loopback_server.h"
#include "program_run.h"

namespace kalondra::main {
namespace {

using kalondra::testing::read_text;
using kalondra::testing::ScratchFolder;

const std::string kVersionLine = "kalondra 0.1.0 (2026-08-21-1132)\n";

// Runs the program twice with the same arguments against one server, so the second run finds the
// identity file that the first one wrote.
TEST(Program, RegistersAndKeepsTheAssignedId) {
  LoopbackServer server;
  ASSERT_FALSE(server.address().empty());
  ScratchFolder home;
  auto identity_file = home / "ids" / "identity.json";
  std::vector<std::string> args{
      "--no-window", "--insecure",     "--lookup",   "1",
      "--server",    server.address(), "--identity", identity_file.string()};

  Outcome first = run_program(args, home.path(), home.path());
  const std::string registered = "registrado como ";
  // `substr` accepts output shorter than asked for, so the comparison fails and prints both
  // streams. Stopping here matters because the next `substr` throws when its start lies past the
  // end.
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
  Outcome second = run_program(args, home.path(), home.path());
  // A new connection may come from another port, so the comparison stops before the address and
  // covers only the version and the ID.
  auto until_port = [](const std::string& out) { return out.substr(0, out.find(" (visto")); };
  EXPECT_EQ(until_port(second.out), until_port(first.out));
  EXPECT_EQ(read_text(identity_file), text);
}

TEST(Program, RefusesAnUnverifiedCertificate) {
  LoopbackServer server;
  ASSERT_FALSE(server.address().empty());
  ScratchFolder home;
  // Without --insecure the server's self-signed certificate must end the connection attempt.
  Outcome r =
      run_program({"--no-window", "--lookup", "1", "--server", server.address()}, home.path(),
                  home.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, kVersionLine);
  // The expected text stops after cause 0, and it is searched for because the log path is printed
  // ahead of it.
  const std::string expected =
      "Error: conectando con el servidor de encuentro\n\nCaused by:\n"
      "    0: conectando con " +
      server.address() + "\n";
  EXPECT_NE(r.err.find(expected), std::string::npos) << r.err;
}

}  // namespace
}  // namespace kalondra::main
