#include "typing_report.h"

#include <algorithm>
#include <cstdio>
#include <fstream>

#include <nlohmann/json.hpp>

namespace kalondra::bench {

namespace {

std::string or_dash(const std::optional<double>& v, const char* format) {
  if (!v) return "—";
  char text[32];
  std::snprintf(text, sizeof text, format, *v);
  return text;
}

// Characters as the terminal shows them: UTF-8 continuation bytes take no room.
std::size_t shown_width(const std::string& text) {
  std::size_t shown = 0;
  for (unsigned char c : text) shown += (c & 0xC0) != 0x80 ? 1 : 0;
  return shown;
}

std::string pad(const std::string& text, std::size_t width) {
  const std::size_t shown = shown_width(text);
  return text + std::string(width > shown ? width - shown : 0, ' ');
}

}  // namespace

std::string announced_text(const Figures& f) {
  return f.host_stream == f.viewer_stream ? f.host_stream : f.host_stream + "/" + f.viewer_stream;
}

void print_table(const std::vector<Figures>& rows) {
  const std::vector<std::string> head = {
      "perfil", "pedido",        "imagen",        "KB/tecla",          "tecla→pantalla p50/p90",
      "suelo",  "despl. act./s", "despl. Mbit/s", "CPU comparte/fot.", "CPU visor/fot.",
      "carga"};
  std::vector<std::vector<std::string>> cells;
  for (const auto& f : rows) {
    char latency[48], updates[16], host[16], viewer[16], load[16];
    std::snprintf(latency, sizeof latency, "%.0f / %.0f ms", f.p50, f.p90);
    std::snprintf(updates, sizeof updates, "%.1f", f.updates_per_s);
    std::snprintf(host, sizeof host, "%.1f ms", f.scroll_cpu.host_ms);
    std::snprintf(viewer, sizeof viewer, "%.1f ms", f.scroll_cpu.viewer_ms);
    std::snprintf(load, sizeof load, "%.2f", f.load);
    cells.push_back({f.profile, f.stream, announced_text(f),
                     or_dash(f.bytes ? std::optional(*f.bytes / 1000) : std::nullopt, "%.1f"),
                     latency, or_dash(f.floor_ms, "%.0f ms"), updates,
                     or_dash(f.scroll_mbit, "%.2f"), host, viewer, load});
  }
  std::vector<std::size_t> widths;
  for (std::size_t c = 0; c < head.size(); ++c) {
    std::size_t w = shown_width(head[c]);
    for (const auto& row : cells) w = std::max(w, shown_width(row[c]));
    widths.push_back(w);
  }
  auto print_row = [&](const std::vector<std::string>& row) {
    std::string out;
    for (std::size_t c = 0; c < row.size(); ++c) out += pad(row[c], widths[c] + 2);
    while (!out.empty() && out.back() == ' ') out.pop_back();
    std::printf("%s\n", out.c_str());
  };
  print_row(head);
  std::vector<std::string> rule;
  for (auto w : widths) rule.push_back(std::string(w, '-'));
  print_row(rule);
  for (const auto& row : cells) print_row(row);
  std::printf(
      "\nKB/tecla: bytes de la subida de quien comparte entre la tecla (o la imagen de la "
      "anterior,\n"
      "si llegó después) y su imagen en el visor (mediana); suelo: retardo de un sentido + esos\n"
      "bytes al ritmo del enlace; CPU por imagen decodificada (todas las que se envían se\n"
      "decodifican) durante el desplazamiento; imagen: el flujo que anunciaron los extremos\n"
      "(comparte/visor cuando difieren; JPEG el que no anuncia ninguno).\n");
}

bool write_json(const std::string& path, unsigned keys, unsigned scroll_s,
                const std::vector<Figures>& rows) {
  auto or_null = [](const std::optional<double>& v) {
    return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
  };
  nlohmann::json runs = nlohmann::json::array();
  for (const auto& f : rows) {
    runs.push_back({{"profile", f.profile},
                    {"asked", f.stream},
                    {"host_stream", f.host_stream},
                    {"viewer_stream", f.viewer_stream},
                    {"announced", f.host_announced || f.viewer_announced},
                    {"keys", f.typed},
                    {"keys_shown", f.shown},
                    {"bytes_per_key", or_null(f.bytes)},
                    {"key_p50_ms", f.p50},
                    {"key_p90_ms", f.p90},
                    {"floor_ms", or_null(f.floor_ms)},
                    {"scroll_updates_per_s", f.updates_per_s},
                    {"scroll_mbit_per_s", or_null(f.scroll_mbit)},
                    {"scroll_host_cpu_ms_per_picture", f.scroll_cpu.host_ms},
                    {"scroll_viewer_cpu_ms_per_picture", f.scroll_cpu.viewer_ms},
                    {"scroll_pictures", f.scroll_cpu.pictures},
                    {"typing_host_cpu_ms_per_picture", f.typing_cpu.host_ms},
                    {"typing_viewer_cpu_ms_per_picture", f.typing_cpu.viewer_ms},
                    {"typing_pictures", f.typing_cpu.pictures},
                    {"pictures", f.pictures},
                    {"link_packets", f.link.packets},
                    {"link_lost", f.link.lost},
                    {"link_queue_drops", f.link.queue_drops},
                    {"load", f.load}});
  }
  const nlohmann::json out = {{"keys", keys}, {"scroll_s", scroll_s}, {"runs", runs}};
  std::ofstream file(path);
  file << out.dump(2) << "\n";
  return static_cast<bool>(file);
}

}  // namespace kalondra::bench
