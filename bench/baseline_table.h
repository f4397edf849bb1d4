// Runs the registered benchmarks and ends with one table: each figure beside its baseline from
// the same run and their ratio. A benchmark "X/baseline" is the baseline of "X". A benchmark
// that moves bytes is shown as a rate, and one that carries kCeilingCounter is also set against
// that real-world ceiling.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace bench {

// Bluetooth BR/EDR at 3 Mb/s carries about 270 KB/s of L2CAP payload.
inline constexpr double kRadioCeilingBytesPerSecond = 270e3;
inline constexpr const char* kCeilingCounter = "ceiling_bytes_per_second";
// A voice benchmark's rate as the number of concurrent 64 kb/s links it would carry.
inline constexpr const char* kLinksCounter = "voice_links";

class TableReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
      std::string name = run.benchmark_name();
      if (auto suffix = name.find("/real_time"); suffix != std::string::npos) name.erase(suffix);
      Figure& f = figures_[name];
      f.time = run.GetAdjustedRealTime();
      f.unit = benchmark::GetTimeUnitString(run.time_unit);
      f.bytesPerSecond = Counter(run, "bytes_per_second");
      f.itemsPerSecond = Counter(run, "items_per_second");
      f.ceiling = Counter(run, kCeilingCounter);
      f.links = Counter(run, kLinksCounter);
    }
  }

  void printTable() const {
    std::printf("\n%-40s %26s %26s %8s %10s\n", "figure", "value", "baseline", "ratio", "vs radio");
    for (const auto& [name, f] : figures_) {
      if (name.size() > 9 && name.compare(name.size() - 9, 9, "/baseline") == 0) continue;
      auto base = figures_.find(name + "/baseline");
      std::string ratio = "-", radio = "-";
      // Both measure the same work per iteration, so the time ratio is also the rate ratio.
      if (base != figures_.end()) ratio = Format("%.1fx", f.time / base->second.time);
      if (f.ceiling > 0 && f.bytesPerSecond > 0) radio = Format("%.0fx", f.bytesPerSecond / f.ceiling);
      std::printf("%-40s %26s %26s %8s %10s\n", name.c_str(), f.text().c_str(),
                  base == figures_.end() ? "-" : base->second.text().c_str(), ratio.c_str(), radio.c_str());
    }
    std::printf("ratio: the figure's time for the same work over its baseline's (above 1 is slower).\n");
    std::printf("vs radio: the figure's rate over what the real radio carries (%.0f KB/s).\n",
                kRadioCeilingBytesPerSecond / 1e3);
    std::printf("links: concurrent 64 kb/s voice links the packet rate carries (rate / 2 / 133 packets/s).\n");
  }

 private:
  struct Figure {
    double time = 0;
    const char* unit = "";
    double bytesPerSecond = 0, itemsPerSecond = 0, ceiling = 0, links = 0;

    std::string text() const {
      if (links > 0) return Format("%.0fk pkt/s = %.0f links", itemsPerSecond / 1e3, links);
      if (bytesPerSecond > 0)
        return Format("%.1f MB/s %.0fk msg/s", bytesPerSecond / 1e6, itemsPerSecond / 1e3);
      return Format("%.2f %s", time, unit);
    }
  };

  static double Counter(const Run& run, const char* name) {
    auto it = run.counters.find(name);
    return it == run.counters.end() ? 0 : double(it->second);
  }

  template <class... Args>
  static std::string Format(const char* format, Args... args) {
    char text[64];
    std::snprintf(text, sizeof text, format, args...);
    return text;
  }

  std::map<std::string, Figure> figures_;
};

inline int RunWithBaselineTable(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  TableReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.printTable();
  benchmark::Shutdown();
  return 0;
}

}  // namespace bench
