// Google Benchmark's console output, plus the real and CPU time per iteration of each benchmark
// kept by name (the median of its repetitions when repeated), so that a benchmark's main can put
// measure and reference side by side in a row.
#pragma once

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

class TBenchResults : public benchmark::ConsoleReporter {
public:
  // Colours only on a terminal: a reporter of one's own is not told of --benchmark_color.
  TBenchResults() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_Defaults : OO_Tabular) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    benchmark::ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      if (run.run_type != Run::RT_Iteration && !median) continue;
      // Seconds per iteration, whatever unit the benchmark displays.
      const double unit = benchmark::GetTimeUnitMultiplier(run.time_unit);
      FSeconds[run.run_name.str()] = run.GetAdjustedRealTime() / unit;
      FCpuSeconds[run.run_name.str()] = run.GetAdjustedCPUTime() / unit;
    }
  }

  bool Has(const std::string& name) const { return FSeconds.count(name) != 0; }
  double Seconds(const std::string& name) const { return FSeconds.at(name); }
  // CPU time of the benchmark's thread per iteration.
  double CpuSeconds(const std::string& name) const { return FCpuSeconds.at(name); }

private:
  std::map<std::string, double> FSeconds, FCpuSeconds;
};
