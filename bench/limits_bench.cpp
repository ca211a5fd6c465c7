// Throughput of limit detection over a megabyte of agent output fed in
// 16-byte and 64 KiB chunks: log lines, a status line redrawn in place
// without line feeds, and a progress bar rewritten with carriage returns.
#include <benchmark/benchmark.h>

#include <string>
#include <string_view>
#include <vector>

#include "bench/bench_result.h"
#include "core/agents/limits/limits.h"

namespace {

constexpr size_t kMegabyte = 1 << 20;

// Ten log lines, then a screen of redraws and a progress bar that end in
// no line feed for several kilobytes, as a terminal program writes them.
std::string agent_output() {
  const std::string logs =
      "\x1b[32m\xe2\x9c\x93\x1b[0m Compiled src/widget.rs in 1.2s (14 warnings)\r\n"
      "GET /api/v1/projects?page=2 200 12ms \xe2\x80\x94 retrying rate-limited host in 250ms\r\n"
      "> quoted usage limit reached in a review\r\n"
      "{\"type\":\"text\",\"part\":{\"text\":\"Here is the plan for the change\"}}\n"
      "error[E0599]: no method named `frobnicate` found for struct `Widget`\n";
  const std::string redraws =
      "\x1b]0;claude \xe2\x9c\xb3 working\x07"
      "\x1b[12;1H\x1b[2K\x1b[1;36m\xe2\xa0\x8b\x1b[0m Thinking\xe2\x80\xa6 (esc to interrupt) tokens: 1234"
      "\x1b[13;1H\x1b[2K  \xe2\x8e\xbf  Reading core/agents/limits/detector.cpp (212 lines)";
  const std::string progress = "\rDownloading  [=============>          ] 61% 12.3 MB/s";
  std::string text;
  while (text.size() < kMegabyte) {
    for (int i = 0; i < 2; ++i) text += logs;
    for (int i = 0; i < 40; ++i) text += redraws;
    for (int i = 0; i < 60; ++i) text += progress;
    text += "\r\n";
  }
  text.resize(kMegabyte);
  return text;
}

void BM_LimitDetector(benchmark::State& state) {
  static const std::string text = agent_output();
  const auto chunk = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    corvandel::limits::LimitDetector detector(corvandel::model::AgentName::Claude);
    for (size_t at = 0; at < text.size(); at += chunk) {
      benchmark::DoNotOptimize(detector.feed_at(std::string_view(text).substr(at, chunk), 1'705'323'600));
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_LimitDetector)->ArgName("chunk")->Arg(16)->Arg(64 * 1024)->Unit(benchmark::kMillisecond);

// Limit detection sits on every byte an agent prints: at least 100 MB/s.
const bool limits_summary = corvandel::bench::at_end([] {
  using namespace corvandel::bench;
  for (const auto& [chunk, name] : {std::pair{"16-byte", "BM_LimitDetector/chunk:16"},
                                    std::pair{"64 KiB", "BM_LimitDetector/chunk:65536"}}) {
    const std::string figure = fmt::format("limit detection, agent output in {} chunks", chunk);
    if (const MeasuredRun* run = measured(name)) {
      result_bound(figure, static_cast<double>(kMegabyte) / 1e6 / run->cpu_seconds, "MB/s", 100, true);
    }
  }
});

}  // namespace
