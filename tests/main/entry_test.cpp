#include "main/entry.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <array>
#include <fstream>
#include <iterator>

#include "capture/xvfb.h"
#include "support/scratch.h"
#include "main/args.h"
#include "main/modes.h"
#include "media/decoder.h"
#include "program_run.h"

namespace kalondra::main {
namespace {

using kalondra::testing::EnvOverride;
using kalondra::testing::read_text;
using kalondra::testing::ScratchFolder;
using kalondra::testing::write_text;

const std::string kVersionLine = "kalondra 0.1.0 (2026-08-21-1132)\n";

Outcome run_entry(std::vector<std::string> args, const ModeRunner& mode) {
  Outcome r;
  Console console{[&](std::string_view t) { r.out += t; }, [&](std::string_view t) { r.err += t; }};
  r.status = entry(args, console, mode);
  return r;
}

ModeRunner failing_with(std::vector<std::string> chain) {
  return [chain](const RunConfig&) -> Result<> {
    Error e(chain.back());
    for (auto it = chain.rbegin() + 1; it != chain.rend(); ++it) e.context(*it);
    return std::unexpected(e);
  };
}

ModeRunner never_called() {
  return [](const RunConfig&) -> Result<> {
    ADD_FAILURE() << "the mode ran";
    return {};
  };
}

TEST(Entry, UsagePathsEndWithStatusTwoAndNoLog) {
  ScratchFolder home;
  EnvOverride env{{"HOME", home.path().string()},
                  {"XDG_CONFIG_HOME", std::nullopt},
                  {"XDG_DATA_HOME", std::nullopt}};
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"--help"}, ""},      {{"-h"}, ""},         {{"-x"}, "opción desconocida: -x\n"},
      {{"--fps", "61"}, ""}, {{"--password"}, ""},
  };
  for (const auto& [args, message] : cases) {
    Outcome r = run_entry(args, never_called());
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, kVersionLine);
    EXPECT_EQ(r.err, message + usage_text());
  }
  EXPECT_FALSE(std::filesystem::exists(home / ".config"));
}

TEST(Entry, SuccessPrintsOnlyTheVersion) {
  RunConfig seen;
  Outcome r = run_entry({"--connect", "42", "--no-window"}, [&](const RunConfig& c) -> Result<> {
    seen = c;
    return {};
  });
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, kVersionLine);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(seen.connect, "42");
  EXPECT_TRUE(seen.no_window);
}

TEST(Entry, ErrorsAreLoggedBesideTheDefaultIdentityAndPrinted) {
  struct Case {
    std::vector<std::string> chain;
    std::string multi_line;
  };
  const Case cases[] = {
      {{"solo"}, "solo"},
      {{"conectando con el servidor de encuentro", "no se pudo resolver x:1"},
       "conectando con el servidor de encuentro\n\nCaused by:\n    no se pudo resolver x:1"},
      {{"a", "b", "c"}, "a\n\nCaused by:\n    0: b\n    1: c"},
  };
  ScratchFolder home;
  EnvOverride env{{"HOME", home.path().string()},
                  {"XDG_CONFIG_HOME", std::nullopt},
                  {"XDG_DATA_HOME", std::nullopt}};
  auto log = home / ".config" / "kalondra" / "kalondra.log";
  for (const auto& c : cases) {
    // --identity elsewhere does not move the log.
    Outcome r = run_entry({"--no-window", "--identity", (home / "otro" / "id.json").string()},
                          failing_with(c.chain));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, kVersionLine);
    EXPECT_EQ(r.err, "detalles en " + log.string() + "\nError: " + c.multi_line + "\n");
    std::string one_line = c.chain[0];
    for (std::size_t i = 1; i < c.chain.size(); ++i) one_line += ": " + c.chain[i];
    // Each report replaces the previous one.
    EXPECT_EQ(read_text(log), kVersionLine + "\n" + one_line + "\n");
  }
  EXPECT_FALSE(std::filesystem::exists(home / "otro"));
}

TEST(Entry, AnExceptionFromAModeIsReportedLikeAnError) {
  EnvOverride env{
      {"HOME", std::nullopt}, {"XDG_CONFIG_HOME", std::nullopt}, {"XDG_DATA_HOME", std::nullopt}};
  Outcome r = run_entry({}, [](const RunConfig&) -> Result<> { throw std::runtime_error("boom"); });
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: fallo interno: boom\n");
}

