// The summary lines every benchmark ends with, one per figure, which
// scripts/bench.sh gathers into one table:
//   RESULT <figure> | <ours> | <anchor> | <ratio> | <goal> | <met|missed>
// ("-" for a column without a value, units inside the values), and the
// timings of this run's benchmarks, for figures that Google Benchmark
// itself measured.
#pragma once

#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvandel::bench {

inline void print_result(std::string_view figure, std::string_view ours, std::string_view anchor,
                         std::string_view ratio, std::string_view goal, std::string_view verdict) {
  // A bar inside a field would shift the table's columns.
  auto field = [](std::string_view text) {
    std::string clean(text.empty() ? "-" : text);
    for (char& c : clean) {
      if (c == '|' || c == '\n') c = '/';
    }
    return clean;
  };
  std::fflush(stderr);
  fmt::print("RESULT {} | {} | {} | {} | {} | {}\n", field(figure), field(ours), field(anchor), field(ratio),
             field(goal), field(verdict));
  std::fflush(stdout);
}

inline const char* verdict(bool met) { return met ? "met" : "missed"; }

// A value with its unit: "1.9 ms", "172 MB/s".
inline std::string quantity(double value, std::string_view unit) {
  const int decimals = value == static_cast<double>(static_cast<long long>(value)) ? 0
                       : value >= 100                                            ? 0
                       : value >= 10                                             ? 1
                       : value >= 1                                              ? 2
                                                                                 : 3;
  if (unit.empty()) return fmt::format("{:.{}f}", value, decimals);
  return fmt::format("{:.{}f} {}", value, decimals, unit);
}

// Ours against the anchor, where less is better: met when ours is at most
// `goal` times the anchor.
inline void result_at_most(std::string_view figure, double ours, double anchor, std::string_view unit, double goal) {
  const double ratio = anchor > 0 ? ours / anchor : 0;
  print_result(figure, quantity(ours, unit), quantity(anchor, unit), fmt::format("{:.2f}x", ratio),
               fmt::format("<= {}x", goal), verdict(anchor > 0 && ratio <= goal));
}

// Ours against the anchor, where more is better (a rate): met when ours is
// at least `goal` times the anchor.
inline void result_at_least(std::string_view figure, double ours, double anchor, std::string_view unit,
                            double goal) {
  const double ratio = anchor > 0 ? ours / anchor : 0;
  print_result(figure, quantity(ours, unit), quantity(anchor, unit), fmt::format("{:.2f}x", ratio),
               fmt::format(">= {}x", goal), verdict(anchor > 0 && ratio >= goal));
}

// A figure with a goal of its own, no anchor: met when ours <= limit (or,
// with `more_is_better`, >= limit).
inline void result_bound(std::string_view figure, double ours, std::string_view unit, double limit,
                         bool more_is_better = false, std::string_view anchor = "-", std::string_view ratio = "-") {
  const bool met = more_is_better ? ours >= limit : ours <= limit;
  print_result(figure, quantity(ours, unit), anchor, ratio,
               fmt::format("{} {}", more_is_better ? ">=" : "<=", quantity(limit, unit)), verdict(met));
}

// A figure this run could not measure, and why.
inline void result_skipped(std::string_view figure, std::string_view goal, std::string_view why) {
  print_result(figure, "-", "-", "-", goal, fmt::format("skipped: {}", why));
}

// --- What Google Benchmark measured ---------------------------------------------

// One reported run: a benchmark instance's time per iteration (of the
// median, where it ran repeatedly), and its counters.
struct MeasuredRun {
  std::string name;  // "BM_LimitDetector/chunk:16", without the repetition or time suffixes
  double real_seconds = 0;
  double cpu_seconds = 0;
  benchmark::UserCounters counters;
  std::string label;  // what the benchmark set with SetLabel
  std::string error;  // why it was skipped, if it was
};

inline std::vector<MeasuredRun>& measured_runs() {
  static std::vector<MeasuredRun> runs;
  return runs;
}

// The run named `name` (function name and arguments, as "BM_X/chunk:16"),
// if it ran and was not skipped.
inline const MeasuredRun* measured(std::string_view name) {
  for (const MeasuredRun& run : measured_runs()) {
    if (run.name == name && run.error.empty()) return &run;
  }
  return nullptr;
}

// Why the run named `name` was skipped ("" when it ran or did not run).
inline std::string skipped_because(std::string_view name) {
  for (const MeasuredRun& run : measured_runs()) {
    if (run.name == name) return run.error;
  }
  return "";
}

// Summaries that print after every selected benchmark ran.
inline std::vector<std::function<void()>>& summaries() {
  static std::vector<std::function<void()>> registered;
  return registered;
}

// Registers a summary; used as `const bool printed = at_end([] { … });`.
inline bool at_end(std::function<void()> summary) {
  summaries().push_back(std::move(summary));
  return true;
}

}  // namespace corvandel::bench
