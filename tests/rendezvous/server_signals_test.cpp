// The kalondra-server program and its signals: a stop request however early, a reload of the
// certificate that new handshakes see while connections already made stay, and its log under
// the system journal.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include "protocol/msg_stream.h"
#include "quic/quic.h"
#include "rendezvous/fixtures.h"
#include "support/child_process.h"
#include "support/scratch.h"

namespace kalondra::rendezvous {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using kalondra::testing::ChildProcess;
using kalondra::testing::ScratchFolder;

std::string server_program() {
  std::filesystem::path build =
      std::filesystem::read_symlink("/proc/self/exe").parent_path() / ".." / "..";
  if (const char* dir = std::getenv("KALONDRA_BINARY_DIR")) build = dir;
  return (build / "src" / "rendezvous" / "kalondra-server").string();
}

// The port of an "escuchando en HOST:PORT" line.
unsigned short port_of(const std::string& line) {
  return static_cast<unsigned short>(std::stoi(line.substr(line.rfind(':') + 1)));
}

// Waits until the log holds `part`; the log so far.
std::string wait_for_log(const std::filesystem::path& log, const std::string& part) {
  std::string text;
  for (int i = 0; i < 600; ++i) {
    text = kalondra::testing::read_text(log);
    if (text.find(part) != std::string::npos) break;
    std::this_thread::sleep_for(50ms);
  }
  return text;
}

int exit_status(int wait_status) { return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1; }

// A stop request in the very first moments of a run (as soon as the program's own code holds
// it back, long before it serves) ends the run as a stop does later: the normal status, not
// death by the signal. A reload request then is no death either.
TEST(ServerSignalsTest, AStopRequestRightAfterTheStartEndsCleanly) {
  for (int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal);
    ScratchFolder folder;
    auto server = ChildProcess::start({server_program(), "--listen", "127.0.0.1:0", "--self-signed",
                                       "--db", (folder / "r.db").string()},
                                      {}, (folder / "err").string());
    ASSERT_TRUE(server);
    ASSERT_TRUE(server->wait_until_blocking(signal, 30s));
    if (signal == SIGTERM) {
      ASSERT_EQ(::kill(server->pid(), SIGHUP), 0);
    }
    ASSERT_EQ(::kill(server->pid(), signal), 0);
    auto status = server->wait(60s);
    ASSERT_TRUE(status);
    EXPECT_EQ(exit_status(*status), 0) << kalondra::testing::read_text(folder / "err");
    EXPECT_NE(kalondra::testing::read_text(folder / "err").find("servidor detenido"),
              std::string::npos);
  }
}

struct Pair {
  std::string cert, key, fingerprint;
};

Pair fresh_pair() {
  auto made = quic::make_self_signed("localhost");
  EXPECT_TRUE(made) << made.error().one_line();
  return {made->cert_pem, made->key_pem, made->sha256_fingerprint};
}

// Connects without checking the chain, noting the fingerprint of the certificate shown.
Task<Result<std::shared_ptr<quic::Connection>>> connect_noting(asio::ip::udp::endpoint to,
                                                               std::string* fingerprint) {
  quic::ClientConfig config;
  config.server_name = "localhost";
  config.insecure = true;
  config.check_unverified_certificate = [fingerprint](std::span<const std::uint8_t> der) {
    *fingerprint = quic::certificate_fingerprint(der);
    return Result<>();
  };
  co_return co_await quic::connect(to, config);
}

// A registration's first step on a connection: the server answers "hello" with a challenge.
Task<Result<std::string>> greet(std::shared_ptr<quic::Connection> conn) {
  auto stream = co_await conn->open_stream();
  if (!stream) co_return std::unexpected(stream.error());
  protocol::MsgStream signalling(*stream);
  testing::KeyPair keys;
  auto hello = testing::msg("hello");
  hello.pubkey = keys.pubkey();
  hello.version = "kalondra/0.1.0";
  if (auto w = co_await signalling.write_msg(hello); !w) co_return std::unexpected(w.error());
  auto answer = co_await signalling.read_msg();
  if (!answer) co_return std::unexpected(answer.error());
  co_return answer->type;
}