TEST(Entry, LogProblemsNeverHideTheError) {
  ScratchFolder home;
  {
    // The log folder cannot be created: "detalles en" is printed all the same.
    write_text(home / "archivo", "x");
    EnvOverride env{{"HOME", (home / "archivo").string()},
                    {"XDG_CONFIG_HOME", std::nullopt},
                    {"XDG_DATA_HOME", std::nullopt}};
    Outcome r = run_entry({}, failing_with({"roto"}));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "detalles en " +
                         (home / "archivo" / ".config" / "kalondra" / "kalondra.log").string() +
                         "\nError: roto\n");
  }
  {
    // No folder can be determined: no log and no "detalles en" line.
    EnvOverride env{
        {"HOME", std::nullopt}, {"XDG_CONFIG_HOME", std::nullopt}, {"XDG_DATA_HOME", std::nullopt}};
    Outcome r = run_entry({}, failing_with({"roto"}));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: roto\n");
  }
}

std::vector<std::uint8_t> read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(Dispatch, PreviewDrawsTheHomeScreenIntoAJpegFile) {
  ScratchFolder home;
  EnvOverride env{{"HOME", home.path().string()},
                  {"XDG_CONFIG_HOME", std::nullopt},
                  {"XDG_DATA_HOME", std::nullopt},
                  {"PREVIEW_ESCALA", std::nullopt}};
  RunConfig preview;
  preview.preview_ui = home / "p.jpg";
  preview.displays = true;  // the preview wins
  ASSERT_TRUE(run(preview));
  const auto bytes = read_bytes(home / "p.jpg");
  auto image = media::decode_jpeg(bytes);
  ASSERT_TRUE(image) << image.error().one_line();
  EXPECT_EQ(image->width, 760u);
  EXPECT_EQ(image->height, 660u);
  // The background colour 0x0F1216 fills the corners (JPEG at quality 92 keeps it close).
  constexpr std::array<int, 3> kBackground{0x0F, 0x12, 0x16};
  for (std::size_t c = 0; c < 3; ++c) EXPECT_NEAR(image->pixels[c], kBackground[c], 3);

  std::string out;
  auto print = [&](std::string_view text) { out += text; };
  const auto scaled = home / "escala.jpg";
  ASSERT_TRUE(preview_mode(scaled, 1.5f, print));
  EXPECT_EQ(out, "interfaz dibujada en " + scaled.string() + "\n");
  auto big = media::decode_jpeg(read_bytes(scaled));
  ASSERT_TRUE(big);
  EXPECT_EQ(big->width, 1140u);
  EXPECT_EQ(big->height, 990u);

  // Sizes the format cannot carry are refused before any drawing; a folder that does not exist
  // gives the system's own error, without a context of ours.
  auto huge = preview_mode(home / "h.jpg", 1e6f, print);
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().one_line(), "pantalla más ancha de lo que admite el formato");
  EXPECT_FALSE(preview_mode(home / "h.jpg", 0.0f, print));
  auto nowhere = preview_mode(home / "no" / "p.jpg", 1.0f, print);
  ASSERT_FALSE(nowhere);
  EXPECT_EQ(nowhere.error().one_line().find("dibujada"), std::string::npos);
}

TEST(Dispatch, PreviewScaleComesFromItsVariable) {
  struct Case {
    const char* text;
    float scale;
  } cases[] = {{nullptr, 1.0f},
               {"", 1.0f},
               {"2", 2.0f},
               {"1.5", 1.5f},
               {".5", 0.5f},
               {"2.", 2.0f},
               {"+2", 2.0f},
               {"abc", 1.0f},
               {"nan", 1.0f},
               {"1.5x", 1.0f},
               {"-2", -2.0f},
               {" 2", 1.0f},
               {"2 ", 1.0f},
               {"0x2", 1.0f},
               {"inf", 1.0f},
               {"-inf", 1.0f},
               {"1e1", 1.0f},
               {"1.2.3", 1.0f},
               {".", 1.0f},
               {"+", 1.0f},
               {"1000000000000000000000000000000000000000000000", 1.0f}};  // beyond a float
  for (const auto& c : cases)
    EXPECT_EQ(preview_scale(c.text), c.scale) << (c.text ? c.text : "unset");
}

