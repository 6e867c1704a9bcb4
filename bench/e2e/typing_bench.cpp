// What a user feels typing into a shared terminal and watching it scroll. On a desktop of its
// own (bench/e2e/desktop.h: Xvfb, a window manager when one is installed, terminals full of
// text, a ticking clock, a focused shell) it runs a rendezvous server, the real program sharing
// that desktop and a viewer that looks at every decoded picture (kalondra-bench-watcher), all
// on loopback, the host's uplink through the link emulator (bench/link). Then, for each link
// profile and each stream:
//
//   typing     N letters typed into the focused shell through XTest, one every 250 to 400 ms.
//              For each: the time from the key event to the first decoded picture on whose
//              cursor line the letter shows, and the bytes that crossed the host's uplink in
//              that time, less those still in flight for the keys before it (counted at the
//              emulator, so only with a link).
//   scrolling  a shell loop that lists /usr/bin without pause, for S seconds: the pictures per
//              second in which the terminal changed, and the rate on the host's uplink.
//   CPU        of the host and of the viewer (/proc/PID/stat) over both, per decoded picture
//              (every frame the host sends is decoded: the viewer drops none).
//   floor      the one-way delay (half the round trip) plus the median bytes per keystroke at
//              the link's rate: what no scheduling can beat with that many bytes.
//
// The stream is asked for through KALONDRA_FEATURES, given the same to both programs: "vp9"
// offers the VP9 stream, empty offers nothing (the whole-frame JPEG stream). Which stream the
// ends took is read from their console line "imagen: VP9" or "imagen: JPEG"; an end that
// prints none speaks JPEG.
//
//   typing_bench [--profile lan|home|poor|all] [--link host|none] [--stream vp9|jpeg|both]
//                [--keys N] [--scroll S] [--fps F] [--loss PERCENT] [--seed N] [--quick]
//                [--json FILE] [--program PATH]
//
// Profiles (rate on the host's uplink, the delay both ways): lan 100M, 10 ms round trip; home
// 20M, 40 ms; poor 5M, 80 ms; --loss adds random loss on the uplink (none by default). --quick
// types 12 keys and scrolls 3 s instead of 40 and 10. Each run takes about 10 s plus the typing
// (a third of a second a key) and the scrolling. --json writes the figures of every run to FILE
// (for bench/summary.py). --program shares the screen with another build of the program than
// the one built beside this benchmark. Ctrl-C, SIGTERM or a failure stops every program started
// here, by its process ID.

#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "desktop.h"
#include "link_emulator.h"
#include "stamp.h"
#include "support/child_process.h"
#include "typing_report.h"