// SIGHUP reads --cert and --key again: handshakes from then on see the new certificate, a
// connection made before goes on, and a pair that cannot be used leaves the one in use.
TEST(ServerSignalsTest, AReloadRenewsTheCertificateWithoutDroppingConnections) {
  ScratchFolder folder;
  const auto cert_file = folder / "cert.pem", key_file = folder / "key.pem";
  const Pair first = fresh_pair(), second = fresh_pair();
  kalondra::testing::write_text(cert_file, first.cert);
  kalondra::testing::write_text(key_file, first.key);
  const auto log = folder / "err";
  auto server = ChildProcess::start(
      {server_program(), "--listen", "127.0.0.1:0", "--cert", cert_file.string(), "--key",
       key_file.string(), "--db", (folder / "r.db").string()},
      {}, log.string());
  ASSERT_TRUE(server);
  auto listening = server->read_until("escuchando en ", 60s);
  ASSERT_TRUE(listening);
  const asio::ip::udp::endpoint to(asio::ip::make_address("127.0.0.1"), port_of(*listening));

  asio::io_context io;
  auto guard = asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });
  auto connect = [&](std::string* seen) {
    return asio::co_spawn(io, connect_noting(to, seen), asio::use_future).get();
  };
  std::string seen;
  auto before = connect(&seen);
  ASSERT_TRUE(before) << before.error().one_line();
  EXPECT_EQ(seen, first.fingerprint);

  kalondra::testing::write_text(cert_file, second.cert);
  kalondra::testing::write_text(key_file, second.key);
  ASSERT_EQ(::kill(server->pid(), SIGHUP), 0);
  const std::string reloaded = wait_for_log(log, "certificado recargado");
  EXPECT_NE(reloaded.find("certificado recargado: huella SHA-256 " +
                          quic::fingerprint_text(second.fingerprint)),
            std::string::npos)
      << reloaded;
  auto after = connect(&seen);
  ASSERT_TRUE(after) << after.error().one_line();
  EXPECT_EQ(seen, second.fingerprint);
  // The connection made before the renewal still serves.
  auto answer = asio::co_spawn(io, greet(*before), asio::use_future).get();
  ASSERT_TRUE(answer) << answer.error().one_line();
  EXPECT_EQ(*answer, "challenge");

  // Broken files, then a key that is not the certificate's: the second pair stays in use.
  const struct {
    const char* name;
    std::string cert, key;
    const char* why;
  } failures[] = {
      {"unreadable certificate", "no es un certificado", second.key, "certificado"},
      {"key of another pair", second.cert, first.key, "clave"},
  };
  int warnings = 0;
  for (const auto& f : failures) {
    SCOPED_TRACE(f.name);
    kalondra::testing::write_text(cert_file, f.cert);
    kalondra::testing::write_text(key_file, f.key);
    ASSERT_EQ(::kill(server->pid(), SIGHUP), 0);
    ++warnings;
    std::string text;
    for (int i = 0; i < 600; ++i) {
      text = kalondra::testing::read_text(log);
      std::size_t count = 0;
      for (auto at = text.find("certificado no recargado"); at != std::string::npos;
           at = text.find("certificado no recargado", at + 1)) {
        ++count;
      }
      if (static_cast<int>(count) >= warnings) break;
      std::this_thread::sleep_for(50ms);
    }
    const auto at = text.rfind("aviso: certificado no recargado, se sigue usando el anterior: ");
    ASSERT_NE(at, std::string::npos) << text;
    EXPECT_NE(text.substr(at, text.find('\n', at) - at).find(f.why), std::string::npos) << text;
    auto again = connect(&seen);
    ASSERT_TRUE(again) << again.error().one_line();
    EXPECT_EQ(seen, second.fingerprint);
    asio::co_spawn(io, (*again)->close(), asio::use_future).get();
  }

  asio::co_spawn(io, (*before)->close(), asio::use_future).get();
  asio::co_spawn(io, (*after)->close(), asio::use_future).get();
  before = fail("");
  after = fail("");
  guard.reset();
  runner.join();
  EXPECT_EQ(exit_status(server->stop(SIGTERM)), 0);
}

// With standard error connected to the journal the lines carry their priority and no time of
// their own; a fatal error is priority 3. Elsewhere each line opens with the UTC time.
TEST(ServerSignalsTest, LogLinesUnderTheJournalCarryPrioritiesAndNoTime) {
  ScratchFolder folder;
  const std::regex stamped(R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} )");
  for (bool journal : {false, true}) {
    SCOPED_TRACE(journal);
    const auto log = folder / (journal ? "journal" : "plain");
    kalondra::testing::write_text(log, "");
    struct stat st {};
    ASSERT_EQ(::stat(log.c_str(), &st), 0);
    std::map<std::string, std::string> env;
    // The variable names the stream itself; a stale one (another inode) does not count.
    env["JOURNAL_STREAM"] =
        std::to_string(st.st_dev) + ":" + std::to_string(journal ? st.st_ino : st.st_ino + 1);
    {
      auto server = ChildProcess::start({server_program(), "--listen", "127.0.0.1:0",
                                         "--self-signed", "--db", (folder / "r.db").string()},
                                        env, log.string());
      ASSERT_TRUE(server);
      ASSERT_TRUE(server->read_until("escuchando en ", 60s));
      wait_for_log(log, "inactividad tolerada");
      EXPECT_EQ(exit_status(server->stop(SIGTERM)), 0);
    }
    const std::string text = kalondra::testing::read_text(log);
    std::istringstream lines(text);
    int count = 0;
    for (std::string line; std::getline(lines, line); ++count) {
      if (journal) {
        EXPECT_TRUE(line.starts_with("<6>")) << line;
        EXPECT_FALSE(std::regex_search(line, stamped)) << line;
      } else {
        EXPECT_TRUE(std::regex_search(line, stamped)) << line;
      }
    }
    EXPECT_GE(count, 3) << text;

    // A fatal error: a certificate file that is not there.
    const auto fatal_log = folder / (journal ? "journal-fatal" : "plain-fatal");
    kalondra::testing::write_text(fatal_log, "");
    ASSERT_EQ(::stat(fatal_log.c_str(), &st), 0);
    env["JOURNAL_STREAM"] =
        std::to_string(st.st_dev) + ":" + std::to_string(journal ? st.st_ino : st.st_ino + 1);
    auto failing = ChildProcess::start(
        {server_program(), "--listen", "127.0.0.1:0", "--cert", (folder / "none.pem").string(),
         "--key", (folder / "none.key").string(), "--db", (folder / "r.db").string()},
        env, fatal_log.string());
    ASSERT_TRUE(failing);
    auto status = failing->wait(60s);
    ASSERT_TRUE(status);
    EXPECT_EQ(exit_status(*status), 1);
    const std::string fatal_text = kalondra::testing::read_text(fatal_log);
    const std::string last = fatal_text.substr(fatal_text.rfind('\n', fatal_text.size() - 2) + 1);
    if (journal) {
      EXPECT_TRUE(last.starts_with("<3>error: ")) << fatal_text;
    } else {
      EXPECT_TRUE(
          std::regex_search(last, std::regex(R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} error: )")))
          << fatal_text;
    }
  }
}

}  // namespace
}  // namespace kalondra::rendezvous