TEST(Dispatch, WindowModeWithoutAWindowSystemFails) {
  ScratchFolder home;
  EnvOverride env{{"HOME", home.path().string()},    {"XDG_CONFIG_HOME", std::nullopt},
                  {"XDG_DATA_HOME", std::nullopt},   {"DISPLAY", std::nullopt},
                  {"WAYLAND_DISPLAY", std::nullopt}, {"SDL_VIDEODRIVER", "x11"}};
  RunConfig window;  // a network run with the window
  auto w = run(window);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().outermost(), "creando la ventana");
}

TEST(Dispatch, DisplayListingAlwaysSucceeds) {
  // Without a display server the enumeration fails; the listing says so and still succeeds.
  for (std::optional<std::string> display :
       {std::optional<std::string>(), std::optional<std::string>(":1234567")}) {
    EnvOverride env{{"DISPLAY", display}};
    std::string out;
    auto listed = list_display_mode([&](std::string_view text) { out += text; });
    EXPECT_TRUE(listed);
    EXPECT_EQ(out.rfind("captura no disponible: enumerando pantallas: ", 0), 0u) << out;
    EXPECT_EQ(out.back(), '\n');
    EXPECT_EQ(out.find('\n'), out.size() - 1);
  }
}

TEST(Driver, IdentityFailuresNameTheFile) {
  ScratchFolder home;
  auto bad = home / "identity.json";
  write_text(bad, "{\"seed\":1}");
  RunConfig config;
  config.no_window = true;
  config.identity = bad;
  auto r = run(config);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().chain().at(0), "cargando la identidad de " + bad.string());
  EXPECT_EQ(r.error().chain().at(1), "identidad corrupta en " + bad.string());
  EXPECT_EQ(read_text(bad), "{\"seed\":1}");

  // Without --identity and without any folder, the path error ends the run on its own.
  EnvOverride env{
      {"HOME", std::nullopt}, {"XDG_CONFIG_HOME", std::nullopt}, {"XDG_DATA_HOME", std::nullopt}};
  config.identity.reset();
  auto no_home = run(config);
  ASSERT_FALSE(no_home);
  EXPECT_EQ(no_home.error().one_line(), "no se pudo determinar el directorio de configuración");
}

TEST(Program, FailingLookupCreatesTheIdentityAndLogsTheError) {
  ScratchFolder home, scratch;
  Outcome r = run_program({"--no-window", "--lookup", "1", "--server", "nohost.invalid:21200"},
                          home.path(), scratch.path());
  auto folder = home / ".config" / "kalondra";
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, kVersionLine);

  struct stat st {};
  ASSERT_EQ(::stat((folder / "identity.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const std::string prefix = "detalles en " + (folder / "kalondra.log").string() +
                             "\nError: conectando con el servidor de encuentro\n\nCaused by:\n"
                             "    0: no se pudo resolver nohost.invalid:21200\n    1: ";
  EXPECT_EQ(r.err.substr(0, prefix.size()), prefix) << r.err;
  std::string resolver_text = r.err.substr(prefix.size());
  ASSERT_FALSE(resolver_text.empty());
  EXPECT_EQ(resolver_text.back(), '\n');
  resolver_text.pop_back();
  EXPECT_EQ(read_text(folder / "kalondra.log"),
            kVersionLine +
                "\nconectando con el servidor de encuentro: no se pudo resolver "
                "nohost.invalid:21200: " +
                resolver_text + "\n");
}

TEST(Program, ListsTheDisplaysOfTheMachine) {
  auto xvfb = kalondra::testing::Xvfb::start("1024x768x24");
  if (!xvfb) GTEST_SKIP() << "Xvfb is not available";
  ScratchFolder home, scratch;
  EnvOverride env{{"DISPLAY", xvfb->name()}};
  Outcome r = run_program({"--displays", "--fps", "5"}, home.path(), scratch.path());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, kVersionLine + "pantalla 1 \u2014 1024x768 (principal)\n");
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(std::filesystem::is_empty(home.path()));  // no identity, no log
}

TEST(Program, HelpPrintsTheVersionThenTheUsage) {
  ScratchFolder home, scratch;
  Outcome r = run_program({"--help"}, home.path(), scratch.path());
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, kVersionLine);
  EXPECT_EQ(r.err, usage_text());
  EXPECT_TRUE(std::filesystem::is_empty(home.path()));
}

}  // namespace
}  // namespace kalondra::main