namespace {

using namespace std::chrono_literals;
using kalondra::testing::ChildProcess;
namespace fs = std::filesystem;
namespace bench = kalondra::bench;

// --- stopping ---

volatile std::sig_atomic_t interrupted = 0;

void on_signal(int) { interrupted = 1; }

// Thrown to leave main through the destructors, which stop the programs started so far.
struct GiveUp {
  std::string why;
};

[[noreturn]] void give_up(const std::string& why) { throw GiveUp{why}; }

void check_interrupted() {
  if (interrupted) give_up("interrumpido");
}

// Sleeps, looking for Ctrl-C every 10 ms.
void pause_for(std::chrono::nanoseconds length) {
  const auto until = std::chrono::steady_clock::now() + length;
  while (std::chrono::steady_clock::now() < until) {
    check_interrupted();
    std::this_thread::sleep_for(
        std::min<std::chrono::nanoseconds>(10ms, until - std::chrono::steady_clock::now()));
  }
}

// --- options ---

struct Profile {
  std::string name;
  double rate_bits;
  std::chrono::microseconds delay;
  double loss;
};

const Profile kProfiles[] = {
    {"lan", 100e6, 5ms, 0},
    {"home", 20e6, 20ms, 0},
    {"poor", 5e6, 40ms, 0},
};

struct Stream {
  std::string label;     // the stream asked for
  std::string features;  // KALONDRA_FEATURES for both programs
};

struct Options {
  std::vector<Profile> profiles;
  std::vector<Stream> streams;
  bool link = true;
  unsigned keys = 40;
  unsigned scroll_s = 10;
  unsigned fps = 0;  // 0: the program's default
  double loss = 0;   // on the uplink, 0-1
  std::uint32_t seed = 1;
  std::string json;                        // where the figures go as JSON; empty: nowhere
  std::string program = KALONDRA_PROGRAM;  // the sharing program
};

constexpr const char* kUsage =
    "uso: typing_bench [--profile lan|home|poor|all] [--link host|none] [--stream vp9|jpeg|both]\n"
    "                  [--keys N] [--scroll S] [--fps F] [--loss PERCENT] [--seed N] [--quick]\n"
    "                  [--json FICHERO] [--program RUTA]\n";

Options parse(int argc, char** argv) {
  Options o;
  std::string profile = "all", stream = "both";
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      std::exit(0);
    }
    if (arg == "--quick") {
      // Before the other options, which may still set their own figures.
      o.keys = 12;
      o.scroll_s = 3;
      continue;
    }
    args.push_back(arg);
  }
  if (args.size() % 2 != 0) give_up("falta el valor de " + args.back());
  for (std::size_t i = 0; i + 1 < args.size(); i += 2) {
    const std::string& name = args[i];
    const std::string& text = args[i + 1];
    const unsigned value = static_cast<unsigned>(std::strtoul(text.c_str(), nullptr, 10));
    if (name == "--profile")
      profile = text;
    else if (name == "--stream")
      stream = text;
    else if (name == "--link") {
      if (text != "host" && text != "none") give_up("--link admite host o none");
      o.link = text == "host";
    } else if (name == "--keys")
      o.keys = std::max(1u, value);
    else if (name == "--scroll")
      o.scroll_s = std::max(1u, value);
    else if (name == "--fps")
      o.fps = value;
    else if (name == "--loss")
      o.loss = std::clamp(std::strtod(text.c_str(), nullptr) / 100, 0.0, 1.0);
    else if (name == "--seed")
      o.seed = value;
    else if (name == "--json")
      o.json = text;
    else if (name == "--program")
      o.program = text;
    else
      give_up("opción desconocida: " + name);
  }
  for (const auto& p : kProfiles) {
    if (profile == "all" || profile == p.name) o.profiles.push_back(p);
  }
  if (o.profiles.empty()) give_up("perfil desconocido: " + profile);
  for (auto& p : o.profiles) p.loss = o.loss;
  if (!o.link) o.profiles = {{"sin enlace", 0, 0ms, 0}};
  if (stream == "jpeg" || stream == "both") o.streams.push_back({"JPEG", ""});
  if (stream == "vp9" || stream == "both") o.streams.push_back({"VP9", "vp9"});
  if (o.streams.empty()) give_up("--stream admite vp9, jpeg o both");
  return o;
}

// --- the link and its byte count over time ---

// The emulator on a thread of its own between the host and the server, and a sampler that
// notes the bytes delivered on the host's uplink every millisecond.
class Link {
 public:
  Link(const Profile& p, const std::string& server_address, std::uint32_t seed) {
    const auto colon = server_address.rfind(':');
    const boost::asio::ip::udp::endpoint server(
        boost::asio::ip::make_address(server_address.substr(0, colon)),
        static_cast<unsigned short>(std::stoi(server_address.substr(colon + 1))));
    bench::LinkDirection up;
    up.rate_bits = p.rate_bits;
    up.delay = p.delay;
    up.loss = p.loss;
    up.queue_bytes = 1'000'000;
    bench::LinkDirection down;  // acknowledgements and signalling: the delay only
    down.delay = p.delay;
    emulator_.emplace(context_, server, up, down, seed);
    thread_ = std::thread([this] { context_.run(); });
    sampler_ = std::thread([this] {
      while (!done_) {
        const auto bytes = emulator_->up_counters().bytes;
        {
          std::lock_guard lock(mutex_);
          samples_.emplace_back(bench::monotonic_ns(), bytes);
        }
        std::this_thread::sleep_for(1ms);
      }
    });
  }
  ~Link() {
    done_ = true;
    sampler_.join();
    boost::asio::post(context_, [this] { emulator_->stop(); });
    thread_.join();
  }
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  std::string address() const {
    return "127.0.0.1:" + std::to_string(emulator_->local_endpoint().port());
  }
  bench::LinkCounters up() const { return emulator_->up_counters(); }

  // Bytes delivered on the uplink by `ns` (the last sample at or before it).
  std::uint64_t bytes_at(long long ns) const {
    std::lock_guard lock(mutex_);
    auto after = std::upper_bound(samples_.begin(), samples_.end(), ns,
                                  [](long long t, const auto& s) { return t < s.first; });
    return after == samples_.begin() ? 0 : std::prev(after)->second;
  }

