// End to end on this machine: a rendezvous server, a sharing device and a viewer as three
// processes on loopback, the sharing device streaming a moving 1920 x 1080 scene. Measures the
// frames per second that reach the viewer decoded, and the latency from the instant an image is
// captured to the instant the viewer has decoded it (read from a stamp drawn into the picture, so
// the wire format is the program's own). The same run then times bare encoding and decoding of
// the same scene in this process, which is what the latency is held against.
//
// With --link the host's uplink or the viewer's downlink goes through the link emulator
// (bench/link): that program talks to the emulator's port, which shapes and forwards to the
// server. A profile gives rate, delay and loss at once; the single options refine it.
//
//   e2e_bench [--frames N] [--fps F] [--quality Q] [--window S]
//             [--link host|viewer] [--profile lan|home|poor]
//             [--rate R] [--delay MS] [--jitter MS] [--loss PERCENT] [--queue BYTES] [--seed N]
//
// Profiles (RTT = twice the one-way delay, which both directions get; rate, loss and the queue
// apply to the shaped direction): lan 100M, 5 ms each way; home 20M, 20 ms; poor 5M, 40 ms, 1 %
// loss. The queue defaults to 1,000,000 bytes.

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <numeric>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include <thread>

#include "link_emulator.h"
#include "media/encoder.h"
#include "media/records.h"
#include "session/viewer_session.h"
#include "stamp.h"
#include "support/child_process.h"

namespace {

using namespace std::chrono_literals;
using kalondra::testing::ChildProcess;
namespace fs = std::filesystem;

struct Options {
  unsigned frames = 600;
  unsigned fps = 60;
  unsigned quality = 75;
  unsigned window_s = 10;  // latency over time: one line per window of the run
  std::string link;        // "", "host" (its uplink is shaped) or "viewer" (its downlink)
  std::string profile;
  kalondra::bench::LinkDirection shaped;  // the shaped direction; the other gets the delay only
  std::uint32_t seed = 1;
};

// Thrown to leave main through the destructors, which stop the programs started so far.
struct GiveUp {
  std::string why;
};

[[noreturn]] void give_up(const std::string& why) { throw GiveUp{why}; }

void apply_profile(Options& o, const std::string& name) {
  auto& d = o.shaped;
  if (name == "lan") {
    d.rate_bits = 100e6;
    d.delay = 5ms;
  } else if (name == "home") {
    d.rate_bits = 20e6;
    d.delay = 20ms;
  } else if (name == "poor") {
    d.rate_bits = 5e6;
    d.delay = 40ms;
    d.loss = 0.01;
  } else {
    give_up("perfil desconocido: " + name);
  }
  o.profile = name;
}

constexpr const char* kUsage =
    "uso: e2e_bench [--frames N] [--fps F] [--quality Q] [--window S]\n"
    "                [--link host|viewer] [--profile lan|home|poor]\n"
    "                [--rate R] [--delay MS] [--jitter MS] [--loss PERCENT] [--queue BYTES] "
    "[--seed N]\n";

Options parse(int argc, char** argv) {
  Options o;
  o.shaped.queue_bytes = 1'000'000;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      std::exit(0);
    }
  }
  if (argc % 2 == 0) give_up(std::string("falta el valor de ") + argv[argc - 1]);
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    const std::string text = argv[i + 1];
    const unsigned value = static_cast<unsigned>(std::strtoul(text.c_str(), nullptr, 10));
    const auto ms = std::chrono::microseconds(
        static_cast<long long>(std::strtod(text.c_str(), nullptr) * 1000));
    if (name == "--frames")
      o.frames = value;
    else if (name == "--fps")
      o.fps = value;
    else if (name == "--quality")
      o.quality = value;
    else if (name == "--window")
      o.window_s = std::max(1u, value);
    else if (name == "--link")
      o.link = text;
    else if (name == "--profile")
      apply_profile(o, text);
    else if (name == "--rate")
      o.shaped.rate_bits = kalondra::bench::parse_rate(text);
    else if (name == "--delay")
      o.shaped.delay = ms;
    else if (name == "--jitter")
      o.shaped.jitter = ms;
    else if (name == "--loss")
      o.shaped.loss = std::strtod(text.c_str(), nullptr) / 100;
    else if (name == "--queue")
      o.shaped.queue_bytes = std::strtoull(text.c_str(), nullptr, 10);
    else if (name == "--seed")
      o.seed = value;
    else
      give_up("opción desconocida: " + name);
  }
  if (!o.link.empty() && o.link != "host" && o.link != "viewer")
    give_up("--link admite host o viewer");
  return o;
}

