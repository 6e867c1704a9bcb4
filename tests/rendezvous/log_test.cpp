// The server's log lines: with the time on a console, with their priority under the journal;
// counted words in the right number; the lines that say a database's tables were prepared.

#include <gtest/gtest.h>

#include <chrono>

#include "rendezvous/log.h"

namespace kalondra::rendezvous {
namespace {

using namespace std::chrono;

TEST(ServerLogTest, FormatsLinesForAConsoleAndForTheJournal) {
  const auto at =
      sys_days{year{2027} / 1 / 2} + hours(3) + minutes(4) + seconds(5) + milliseconds(987);
  struct Case {
    LogLevel level;
    std::string_view line;
    bool journal;
    std::string_view out;
  };
  const Case cases[] = {
      {LogLevel::Info, "registrado 123456789 desde 192.0.2.1:5000", false,
       "2027-01-02 03:04:05 registrado 123456789 desde 192.0.2.1:5000\n"},
      {LogLevel::Error, "error: no se puede leer c.pem", false,
       "2027-01-02 03:04:05 error: no se puede leer c.pem\n"},
      {LogLevel::Info, "registrado 123456789 desde 192.0.2.1:5000", true,
       "<6>registrado 123456789 desde 192.0.2.1:5000\n"},
      {LogLevel::Error, "error: no se puede leer c.pem", true,
       "<3>error: no se puede leer c.pem\n"},
      {LogLevel::Warning, "aviso: certificado no recargado", true,
       "<4>aviso: certificado no recargado\n"},
      // Every line of a text that spans several keeps the priority.
      {LogLevel::Error, "error: primera\nsegunda", true, "<3>error: primera\n<3>segunda\n"},
      {LogLevel::Info, "", true, "<6>\n"},
      {LogLevel::Info, "", false, "2027-01-02 03:04:05 \n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(format_log_line(c.level, c.line, c.journal, at), c.out);
  }
}

TEST(ServerLogTest, LinesWithoutALevelTakeItFromTheirOpening) {
  EXPECT_EQ(level_of("error: sin registro"), LogLevel::Error);
  EXPECT_EQ(level_of("aviso: certificado no recargado"), LogLevel::Warning);
  EXPECT_EQ(level_of("registro fallido desde 192.0.2.1: error: x"), LogLevel::Info);
  EXPECT_EQ(level_of("errores: 0"), LogLevel::Info);
  EXPECT_EQ(level_of(""), LogLevel::Info);
}

TEST(ServerLogTest, CountsAgreeWithTheirNumber) {
  EXPECT_EQ(count_of(0, "dispositivo", "dispositivos"), "0 dispositivos");
  EXPECT_EQ(count_of(1, "dispositivo", "dispositivos"), "1 dispositivo");
  EXPECT_EQ(count_of(2, "dispositivo", "dispositivos"), "2 dispositivos");
  EXPECT_EQ(count_of(1, "byte", "bytes"), "1 byte");
  EXPECT_EQ(count_of(18446744073709551615u, "byte", "bytes"), "18446744073709551615 bytes");
}

TEST(ServerLogTest, SaysHowTheTablesWerePrepared) {
  EXPECT_EQ(schema_upgrade_line("registro de dispositivos", {true, 0, 2}),
            "registro de dispositivos: tablas creadas en la versión 2");
  EXPECT_EQ(schema_upgrade_line("registro de dispositivos", {false, 1, 2}),
            "registro de dispositivos: tablas migradas de la versión 1 a la 2");
  EXPECT_EQ(schema_upgrade_line("clúster", {false, 0, 3}),
            "clúster: tablas migradas de la versión 0 a la 3");
}

}  // namespace
}  // namespace kalondra::rendezvous