 private:
  boost::asio::io_context context_;
  std::optional<bench::LinkEmulator> emulator_;
  std::thread thread_;
  std::thread sampler_;
  std::atomic<bool> done_{false};
  mutable std::mutex mutex_;
  std::vector<std::pair<long long, std::uint64_t>> samples_;
};

// --- the programs ---

// Waits for a line of `program` that starts with `prefix`; the lines read go to `lines` too.
std::string wait_line(ChildProcess& program, const std::string& prefix, std::chrono::seconds limit,
                      const std::string& what, std::vector<std::string>* lines = nullptr) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    check_interrupted();
    if (auto line = program.read_line(200ms)) {
      if (lines != nullptr) lines->push_back(*line);
      if (line->starts_with(prefix)) return *line;
      continue;
    }
    if (program.wait(0ms)) give_up(what + ": el programa terminó");
  }
  give_up(what + ": tiempo agotado");
}

// SIGTERM, and SIGKILL when that does not end it within a few seconds.
void end(ChildProcess& program) {
  if (program.ended()) return;
  ::kill(program.pid(), SIGTERM);
  if (!program.wait(5s)) program.stop(SIGKILL);
}

// What is left of the standard output of a program that has ended.
void drain(ChildProcess& program, std::vector<std::string>& lines) {
  while (auto line = program.read_line(500ms)) lines.push_back(*line);
}

// The stream an end announced on its console or in its error output: the first word after
// "imagen: " at the start of a line (spaces before it allowed), the last such line when there
// are more; nothing when there is none.
std::optional<std::string> announced(std::vector<std::string> lines, const fs::path& errors) {
  std::ifstream in(errors);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  constexpr std::string_view kPrefix = "imagen: ";
  std::optional<std::string> stream;
  for (const auto& line : lines) {
    const auto start = line.find_first_not_of(' ');
    if (start == std::string::npos || line.compare(start, kPrefix.size(), kPrefix) != 0) continue;
    std::istringstream rest(line.substr(start + kPrefix.size()));
    std::string word;
    if (rest >> word) stream = word;
  }
  return stream;
}

// Milliseconds of CPU (user and system) that process `pid` has used so far.
double cpu_ms(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  std::getline(in, text);  // one line
  const auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  // Fields 3 to 13, then utime (14) and stime (15).
  for (int i = 3; i <= 13 && fields >> field; ++i) {
  }
  fields >> utime >> stime;
  return 1000.0 * static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// One line of the viewer's log: see watch_peer.cpp.
struct Seen {
  long long ns = 0;
  int ink = -1;
  long changed = 0;
};

std::vector<Seen> read_seen(const fs::path& path) {
  std::vector<Seen> out;
  std::ifstream in(path);
  Seen s;
  while (in >> s.ns >> s.ink >> s.changed) out.push_back(s);
  return out;
}

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto at = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(at, values.size() - 1)];
}

// A picture counts as a scroll update when this many of the watched pixels changed.
constexpr long kUpdatePixels = 50;

struct Setup {
  fs::path dir;
  std::string kalondra, watcher, server_address;
};

