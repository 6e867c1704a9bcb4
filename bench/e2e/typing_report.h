#pragma once
// The figures of one run of the typing benchmark (typing_bench.cpp), and how they are shown:
// one table for the console, JSON for bench/summary.py.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "link_emulator.h"

namespace kalondra::bench {

// One link profile and one stream asked for.
struct Figures {
  std::string profile, stream;  // the stream asked for
  // The stream each end announced; "JPEG" for one that announced none.
  std::string host_stream = "JPEG", viewer_stream = "JPEG";
  bool host_announced = false, viewer_announced = false;
  std::optional<double> bytes;  // median per keystroke; only with a link
  double p50 = 0, p90 = 0;
  std::optional<double> floor_ms;
  unsigned shown = 0, typed = 0;
  double updates_per_s = 0;
  std::optional<double> scroll_mbit;
  // CPU per decoded picture, while typing and while scrolling.
  struct Cpu {
    double host_ms = 0, viewer_ms = 0;
    std::size_t pictures = 0;
  };
  Cpu typing_cpu, scroll_cpu;
  std::size_t pictures = 0;  // decoded over both
  LinkCounters link;
  double load = 0;
};

// The stream the two ends announced: one name when they agree, "host/viewer" when not.
std::string announced_text(const Figures& f);

// One row per run, with a legend below.
void print_table(const std::vector<Figures>& rows);

// Every run's figures, times in milliseconds, absent figures null. False when the file could
// not be written.
bool write_json(const std::string& path, unsigned keys, unsigned scroll_s,
                const std::vector<Figures>& rows);

}  // namespace kalondra::bench
