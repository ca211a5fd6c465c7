// `ledger list` over a project's ledger of 50,000 lines: 25,000 handoffs,
// each a "prepared" line and a later "launched" or "failed" one, under the
// lock as every listing is. The limit of 20 is the receipts tool's
// default: that page is read from the file's end, only as far back as it
// needs; the whole listing reads every line.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <fstream>
#include <string>

#include "bench/bench_support.h"
#include "core/work/ledger/ledger.h"

namespace {

using namespace corvandel;
using namespace corvandel::bench;

constexpr int kHandoffs = 25'000;

ledger::LedgerEntry handoff(const fs::path& project, int n) {
  redact::RedactionReport redactions;
  if (n % 3 == 0) redactions.add("api_key", 1);
  if (n % 5 == 0) redactions.add("token", 2);
  auto entry = ledger::LedgerEntry::prepared(
      n % 2 == 0 ? "claude" : "codex", fmt::format("session-{:06}", n), n % 2 == 0 ? "codex" : "claude",
      project.string(), "main", fmt::format("{:040x}", static_cast<std::uint64_t>(n) * 7919),
      (project / fmt::format(".corvandel/handoff-{}.md", n)).string(),
      fmt::format("{:064x}", static_cast<std::uint64_t>(n) * 104729),
      n % 4 == 0 ? "partial" : "full",
      n % 4 == 0 ? std::vector<std::string>{"Tool calls were summarised.", "The transcript was cut."}
                 : std::vector<std::string>{},
      redactions, n % 2 == 0);
  entry.ts = 1'700'000'000 + static_cast<std::uint64_t>(n) * 60;
  if (n % 3 == 0) {
    entry.memory_fingerprint = fmt::format("{:064x}", n);
    entry.memory_saved_chars = 4000;
  }
  return entry;
}

const fs::path& project() {
  static TempRoot root;
  static const fs::path made = [] {
    const fs::path path = root.path / "project";
    fs::create_directories(path / ".corvandel");
    std::ofstream out(path / ".corvandel/ledger.jsonl", std::ios::binary);
    for (int n = 0; n < kHandoffs; ++n) {
      auto entry = handoff(path, n);
      out << ledger::to_line(entry) << '\n';
      entry.status = n % 10 == 0 ? ledger::LedgerStatus::failed("target launch failed")
                                 : ledger::LedgerStatus::launched();
      entry.ts += 5;
      out << ledger::to_line(entry) << '\n';
    }
    return path;
  }();
  return made;
}

void list(benchmark::State& state, std::optional<std::size_t> limit) {
  const fs::path& folder = project();
  for (auto _ : state) {
    auto entries = check(ledger::list(folder, limit));
    benchmark::DoNotOptimize(entries);
  }
  state.counters["bytes"] = static_cast<double>(fs::file_size(folder / ".corvandel/ledger.jsonl"));
}

void BM_LedgerList20(benchmark::State& state) { list(state, 20); }
BENCHMARK(BM_LedgerList20)->Unit(benchmark::kMillisecond)->Repetitions(9)->ReportAggregatesOnly(true);

void BM_LedgerListAll(benchmark::State& state) { list(state, std::nullopt); }
BENCHMARK(BM_LedgerListAll)->Unit(benchmark::kMillisecond)->Repetitions(9)->ReportAggregatesOnly(true);

// The newest page within 5 ms whatever the ledger's length; the whole
// listing at least at the pace of a plain read of 100 MB/s.
const bool ledger_summary = at_end([] {
  for (const MeasuredRun& run : measured_runs()) {
    const bool page = run.name.starts_with("BM_LedgerList20");
    if ((!page && !run.name.starts_with("BM_LedgerListAll")) || !run.error.empty()) continue;
    const auto bytes = run.counters.find("bytes");
    const double megabytes = bytes == run.counters.end() ? 0 : bytes->second.value / 1e6;
    if (page) {
      result_bound(fmt::format("ledger newest page of 20, {:.0f} MB ledger", megabytes), run.real_seconds * 1000,
                   "ms", 5);
    } else {
      result_bound(fmt::format("ledger whole listing, {:.0f} MB ledger", megabytes), megabytes / run.real_seconds,
                   "MB/s", 100, true);
    }
  }
});

}  // namespace