// The emulator on a thread of its own, between one program and the server.
class Link {
 public:
  Link(const Options& o, const std::string& server_address) {
    const auto colon = server_address.rfind(':');
    const boost::asio::ip::udp::endpoint server(
        boost::asio::ip::make_address(server_address.substr(0, colon)),
        static_cast<unsigned short>(std::stoi(server_address.substr(colon + 1))));
    kalondra::bench::LinkDirection back;  // acknowledgements and input: delay only
    back.delay = o.shaped.delay;
    const bool host = o.link == "host";
    emulator_.emplace(context_, server, host ? o.shaped : back, host ? back : o.shaped, o.seed);
    thread_ = std::thread([this] { context_.run(); });
  }
  ~Link() {
    boost::asio::post(context_, [this] { emulator_->stop(); });
    thread_.join();
  }
  std::string address() const {
    return "127.0.0.1:" + std::to_string(emulator_->local_endpoint().port());
  }
  kalondra::bench::LinkCounters shaped(const std::string& link) const {
    return link == "host" ? emulator_->up_counters() : emulator_->down_counters();
  }

 private:
  boost::asio::io_context context_;
  std::optional<kalondra::bench::LinkEmulator> emulator_;
  std::thread thread_;
};

// "sequence nanoseconds" lines.
std::vector<std::pair<long long, long long>> read_stamps(const fs::path& path) {
  std::vector<std::pair<long long, long long>> lines;
  std::ifstream in(path);
  long long a = 0, b = 0;
  while (in >> a >> b) lines.emplace_back(a, b);
  return lines;
}

double cpu_seconds(const rusage& u) {
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto at = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(at, values.size() - 1)];
}

double median(std::vector<double> values) { return percentile(std::move(values), 0.5); }

struct CodingTimes {
  double encode_ms = 0, decode_ms = 0;
  std::size_t record_bytes = 0;
};

// Encoding and decoding of the scene, alone, one frame at a time, in this process.
CodingTimes bare_coding(unsigned quality, unsigned frames) {
  using Clock = std::chrono::steady_clock;
  const auto desktop = kalondra::bench::desktop_frame(1920, 1080);
  std::vector<double> encode, decode;
  std::size_t bytes = 0;
  for (unsigned i = 0; i < frames; ++i) {
    kalondra::capture::RawFrame frame;
    kalondra::bench::draw_scene(desktop, i, frame);
    const auto t0 = Clock::now();
    auto record = kalondra::media::encode_frame(frame, static_cast<std::uint8_t>(quality), 1920);
    const auto t1 = Clock::now();
    if (!record) give_up(record.error().one_line());
    auto parsed = kalondra::media::parse_record(*record);
    if (!parsed) give_up(parsed.error().one_line());
    const auto t2 = Clock::now();
    auto picture = kalondra::session::decode_frame(std::get<kalondra::media::FrameRecord>(*parsed));
    const auto t3 = Clock::now();
    if (!picture) give_up(picture.error().one_line());
    if (kalondra::bench::read_stamp(*picture) != i) give_up("el sello no se lee tras JPEG");
    encode.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    decode.push_back(std::chrono::duration<double, std::milli>(t3 - t2).count());
    bytes = record->size();
  }
  return {median(encode), median(decode), bytes};
}

