// End to end on this machine: a rendezvous server, a sharing device and a viewer as three
// processes on loopback, the sharing device streaming a moving 1920 x 1080 scene. Measures the
// frames per second that reach the viewer decoded, and the latency from the instant an image is
// captured to the instant the viewer has decoded it (read from a stamp drawn into the picture, so
// the wire format is the program's own). The same run then times bare encoding and decoding of
// the same scene in this process, which is what the latency is held against.
//
//   e2e_bench [--frames N] [--fps F] [--quality Q]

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
};

// Thrown to leave main through the destructors, which stop the programs started so far.
struct GiveUp {
  std::string why;
};

[[noreturn]] void give_up(const std::string& why) { throw GiveUp{why}; }

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    const unsigned value = static_cast<unsigned>(std::strtoul(argv[i + 1], nullptr, 10));
    if (name == "--frames") o.frames = value;
    else if (name == "--fps") o.fps = value;
    else if (name == "--quality") o.quality = value;
    else give_up("opción desconocida: " + name);
  }
  return o;
}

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

  const std::string password = "banco-de-pruebas";
  auto host = ChildProcess::start(
      {peer, "--stamps", (dir / "host.stamps").string(), "--no-window", "--insecure", "--server",
       address, "--test-pattern", "--password", password, "--identity",
       (dir / "host.json").string(), "--fps", std::to_string(options.fps), "--quality",
       std::to_string(options.quality), "--no-control"},
      {}, (dir / "host.err").string());
  if (!host) give_up("no arrancó el equipo que comparte");
  auto id_line = host->read_until("  ID:", 60s);
  if (!id_line) give_up("el equipo que comparte no se registró");
  const std::string host_id = id_line->substr(id_line->find_last_of(' ') + 1);

  const auto started = std::chrono::steady_clock::now();
  auto viewer = ChildProcess::start(
      {peer, "--stamps", (dir / "viewer.stamps").string(), "--no-window", "--insecure",
       "--server", address, "--connect", host_id, "--password", password, "--identity",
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
  }
  if (decoded.size() < 2) give_up("el visor no recibió fotogramas");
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
  std::printf("fotogramas decodificados      %zu (ilegibles %lld, saltados por el productor %lld)\n",
              decoded.size(), unreadable, skipped);
  std::printf("por segundo, todo el flujo    %.1f\n", overall_fps);
  std::printf("por segundo, tras el primer s %.1f\n", steady_fps);
  std::printf("latencia captura→decodificado mediana %.1f ms, p90 %.1f ms, p99 %.1f ms, máx %.1f ms\n",
              median(latency_ms), percentile(latency_ms, 0.9), percentile(latency_ms, 0.99),
              percentile(latency_ms, 1.0));
  std::printf("codificación sola (mediana)   %.1f ms, registro de %zu bytes\n", bare.encode_ms,
              bare.record_bytes);
  std::printf("decodificación sola (mediana) %.1f ms\n", bare.decode_ms);
  std::printf("CPU: servidor %.2f s, comparte %.2f s, visor %.2f s en %.1f s de visor\n",
              cpu_seconds(server_use), cpu_seconds(host_use), cpu_seconds(viewer_use),
              viewer_wall);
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
