// Runs the registered benchmarks and ends with one table: each figure beside its baseline from
// the same run and their ratio. A benchmark "X/baseline" is the baseline of "X".
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace bench {

class TableReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
      std::string name = run.benchmark_name();
      if (auto slash = name.find("/real_time"); slash != std::string::npos) name.erase(slash);
      perIteration_[name] = run.GetAdjustedRealTime();  // in the run's time unit
      units_[name] = benchmark::GetTimeUnitString(run.time_unit);
    }
  }

  void printTable() const {
    std::printf("\n%-44s %14s %14s %8s\n", "figure", "time", "baseline", "ratio");
    for (const auto& [name, value] : perIteration_) {
      if (name.size() > 9 && name.compare(name.size() - 9, 9, "/baseline") == 0) continue;
      auto base = perIteration_.find(name + "/baseline");
      if (base == perIteration_.end()) {
        std::printf("%-44s %11.2f %-2s %14s %8s\n", name.c_str(), value, units_.at(name), "-", "-");
        continue;
      }
      std::printf("%-44s %11.2f %-2s %11.2f %-2s %7.1fx\n", name.c_str(), value, units_.at(name), base->second,
                  units_.at(base->first), value / base->second);
    }
  }

 private:
  std::map<std::string, double> perIteration_;
  std::map<std::string, const char*> units_;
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
