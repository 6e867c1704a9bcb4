// kalondra-server.exe started with UTF-16 command lines: the arguments reach it as UTF-8 (a
// folder name outside every ANSI code page is created as given) and one that is not text is
// refused with its bytes shown.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/utf8.h"
#include "support/scratch.h"
#include "support/windows/run_program.h"

namespace kalondra::rendezvous {
namespace {

std::filesystem::path server_program() {
  return kalondra::testing::beside_this_program(KALONDRA_SERVER_FROM_TEST);
}

TEST(ServerProgramTest, TakesAFolderNameNoCodePageHolds) {
  kalondra::testing::ScratchFolder scratch;
  const std::filesystem::path folder = scratch / L"registro-\u03BB-\u6771\u4EAC";
  // The registry is opened first; then the certificate, which does not exist, ends the run.
  const std::wstring missing = (scratch / L"no-existe.pem").native();
  const std::wstring arguments = L"--cert \"" + missing + L"\" --key \"" + missing +
                                 L"\" --listen 127.0.0.1:0 --db \"" +
                                 (folder / L"registry.db").native() + L"\"";
  auto run = kalondra::testing::run_program(server_program(), arguments);
  ASSERT_TRUE(run.started) << platform::path_text(server_program());
  EXPECT_EQ(run.status, 1u) << run.output;
  EXPECT_TRUE(std::filesystem::exists(folder / L"registry.db")) << run.output;
}

TEST(ServerProgramTest, RefusesAnArgumentThatIsNotText) {
  auto run = kalondra::testing::run_program(server_program(), L"--self-signed --db a\xD800");
  ASSERT_TRUE(run.started);
  EXPECT_EQ(run.status, 2u);
  EXPECT_NE(run.output.find("error: argumento no válido (no es UTF-8): \"a\\xED\\xA0\\x80\""),
            std::string::npos)
      << run.output;
}

}  // namespace
}  // namespace kalondra::rendezvous
