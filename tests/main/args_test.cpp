/*
 * Feeds argument lists to parse_arguments and checks either the RunConfig that comes out or the
 * UsageExit that refuses them. The larger tests are tables that pair a list with the expected
 * field value, message or role, and print the list when a case fails. One helper hands over the
 * raw variant; the other demands acceptance and unwraps it. The last test reads the help text
 * itself and checks its line count, some fixed lines and the column layout.
 */
#include "main/args.h"

#include <gtest/gtest.h>

#include <functional>
#include <sstream>

namespace kalondra::main {
namespace {

std::variant<RunConfig, UsageExit> parse(std::vector<std::string> args) {
  return parse_arguments(args);
}

// A refusal is reported and a default RunConfig returned, since reading a RunConfig out of a
// variant that holds UsageExit would throw. The caller then goes on and may add failures of its
// own.
RunConfig accepted(std::vector<std::string> args) {
  auto parsed = parse(args);
  if (auto* usage = std::get_if<UsageExit>(&parsed)) {
    ADD_FAILURE() << "refused: " << ::testing::PrintToString(args) << " " << usage->message;
    return {};
  }
  return std::get<RunConfig>(parsed);
}

TEST(ParseArgs, NoArgumentsGiveTheDefaults) {
  RunConfig c = accepted({});
  EXPECT_TRUE(c.host);
  EXPECT_FALSE(c.no_window);
  EXPECT_EQ(c.server, default_server());
  EXPECT_EQ(c.fps, 10u);
  EXPECT_EQ(c.quality, 75u);
  EXPECT_EQ(c.max_width, 1920u);
  EXPECT_EQ(c.display, 0u);
  EXPECT_EQ(c.frames, 0u);
  // The optional members are tested for presence, not for content: an option given with an empty
  // value would count as set here.
  EXPECT_FALSE(c.identity || c.connect || c.lookup || c.view || c.password || c.preview_ui ||
               c.wait);
  EXPECT_FALSE(c.insecure || c.displays || c.test_pattern || c.no_control);
}

struct NumberCase {
  std::vector<std::string> args;
  // nullopt: the usage text, with no message of its own.
  std::optional<std::uint64_t> value;
  // Reads the field an option ends up in as a 64-bit number, so one table covers plain and
  // optional members.
  std::function<std::uint64_t(const RunConfig&)> member;
};

std::uint64_t fps(const RunConfig& c) { return c.fps; }
std::uint64_t quality(const RunConfig& c) { return c.quality; }
std::uint64_t max_width(const RunConfig& c) { return c.max_width; }
std::uint64_t display(const RunConfig& c) { return c.display; }
std::uint64_t frames(const RunConfig& c) { return c.frames; }
// An absent wait reads as 12345, so it cannot be mistaken for the 0 that "--wait 0" must give.
std::uint64_t wait(const RunConfig& c) { return c.wait.value_or(12345); }

TEST(ParseArgs, NumbersFollowTheirRanges) {
  // Bounds are probed on both sides: 60 passes and 61 fails for --fps. --max-width takes 0 or 320
  // to 7680, so 1 and 319 fail although they lie between allowed values. --display ends at 2^32 -
  // 1 and --frames at 2^64 - 1; one more must be refused, not wrapped to 0. --full-res stores 0 in
  // max_width, and the later of the two options wins.
  const NumberCase cases[] = {
      {{"--fps", "0"}, std::nullopt, fps},
      {{"--fps", "61"}, std::nullopt, fps},
      {{"--fps", "60"}, 60, fps},
      {{"--fps", "1"}, 1, fps},
      {{"--fps", "+5"}, 5, fps},
      {{"--fps", "007"}, 7, fps},
      {{"--fps", "+"}, std::nullopt, fps},
      {{"--fps", ""}, std::nullopt, fps},
      {{"--fps", "-5"}, std::nullopt, fps},
      {{"--fps", "++5"}, std::nullopt, fps},
      {{"--fps", " 5"}, std::nullopt, fps},
      {{"--fps", "5 "}, std::nullopt, fps},
      {{"--fps", "5x"}, std::nullopt, fps},
      {{"--fps", "0x10"}, std::nullopt, fps},
      {{"--fps", "\xd9\xa5"}, std::nullopt, fps},  // an Arabic-Indic five
      {{"--quality", "256"}, std::nullopt, quality},
      {{"--quality", "0"}, std::nullopt, quality},
      {{"--quality", "101"}, std::nullopt, quality},
      {{"--quality", "100"}, 100, quality},
      {{"--quality", "1"}, 1, quality},
      {{"--max-width", "0"}, 0, max_width},
      {{"--max-width", "319"}, std::nullopt, max_width},
      {{"--max-width", "320"}, 320, max_width},
      {{"--max-width", "7680"}, 7680, max_width},
      {{"--max-width", "7681"}, std::nullopt, max_width},
      {{"--max-width", "1"}, std::nullopt, max_width},
      {{"--display", "4294967295"}, 4294967295u, display},
      {{"--display", "4294967296"}, std::nullopt, display},
      {{"--frames", "18446744073709551615"}, 18446744073709551615u, frames},
      {{"--frames", "18446744073709551616"}, std::nullopt, frames},
      {{"--frames", "99999999999999999999999"}, std::nullopt, frames},
      {{"--wait", "0"}, 0, wait},
      {{"--wait", "+30"}, 30, wait},
      {{"--wait", "-1"}, std::nullopt, wait},
      {{"--full-res", "--max-width", "800"}, 800, max_width},
      {{"--max-width", "800", "--full-res"}, 0, max_width},
      {{"--fps", "5", "--fps", "7"}, 7, fps},
      {{"--fps", "5", "--fps", "70"}, std::nullopt, fps},  // a later bad value still refuses
      {{"--fps"}, std::nullopt, fps},
  };
  for (const auto& c : cases) {
    auto parsed = parse(c.args);
    std::string label = ::testing::PrintToString(c.args);
    if (c.value) {
      ASSERT_TRUE(std::holds_alternative<RunConfig>(parsed)) << label;
      EXPECT_EQ(c.member(std::get<RunConfig>(parsed)), *c.value) << label;
    } else {
      ASSERT_TRUE(std::holds_alternative<UsageExit>(parsed)) << label;
      EXPECT_EQ(std::get<UsageExit>(parsed).message, "") << label;
    }
  }
}

TEST(ParseArgs, RefusesWhatIsNoOption) {
  // Arguments are read left to right and the first one that ends the parse decides: "--help", "-x"
  // gives the bare help, while "-x", "--help" complains about -x. A known option without its value
  // gives an empty message, not the unknown-option one.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"-x"}, "opción desconocida: -x\n"},
      {{"palabra"}, "opción desconocida: palabra\n"},
      {{"--fps=10"}, "opción desconocida: --fps=10\n"},
      {{"--FPS", "10"}, "opción desconocida: --FPS\n"},
      {{"-hx"}, "opción desconocida: -hx\n"},
      {{"--no-window", "--help"}, ""},
      {{"--help", "-x"}, ""},  // stops at help
      {{"-h"}, ""},
      {{"--password"}, ""},
      {{"--server", "a:1", "--identity"}, ""},
      {{"-x", "--help"}, "opción desconocida: -x\n"},
      // Bytes that are no text are refused without being echoed raw.
      {{"\xff\xfe"}, "opción desconocida: \\xFF\\xFE\n"},
      {{"--password", "ab\xc3"}, "opción desconocida: ab\\xC3\n"},
      {{"--connect", "\xed\xa0\x80"}, "opción desconocida: \\xED\\xA0\\x80\n"},
  };
  for (const auto& [args, message] : cases) {
    auto parsed = parse(args);
    ASSERT_TRUE(std::holds_alternative<UsageExit>(parsed)) << ::testing::PrintToString(args);
    EXPECT_EQ(std::get<UsageExit>(parsed).message, message) << ::testing::PrintToString(args);
  }
}

TEST(ParseArgs, ValuesAreTakenWhateverTheyLookLike) {
  RunConfig c = accepted({"--connect", "--no-window"});
  EXPECT_EQ(c.connect, "--no-window");
  EXPECT_FALSE(c.no_window);
  EXPECT_FALSE(c.host);

  c = accepted({"--server", "a:1", "--server", "b:2", "--password", "-h", "--identity", "",
                "--view", "dir con espacios", "--preview-ui", "p.jpg", "--lookup", "ñ"});
  EXPECT_EQ(c.server, "b:2");
  EXPECT_EQ(c.password, "-h");
  // An unset optional is unequal to a plain value, so this comparison also proves that the option
  // was stored: an empty path is not the same as no path.
  EXPECT_EQ(c.identity, std::filesystem::path(""));
  EXPECT_EQ(c.view, std::filesystem::path("dir con espacios"));
  EXPECT_EQ(c.preview_ui, std::filesystem::path("p.jpg"));
  EXPECT_EQ(c.lookup, "ñ");

  c = accepted({"--insecure", "--displays", "--test-pattern", "--no-control", "--no-window"});
  EXPECT_TRUE(c.insecure && c.displays && c.test_pattern && c.no_control && c.no_window);
}

TEST(ParseArgs, HostRole) {
  // --connect, --lookup, --wait and --displays each turn the host role off, and --host keeps it on
  // wherever it stands in the list. --view, --frames and --no-window leave it alone.
  const std::pair<std::vector<std::string>, bool> cases[] = {
      {{}, true},
      {{"--no-window", "--fps", "5"}, true},
      {{"--connect", "1"}, false},
      {{"--lookup", "1"}, false},
      {{"--wait", "5"}, false},
      {{"--displays"}, false},
      {{"--connect", "1", "--host"}, true},
      {{"--host", "--lookup", "1", "--wait", "3"}, true},
      {{"--host"}, true},
      {{"--view", "d", "--frames", "3"}, true},
  };
  for (const auto& [args, host] : cases) {
    EXPECT_EQ(accepted(args).host, host) << ::testing::PrintToString(args);
  }
}

TEST(UsageText, IsExactLineByLine) {
  std::vector<std::string> lines;
  std::string text = usage_text();
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  // Fatal on a mismatch, because the fixed indexes below, up to 30, would read past the end of a
  // shorter vector.
  ASSERT_EQ(lines.size(), 31u);
  EXPECT_EQ(lines[0], "kalondra \xe2\x80\x94 acceso remoto");
  EXPECT_EQ(lines[1], "");
  EXPECT_EQ(lines[3], "    kalondra [OPCIONES]");
  EXPECT_EQ(lines[8], "    --display <n>            Pantalla a compartir (0 = la principal)");
  EXPECT_EQ(lines[13],
            "    --password <clave>       Contrasena de sesion. Si no se indica, se genera");
  EXPECT_EQ(lines[25], "    --server <host:puerto>   Servidor (por defecto " +
                           std::string(default_server()) + ")");
  EXPECT_EQ(lines[30], "    -h, --help               Esta ayuda");
  // Every option line puts its description in the same column.
  for (const auto& line : lines) {
    if (line.rfind("    -", 0) == 0) {
      // Searching from offset 29 and landing on 29 means that a non-blank stands there; a line
      // that ends earlier gives npos and fails. In the --display line, 17 characters are followed
      // by 12 blanks, which makes 29.
      EXPECT_EQ(line.find_first_not_of(' ', 29), 29u) << line;
    }
  }
  // The hidden options stay hidden.
  EXPECT_EQ(text.find("--host"), std::string::npos);
  EXPECT_EQ(text.find("--preview-ui"), std::string::npos);
  EXPECT_EQ(text.find("--wait"), std::string::npos);
  EXPECT_NE(default_server().find(":21200"), std::string_view::npos);
}

}  // namespace
}  // namespace kalondra::main
