// The program against a rendezvous server running inside the test, on 127.0.0.1.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <optional>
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
  Outcome r = run_program({"--no-window", "--lookup", "1", "--server", server.address()},
                          home.path(), home.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, kVersionLine);
  const std::string expected =
      "Error: conectando con el servidor de encuentro\n\nCaused by:\n"
      "    0: conectando con " +
      server.address() + "\n";
  EXPECT_NE(r.err.find(expected), std::string::npos) << r.err;
}

// Without verification the first certificate a server address shows is remembered beside the
// identity, and another one at that address later is refused before anything is sent to it.
TEST(Program, HoldsAnUnverifiedServerToTheCertificateItShowedFirst) {
  std::optional<LoopbackServer> server(std::in_place);
  const std::string address = server->address();
  ASSERT_FALSE(address.empty());
  ScratchFolder home;
  const auto known = home / "known_servers.txt";
  const std::vector<std::string> args{
      "--no-window", "--insecure", "--lookup",   "1",
      "--server",    address,      "--identity", (home / "identity.json").string()};
  const std::string registered = kVersionLine + "registrado como ";

  Outcome first = run_program(args, home.path(), home.path());
  EXPECT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.err, first_meeting_line(address, server->certificate()));
  const std::string remembered = server->certificate().sha256_fingerprint;
  const std::string pinned = address + " " + remembered + "\n";
  EXPECT_EQ(read_text(known), pinned);

  Outcome second = run_program(args, home.path(), home.path());
  EXPECT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(second.out.rfind(registered, 0), 0u) << second.out;
  EXPECT_EQ(second.err, "");

  // The same address, another certificate: refused, and the user told why and what to do.
  server.reset();
  server.emplace(address);
  ASSERT_EQ(server->address(), address);
  const std::string shown = server->certificate().sha256_fingerprint;
  Outcome third = run_program(args, home.path(), home.path());
  EXPECT_EQ(third.status, 1);
  EXPECT_EQ(third.out, kVersionLine);  // never registered
  const std::string refusal =
      "Error: conectando con el servidor de encuentro\n\nCaused by:\n"
      "    0: conectando con " +
      address +
      "\n"
      "    1: el servidor " +
      address +
      " presenta un certificado distinto del que se recordaba "
      "(huella SHA-256 recordada " +
      quic::fingerprint_text(remembered) + ", presentada " + quic::fingerprint_text(shown) +
      "): alguien podría estar suplantando al servidor; si de "
      "verdad cambió de certificado, borre la línea de " +
      address + " en " + known.string() + " para aceptar el nuevo\n";
  EXPECT_NE(third.err.find(refusal), std::string::npos) << third.err;
  EXPECT_EQ(read_text(known), pinned);

  // The line removed (the user's other lines stay), the new certificate is met for the first time.
  kalondra::testing::write_text(known, "# mis servidores\n");
  Outcome fourth = run_program(args, home.path(), home.path());
  EXPECT_EQ(fourth.status, 0) << fourth.err;
  EXPECT_EQ(fourth.err, first_meeting_line(address, server->certificate()));
  EXPECT_EQ(read_text(known), "# mis servidores\n" + address + " " + shown + "\n");
}

// A self-hosted server whose certificate is in the trusted servers file is verified, name and
// all, without --insecure; nothing is remembered then.
TEST(Program, VerifiesAServerByTheTrustedServersFile) {
  LoopbackServer server;
  ASSERT_FALSE(server.address().empty());
  const quic::SelfSigned other = loopback_certificate();
  struct Case {
    const char* name;
    std::string file;
    const char* error;  // part of the error output; nullptr: registers
  };
  const Case cases[] = {
      {"its certificate", other.cert_pem + server.certificate().cert_pem, nullptr},
      {"another certificate", other.cert_pem, "NOT trusted"},
      {"no certificate", "texto\n", "certificados de confianza en "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchFolder home;
    const auto trusted = home / "trusted_servers.pem";
    kalondra::testing::write_text(trusted, c.file);
    Outcome r = run_program({"--no-window", "--lookup", "1", "--server", server.address(),
                             "--identity", (home / "identity.json").string()},
                            home.path(), home.path());
    if (c.error == nullptr) {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.out.rfind(kVersionLine + "registrado como ", 0), 0u) << r.out;
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_EQ(r.status, 1);
      EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
    }
    EXPECT_FALSE(std::filesystem::exists(home / "known_servers.txt"));
  }
}

}  // namespace
}  // namespace kalondra::main
