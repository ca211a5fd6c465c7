// The benchmarks' main: Google Benchmark's console output, the timings kept
// for the summaries, then each summary's RESULT lines.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include "bench/bench_result.h"

namespace {

using corvandel::bench::MeasuredRun;

// The console reporter, keeping each run's time per iteration in seconds.
class KeepingReporter : public benchmark::ConsoleReporter {
 public:
  // Colours only on a terminal: logs stay plain text.
  KeepingReporter() : ConsoleReporter(::isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}

  void ReportRuns(const std::vector<Run>& reports) override {
    for (const Run& report : reports) keep(report);
    ConsoleReporter::ReportRuns(reports);
  }

 private:
  static void keep(const Run& report) {
    // Of a repeated benchmark, the median stands for it.
    if (report.run_type == Run::RT_Aggregate && report.aggregate_name != "median") return;
    if (report.run_type == Run::RT_Iteration && report.repetitions > 1) return;
    MeasuredRun run;
    run.name = report.run_name.function_name;
    if (!report.run_name.args.empty()) run.name += "/" + report.run_name.args;
    const double per_second = benchmark::GetTimeUnitMultiplier(report.time_unit);
    run.real_seconds = report.GetAdjustedRealTime() / per_second;
    run.cpu_seconds = report.GetAdjustedCPUTime() / per_second;
    run.counters = report.counters;
    run.label = report.report_label;
    if (report.error_occurred) run.error = report.error_message;
    corvandel::bench::measured_runs().push_back(std::move(run));
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  KeepingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  for (const auto& summary : corvandel::bench::summaries()) summary();
  benchmark::Shutdown();
  return 0;
}