bench::Figures run_one(const Options& o, const Setup& setup, bench::Desktop& desktop,
                       const Profile& profile, const Stream& stream, unsigned index) {
  bench::Figures f;
  f.profile = profile.name;
  f.stream = stream.label;
  double load[3] = {};
  getloadavg(load, 3);
  f.load = load[0];

  // A fresh prompt on the terminal's first line.
  desktop.control_key('c');
  pause_for(200ms);
  desktop.type("clear\n", 20ms);
  pause_for(500ms);

  std::optional<Link> link;
  if (o.link) link.emplace(profile, setup.server_address, o.seed + index);
  std::map<std::string, std::string> env = {{"DISPLAY", desktop.name()},
                                            {"KALONDRA_FEATURES", stream.features}};

  const std::string password = "banco-de-pruebas";
  const fs::path dir = setup.dir / std::to_string(index);
  fs::create_directories(dir);
  std::vector<std::string> host_args = {setup.kalondra,
                                        "--no-window",
                                        "--insecure",
                                        "--server",
                                        link ? link->address() : setup.server_address,
                                        "--password",
                                        password,
                                        "--identity",
                                        (dir / "host.json").string()};
  if (o.fps > 0) host_args.insert(host_args.end(), {"--fps", std::to_string(o.fps)});
  auto host = ChildProcess::start(host_args, env, (dir / "host.err").string());
  if (!host) give_up("no arrancó el equipo que comparte");
  std::vector<std::string> host_lines, viewer_lines;
  const std::string id_line =
      wait_line(*host, "  ID:", 60s, "el equipo que comparte no se registró", &host_lines);
  const std::string host_id = id_line.substr(id_line.find_last_of(' ') + 1);
  // The host's feature list follows its registration to the server: a viewer that connected
  // within that round trip would get the common stream.
  pause_for(1s);

  const bench::Terminal& t = desktop.terminal();
  const bench::Rect line = t.line(0);
  auto box = [](const bench::Rect& r) {
    return std::to_string(r.x) + "," + std::to_string(r.y) + "," + std::to_string(r.width) + "," +
           std::to_string(r.height);
  };
  env.erase("DISPLAY");  // the viewer draws nothing
  const fs::path log = dir / "viewer.log";
  auto viewer = ChildProcess::start(
      {setup.watcher, "--log", log.string(), "--line", box(line), "--area", box(t.text),
       "--no-window", "--insecure", "--server", setup.server_address, "--connect", host_id,
       "--password", password, "--identity", (dir / "viewer.json").string()},
      env, (dir / "viewer.err").string());
  if (!viewer) give_up("no arrancó el visor");

  // The first picture, then a pause for the stream to settle.
  const auto connect_until = std::chrono::steady_clock::now() + 60s;
  while (read_seen(log).empty()) {
    if (std::chrono::steady_clock::now() > connect_until) {
      give_up("el visor no recibió ninguna imagen; mira " + (dir / "viewer.err").string());
    }
    if (viewer->wait(0ms)) give_up("el visor terminó; mira " + (dir / "viewer.err").string());
    pause_for(50ms);
  }
  // Until the first pictures have crossed the link: nothing decoded for 300 ms (the clock's
  // tick once a second is all that changes on an idle desktop).
  pause_for(2s);
  for (auto until = std::chrono::steady_clock::now() + 10s;
       std::chrono::steady_clock::now() < until;) {
    const auto seen = read_seen(log);
    if (bench::monotonic_ns() - seen.back().ns > 300'000'000LL) break;
    pause_for(50ms);
  }

  // CPU used so far by host and viewer, at the instants the phases start and end.
  struct Mark {
    long long ns;
    double host_ms, viewer_ms;
  };
  auto mark = [&] {
    return Mark{bench::monotonic_ns(), cpu_ms(host->pid()), cpu_ms(viewer->pid())};
  };
  const Mark typing_from = mark();

  // Typing.
  std::mt19937 random(o.seed + index);
  std::uniform_int_distribution<int> gap_ms(250, 400);
  const std::string letters = "asdfghjklqwertyuiopzxcvbnm";
  std::uniform_int_distribution<std::size_t> letter(0, letters.size() - 1);
  std::vector<long long> typed_at;
  for (unsigned i = 0; i < o.keys; ++i) {
    typed_at.push_back(bench::monotonic_ns());
    desktop.key(static_cast<unsigned char>(letters[letter(random)]));
    pause_for(std::chrono::milliseconds(gap_ms(random)));
  }
  // The cursor line before the first key; each key moves its ink one cell to the right.
  auto base_ink = [&](const std::vector<Seen>& seen) {
    int ink = -1;
    for (const auto& s : seen) {
      if (s.ns < typed_at.front()) ink = s.ink;
    }
    return ink;
  };
  auto last_shown = [&](const std::vector<Seen>& seen, int base) {
    const double need = base + (static_cast<double>(o.keys) - 0.5) * t.cell_width;
    return std::any_of(seen.begin(), seen.end(), [&](const Seen& s) { return s.ink >= need; });
  };
  for (auto until = std::chrono::steady_clock::now() + 5s;
       std::chrono::steady_clock::now() < until;) {
    const auto seen = read_seen(log);
    if (last_shown(seen, base_ink(seen))) break;
    pause_for(50ms);
  }
  pause_for(300ms);
  const Mark typing_to = mark();
  desktop.control_key('u');  // the terminal's line kill: the typed letters go
  pause_for(300ms);

  // Scrolling.
  const long long command_from = bench::monotonic_ns();
  desktop.type("while :; do ls -l /usr/bin; done\n", 15ms);
  pause_for(1s);  // the loop gets going
  const Mark scroll_start = mark();
  pause_for(std::chrono::seconds(o.scroll_s));
  const Mark scroll_end = mark();
  const long long scroll_from = scroll_start.ns, scroll_to = scroll_end.ns;
  desktop.control_key('c');
  pause_for(500ms);
  if (link) f.link = link->up();

  end(*viewer);
  end(*host);
  drain(*viewer, viewer_lines);
  drain(*host, host_lines);
  if (auto said = announced(host_lines, dir / "host.err")) {
    f.host_stream = *said;
    f.host_announced = true;
  }
  if (auto said = announced(viewer_lines, dir / "viewer.err")) {
    f.viewer_stream = *said;
    f.viewer_announced = true;
  }
  const auto seen = read_seen(log);

  // Keystroke to screen, and the bytes in between.
  const int base = base_ink(seen);
  if (base < 0) give_up("no encuentro la línea del cursor en las imágenes del visor");
  // A key's bytes are those delivered from the key (or, when the previous key showed later,
  // from that picture) to the picture that shows it: what is still in flight for earlier keys
  // when it is pressed is theirs, and a key that arrives in the same picture as the one before
  // costs nothing of its own.
  std::vector<double> latency_ms, bytes;
  long long previous_shown = 0;
  for (unsigned i = 0; i < o.keys; ++i) {
    const double need = base + (static_cast<double>(i) + 0.5) * t.cell_width;
    auto shown = std::find_if(seen.begin(), seen.end(),
                              [&](const Seen& s) { return s.ns > typed_at[i] && s.ink >= need; });
    if (shown == seen.end() || shown->ns >= command_from) continue;  // not before the command
    latency_ms.push_back(static_cast<double>(shown->ns - typed_at[i]) / 1e6);
    if (link) {
      const long long from = std::max(typed_at[i], previous_shown);
      bytes.push_back(static_cast<double>(link->bytes_at(shown->ns) - link->bytes_at(from)));
    }
    previous_shown = shown->ns;
  }
  f.typed = o.keys;
  f.shown = static_cast<unsigned>(latency_ms.size());
  f.p50 = percentile(latency_ms, 0.5);
  f.p90 = percentile(latency_ms, 0.9);
  if (link && !bytes.empty()) {
    f.bytes = percentile(bytes, 0.5);
    f.floor_ms =
        static_cast<double>(profile.delay.count()) / 1000 + *f.bytes * 8 / profile.rate_bits * 1000;
  }

  // Scrolling: the pictures in which the terminal changed, and the uplink's rate.
  const double scroll_s = static_cast<double>(scroll_to - scroll_from) / 1e9;
  const auto updates = std::count_if(seen.begin(), seen.end(), [&](const Seen& s) {
    return s.ns >= scroll_from && s.ns < scroll_to && s.changed >= kUpdatePixels;
  });
  f.updates_per_s = static_cast<double>(updates) / scroll_s;
  if (link) {
    f.scroll_mbit = static_cast<double>(link->bytes_at(scroll_to) - link->bytes_at(scroll_from)) *
                    8 / scroll_s / 1e6;
  }

  // CPU per decoded picture in each phase.
  auto cpu = [&](const Mark& from, const Mark& to) {
    bench::Figures::Cpu c;
    c.pictures = static_cast<std::size_t>(std::count_if(
        seen.begin(), seen.end(), [&](const Seen& s) { return s.ns >= from.ns && s.ns < to.ns; }));
    if (c.pictures > 0) {
      c.host_ms = (to.host_ms - from.host_ms) / static_cast<double>(c.pictures);
      c.viewer_ms = (to.viewer_ms - from.viewer_ms) / static_cast<double>(c.pictures);
    }
    return c;
  };
  f.typing_cpu = cpu(typing_from, typing_to);
  f.scroll_cpu = cpu(scroll_start, scroll_end);
  f.pictures = static_cast<std::size_t>(std::count_if(seen.begin(), seen.end(), [&](const Seen& s) {
    return s.ns >= typing_from.ns && s.ns < scroll_end.ns;
  }));
  return f;
}

