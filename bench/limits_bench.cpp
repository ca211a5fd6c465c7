// Throughput of limit detection over a megabyte of agent output fed in
// 16-byte and 64 KiB chunks: log lines, a status line redrawn in place
// without line feeds, and a progress bar rewritten with carriage returns.
// The summary times both in CPU time beside `grep -E -i` with the same
// signatures written as extended regular expressions (goal: at least
// 100 MB/s in 16-byte chunks).
#include <sys/resource.h>

#include <ctime>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "bench/bench_result.h"
#include "bench/bench_support.h"
#include "core/agents/limits/limits.h"

namespace {

using namespace corvandel;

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

void detect_all(const std::string& text, size_t chunk) {
  corvandel::limits::LimitDetector detector(corvandel::model::AgentName::Claude);
  for (size_t at = 0; at < text.size(); at += chunk) {
    benchmark::DoNotOptimize(detector.feed_at(std::string_view(text).substr(at, chunk), 1'705'323'600));
  }
}

void BM_LimitDetector(benchmark::State& state) {
  static const std::string text = agent_output();
  const auto chunk = static_cast<size_t>(state.range(0));
  for (auto _ : state) detect_all(text, chunk);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_LimitDetector)->ArgName("chunk")->Arg(16)->Arg(64 * 1024)->Unit(benchmark::kMillisecond);

// The signatures as grep reads them, case ignored throughout.
constexpr const char* kGrepPatterns = R"(claude ai usage limit reached
5-hour limit reached
you.ve hit your (weekly|session|daily|opus|sonnet) limit
you.ve hit your usage limit
insufficient_quota
rate limit exceeded
maximum context length is [0-9]+ tokens
^\{"type":"error",.*("type":"provider\.quota"|insufficient_quota|quota.*"status":429|"status":429.*quota)
^\{"type":"error",.*("type":"provider\.rate-limit"|rate_limit_exceeded)
resource_exhausted
you have exhausted your capacity
retry failed after [0-9]+ attempts.*(429|rate_limit_exceeded)
context length exceeded
exceeded your premium request allowance
exceeded your monthly quota
\[rate_limit_exceeded\]
insufficient balance\.?[[:space:]]*please add credits
exceeded_current_quota_error
reached your (free )?grok build usage limit
used all available credits or reached its monthly spending limit
usage limit reached
rate limit(s|ed)?\b
quota exceeded
(\(429\)|\b429[[:space:]]+too many requests\b|\bhttp[^[:space:]]*[[:space:]]+429\b|\berror[[:space:]]*:?[[:space:]]*429\b|\bstatus[[:space:]]*:?[[:space:]]*429\b)
please log in again
\bauthentication required\b
token (has )?expired
\b401\b[[:space:]:-]*unauthorized\b
)";

void BM_Summary(benchmark::State& state) {
  using namespace corvandel::bench;
  const std::string text = agent_output();
  TempRoot root;
  std::ofstream(root.path / "agent.log", std::ios::binary) << text;
  std::ofstream(root.path / "patterns.txt", std::ios::binary) << kGrepPatterns;
  const bool has_grep = corvandel::util::which("grep").has_value();
  auto grep = [&] {
    // Exit status 1 (no line matched) is not a failure here.
    util::Command command("/bin/sh");
    command.args({"-c", "grep -E -i -c -f \"$0\" \"$1\" || true", (root.path / "patterns.txt").string(),
                  (root.path / "agent.log").string()});
    run_captured(command);
  };
  std::vector<double> small, large, theirs;
  for (auto _ : state) {
    for (int run = 0; run < 9; ++run) {
      small.push_back(cpu_seconds_spent(thread_cpu_seconds, [&] { detect_all(text, 16); }));
      large.push_back(cpu_seconds_spent(thread_cpu_seconds, [&] { detect_all(text, 64 * 1024); }));
      if (has_grep) theirs.push_back(cpu_seconds_spent(children_cpu_seconds, grep));
    }
  }
  const double megabytes = static_cast<double>(text.size()) / kMiB;
  const double small_rate = megabytes / median(small);
  const double large_rate = megabytes / median(large);
  const std::string anchor = has_grep ? fmt::format("grep -E {:.1f} MB/s", megabytes / median(theirs)) : "-";
  const std::string ratio = has_grep ? fmt::format("{:.1f}x", median(theirs) / median(small)) : "-";
  fmt::print("agent output, CPU time, load {:.2f}\n", load_average());
  fmt::print("RESULT limit detection, 16-byte chunks | {:.1f} MB/s | {} | {} | >= 100 MB/s | {}\n", small_rate, anchor,
             ratio, small_rate >= 100 ? "met" : "missed");
  fmt::print("RESULT limit detection, 64 KiB chunks | {:.1f} MB/s | {} | {:.1f}x | >= 100 MB/s | {}\n", large_rate,
             anchor, has_grep ? median(theirs) / median(large) : 0.0, large_rate >= 100 ? "met" : "missed");
}
BENCHMARK(BM_Summary)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