int run(const Options& options) {
  const fs::path here = fs::read_symlink("/proc/self/exe").parent_path();
  const std::string peer = (here / "kalondra-bench-peer").string();
  const std::string server_program = KALONDRA_SERVER_PROGRAM;

  char pattern[] = "/tmp/kalondra-e2e-bench-XXXXXX";
  if (mkdtemp(pattern) == nullptr) give_up("no se pudo crear la carpeta temporal");
  const fs::path dir = pattern;

  auto server = ChildProcess::start({server_program, "--listen", "127.0.0.1:0", "--self-signed",
                                     "--db", (dir / "registry.db").string()},
                                    {}, (dir / "server.err").string());
  if (!server) give_up("no arrancó kalondra-server");
  auto listening = server->read_until("escuchando en ", 60s);
  if (!listening) give_up("kalondra-server no escucha");
  const std::string address = listening->substr(std::string("escuchando en ").size());
  std::optional<Link> link;
  if (!options.link.empty()) link.emplace(options, address);
  const std::string host_server = options.link == "host" ? link->address() : address;
  const std::string viewer_server = options.link == "viewer" ? link->address() : address;

  const std::string password = "banco-de-pruebas";
  auto host = ChildProcess::start(
      {peer, "--stamps", (dir / "host.stamps").string(), "--no-window", "--insecure", "--server",
       host_server, "--test-pattern", "--password", password, "--identity",
       (dir / "host.json").string(), "--fps", std::to_string(options.fps), "--quality",
       std::to_string(options.quality), "--no-control"},
      {}, (dir / "host.err").string());
  if (!host) give_up("no arrancó el equipo que comparte");
  auto id_line = host->read_until("  ID:", 60s);
  if (!id_line) give_up("el equipo que comparte no se registró");
  const std::string host_id = id_line->substr(id_line->find_last_of(' ') + 1);

  const auto started = std::chrono::steady_clock::now();
  auto viewer = ChildProcess::start(
      {peer, "--stamps", (dir / "viewer.stamps").string(), "--no-window", "--insecure", "--server",
       viewer_server, "--connect", host_id, "--password", password, "--identity",
       (dir / "viewer.json").string(), "--frames", std::to_string(options.frames)},
      {}, (dir / "viewer.err").string());
  if (!viewer) give_up("no arrancó el visor");
  std::vector<std::string> viewer_lines;
  while (auto line = viewer->read_line(std::chrono::seconds(60 + options.frames))) {
    viewer_lines.push_back(*line);
  }
  rusage viewer_use{}, host_use{}, server_use{};
  auto viewer_status = viewer->wait(30s, &viewer_use);
  const double viewer_wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  host->stop(SIGTERM, &host_use);
  server->stop(SIGTERM, &server_use);
  if (!viewer_status || !WIFEXITED(*viewer_status) || WEXITSTATUS(*viewer_status) != 0) {
    give_up("el visor falló; mira " + (dir / "viewer.err").string());
  }

  // Join capture and decode instants by sequence number.
  std::map<long long, long long> captured;
  for (auto [seq, ns] : read_stamps(dir / "host.stamps")) captured[seq] = ns;
  const auto decoded = read_stamps(dir / "viewer.stamps");
  std::vector<double> latency_ms;
  std::vector<long long> decoded_at;  // beside latency_ms
  long long unreadable = 0, skipped = 0, previous = -1;
  for (auto [seq, ns] : decoded) {
    auto found = captured.find(seq);
    if (seq < 0 || found == captured.end()) {
      ++unreadable;
      continue;
    }
    if (previous >= 0 && seq > previous + 1) skipped += seq - previous - 1;
    previous = seq;
    latency_ms.push_back(static_cast<double>(ns - found->second) / 1e6);
    decoded_at.push_back(ns);
  }
  if (decoded.size() < 2) give_up("el visor no recibió fotogramas");
  // The longest wait between two decoded frames.
  long long longest_gap = 0;
  for (std::size_t i = 1; i < decoded.size(); ++i)
    longest_gap = std::max(longest_gap, decoded[i].second - decoded[i - 1].second);
  // The rate over the stream, the first second left out (start-up and the first frames).
  const long long first_ns = decoded.front().second, last_ns = decoded.back().second;
  long long steady_from = first_ns + 1'000'000'000LL;
  std::size_t steady_frames = 0;
  for (auto [seq, ns] : decoded) steady_frames += ns >= steady_from ? 1 : 0;
  const double steady_fps =
      last_ns > steady_from
          ? static_cast<double>(steady_frames) / (static_cast<double>(last_ns - steady_from) / 1e9)
          : 0.0;
  const double overall_fps =
      static_cast<double>(decoded.size() - 1) / (static_cast<double>(last_ns - first_ns) / 1e9);

  const CodingTimes bare = bare_coding(options.quality, 120);
  double load[3] = {};
  getloadavg(load, 3);

  std::printf("Kalondra de extremo a extremo: 1920x1080, calidad %u, --fps %u, %u fotogramas\n",
              options.quality, options.fps, options.frames);
  std::printf("servidor, equipo que comparte y visor como procesos; %ld núcleos; carga %.2f\n",
              sysconf(_SC_NPROCESSORS_ONLN), load[0]);
  std::printf("\n");
  std::printf(
      "fotogramas decodificados      %zu (ilegibles %lld, saltados por el productor %lld)\n",
      decoded.size(), unreadable, skipped);
  std::printf("por segundo, todo el flujo    %.1f\n", overall_fps);
  std::printf("por segundo, tras el primer s %.1f\n", steady_fps);
  std::printf(
      "latencia captura→decodificado mediana %.1f ms, p90 %.1f ms, p99 %.1f ms, máx %.1f ms\n",
      median(latency_ms), percentile(latency_ms, 0.9), percentile(latency_ms, 0.99),
      percentile(latency_ms, 1.0));
  std::printf("pausa más larga entre dos     %.1f ms\n", static_cast<double>(longest_gap) / 1e6);
  if (link) {
    const auto c = link->shaped(options.link);
    std::printf(
        "enlace: %s %s, %.1f Mbit/s, %.1f ms por sentido, pérdida %.1f %%, cola %llu bytes\n",
        options.link == "host" ? "subida del equipo que comparte" : "bajada del visor",
        options.profile.c_str(), options.shaped.rate_bits / 1e6,
        static_cast<double>(options.shaped.delay.count()) / 1000, options.shaped.loss * 100,
        static_cast<unsigned long long>(options.shaped.queue_bytes));
    std::printf(
        "  paquetes entregados %llu (%.1f MB), perdidos al azar %llu, descartados por cola llena "
        "%llu\n",
        static_cast<unsigned long long>(c.packets), static_cast<double>(c.bytes) / 1e6,
        static_cast<unsigned long long>(c.lost), static_cast<unsigned long long>(c.queue_drops));
  }
  std::printf(
      "latencia a lo largo del tiempo (ventanas de %u s, por instante de decodificación):\n",
      options.window_s);
  if (!decoded_at.empty()) {
    const long long window_ns = static_cast<long long>(options.window_s) * 1'000'000'000LL;
    std::size_t from = 0;
    while (from < decoded_at.size()) {
      const long long index = (decoded_at[from] - decoded_at.front()) / window_ns;
      std::size_t to = from;
      while (to < decoded_at.size() && (decoded_at[to] - decoded_at.front()) / window_ns == index)
        ++to;
      const std::vector<double> slice(latency_ms.begin() + static_cast<std::ptrdiff_t>(from),
                                      latency_ms.begin() + static_cast<std::ptrdiff_t>(to));
      // The last window may be cut short by the end of the run.
      const double span_s =
          std::min(static_cast<double>(options.window_s),
                   static_cast<double>(decoded_at[to - 1] - decoded_at.front()) / 1e9 -
                       static_cast<double>(index * options.window_s));
      std::printf(
          "  %4lld-%-4lld s  %4zu fotogramas  %5.1f por s  mediana %7.1f ms  p99 %7.1f ms\n",
          index * options.window_s, (index + 1) * options.window_s, to - from,
          static_cast<double>(to - from) / std::max(span_s, 0.001), median(slice),
          percentile(slice, 0.99));
      from = to;
    }
  }
  std::printf("codificación sola (mediana)   %.1f ms, registro de %zu bytes\n", bare.encode_ms,
              bare.record_bytes);
  std::printf("decodificación sola (mediana) %.1f ms\n", bare.decode_ms);
  std::printf("CPU: servidor %.2f s, comparte %.2f s, visor %.2f s en %.1f s de visor\n",
              cpu_seconds(server_use), cpu_seconds(host_use), cpu_seconds(viewer_use), viewer_wall);
  const double per_frame = 1000.0 / static_cast<double>(decoded.size());
  std::printf("CPU por fotograma decodificado: servidor %.2f ms, comparte %.2f ms, visor %.2f ms\n",
              cpu_seconds(server_use) * per_frame, cpu_seconds(host_use) * per_frame,
              cpu_seconds(viewer_use) * per_frame);
  std::printf("\n");
  const double latency_aim = 2 * bare.encode_ms + 5;
  std::printf("objetivo --fps %u sostenido: %s (%.1f)\n", options.fps,
              steady_fps >= 0.95 * options.fps ? "cumplido" : "NO cumplido", steady_fps);
  std::printf("objetivo latencia < 2 × codificación + 5 ms = %.1f ms: %s (mediana %.1f)\n",
              latency_aim, median(latency_ms) < latency_aim ? "cumplido" : "NO cumplido",
              median(latency_ms));
  std::printf("\nlíneas del visor:\n");
  for (const auto& line : viewer_lines) std::printf("  %s\n", line.c_str());
  fs::remove_all(dir);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(parse(argc, argv));
  } catch (const GiveUp& e) {
    std::fprintf(stderr, "e2e_bench: %s\n", e.why.c_str());
    return 1;
  }
}