int run(const Options& o) {
  const fs::path here = fs::read_symlink("/proc/self/exe").parent_path();
  Setup setup;
  setup.watcher = (here / "kalondra-bench-watcher").string();
  setup.kalondra = o.program;

  char pattern[] = "/tmp/kalondra-typing-bench-XXXXXX";
  if (mkdtemp(pattern) == nullptr) give_up("no se pudo crear la carpeta temporal");
  setup.dir = pattern;

  auto desktop = bench::Desktop::start(setup.dir.string());
  if (!desktop) give_up(desktop.error().one_line());
  check_interrupted();

  auto server = ChildProcess::start({KALONDRA_SERVER_PROGRAM, "--listen", "127.0.0.1:0",
                                     "--self-signed", "--db", (setup.dir / "registry.db").string()},
                                    {}, (setup.dir / "server.err").string());
  if (!server) give_up("no arrancó kalondra-server");
  const std::string listening =
      wait_line(*server, "escuchando en ", 60s, "kalondra-server no escucha");
  setup.server_address = listening.substr(std::string("escuchando en ").size());

  const bench::Terminal& t = (*desktop)->terminal();
  double load[3] = {};
  getloadavg(load, 3);
  const std::string manager = (*desktop)->window_manager();
  std::printf("Kalondra, escribir y desplazar en un terminal compartido: Xvfb 1920x1080, %s,\n",
              manager.empty() ? "sin gestor de ventanas" : manager.c_str());
  std::printf(
      "terminal de %dx%d celdas de %dx%d px en (%d, %d); %u teclas, %u s de desplazamiento\n",
      t.columns, t.rows, t.cell_width, t.cell_height, t.window.x, t.window.y, o.keys, o.scroll_s);
  if (o.link) {
    std::printf("subida de quien comparte por el emulador:");
    for (const auto& p : o.profiles) {
      std::printf(" %s %.0f Mbit/s %.0f ms ida y vuelta%s", p.name.c_str(), p.rate_bits / 1e6,
                  2 * static_cast<double>(p.delay.count()) / 1000,
                  &p == &o.profiles.back() ? "" : ";");
    }
    if (o.loss > 0) std::printf("; pérdida %.1f %%", o.loss * 100);
    std::printf("\n");
  }
  std::printf("%ld núcleos; carga %.2f %.2f %.2f\n\n", sysconf(_SC_NPROCESSORS_ONLN), load[0],
              load[1], load[2]);
  std::fflush(stdout);

  std::vector<bench::Figures> rows;
  unsigned index = 0;
  for (const auto& profile : o.profiles) {
    for (const auto& stream : o.streams) {
      rows.push_back(run_one(o, setup, **desktop, profile, stream, index++));
      const auto& f = rows.back();
      std::printf(
          "%s, pedido %s: imagen %s (%s), %u de %u teclas vistas, %zu imágenes decodificadas",
          f.profile.c_str(), f.stream.c_str(), bench::announced_text(f).c_str(),
          f.host_announced || f.viewer_announced ? "anunciada" : "sin anunciar", f.shown, f.typed,
          f.pictures);
      if (o.link) {
        std::printf("; enlace: %llu paquetes (%.1f MB), perdidos %llu, cola llena %llu",
                    static_cast<unsigned long long>(f.link.packets),
                    static_cast<double>(f.link.bytes) / 1e6,
                    static_cast<unsigned long long>(f.link.lost),
                    static_cast<unsigned long long>(f.link.queue_drops));
      }
      std::printf(
          "\n  CPU por imagen: escribiendo comparte %.1f ms, visor %.1f ms (%zu imágenes); "
          "desplazando comparte %.1f ms, visor %.1f ms (%zu imágenes)\n",
          f.typing_cpu.host_ms, f.typing_cpu.viewer_ms, f.typing_cpu.pictures, f.scroll_cpu.host_ms,
          f.scroll_cpu.viewer_ms, f.scroll_cpu.pictures);
      std::fflush(stdout);
    }
  }
  std::printf("\n");
  bench::print_table(rows);
  if (!o.json.empty() && !bench::write_json(o.json, o.keys, o.scroll_s, rows)) {
    give_up("no se pudo escribir " + o.json);
  }
  end(*server);
  desktop->reset();
  fs::remove_all(setup.dir);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  struct sigaction action {};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  try {
    return run(parse(argc, argv));
  } catch (const GiveUp& e) {
    std::fprintf(stderr, "typing_bench: %s\n", e.why.c_str());
    return interrupted ? 130 : 1;
  }
}
