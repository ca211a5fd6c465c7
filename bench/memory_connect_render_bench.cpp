// Rendering a memory tool's server into agents' configuration files just
// under 1 MiB (parse, edit, verification by reading the result back),
// beside a plain nlohmann parse and dump of the same JSON file, and the
// Codex render beside a plain toml++ parse and write of its TOML file. The
// goal: each render within 2x of its plain parse and write, in CPU time
// (the summaries' RESULT lines).
#include <benchmark/benchmark.h>

#include <ctime>
#include <functional>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>
#include <toml++/toml.h>

#include "bench/bench_result.h"
#include "bench/bench_support.h"
#include "core/memory/memory_connect/render/render.h"

namespace {

using namespace corvandel;
using nlohmann::json;

constexpr std::size_t kJustUnder = 1000 * 1000;
// Each server carries a description, so that a file under 1 MiB stays
// within the 2,000 fields of one object.
const std::string kDescription(420, 'd');

std::string claude_json() {
  std::string servers;
  for (int i = 0; servers.size() < kJustUnder - 4096; ++i) {
    if (i > 0) servers += ",\n";
    servers += "    \"s" + std::to_string(10000 + i) + "\": {\"description\": \"" + kDescription +
               "\", \"type\": \"stdio\", \"command\": \"npx\", \"args\": [\"-y\", \"pkg-" + std::to_string(i) +
               "@1.0.0\"], \"env\": {\"LEVEL\": \"info\"}}";
  }
  return "{\n  \"numStartups\": 12,\n  \"mcpServers\": {\n" + servers + "\n  }\n}\n";
}

std::string codex_toml() {
  std::string text = "model = \"o3\"\n";
  for (int i = 0; text.size() < kJustUnder - 4096; ++i) {
    const std::string name = "s" + std::to_string(10000 + i);
    text += "\n[mcp_servers." + name + "]\ndescription = \"" + kDescription +
            "\"\ncommand = \"npx\"\nargs = [\"-y\", \"pkg-" + std::to_string(i) + "@1.0.0\"]\n\n[mcp_servers." + name +
            ".env]\nLEVEL = \"info\"\n";
  }
  return text;
}

memory::registry::McpFallback server() {
  memory::registry::McpFallback fallback;
  fallback.server_name = "claude-mem";
  fallback.transport = "stdio";
  fallback.command = "npx";
  fallback.args = {"-y", "claude-mem@13.25.3"};
  fallback.always_load = true;
  return fallback;
}

void BM_RenderClaudeJson(benchmark::State& state) {
  const std::string text = claude_json();
  const auto& row = *memory_connect::layout::describe("claude");
  for (auto _ : state) {
    auto out = memory_connect::render::render(text, row, memory_connect::layout::Dialect::Json, server());
    if (!out) state.SkipWithError(out.error().full_message().c_str());
    benchmark::DoNotOptimize(out);
  }
  state.SetLabel(std::to_string(text.size()) + " bytes");
}

void BM_RenderCodexToml(benchmark::State& state) {
  const std::string text = codex_toml();
  const auto& row = *memory_connect::layout::describe("codex");
  for (auto _ : state) {
    auto out = memory_connect::render::render(text, row, memory_connect::layout::Dialect::Toml, server());
    if (!out) state.SkipWithError(out.error().full_message().c_str());
    benchmark::DoNotOptimize(out);
  }
  state.SetLabel(std::to_string(text.size()) + " bytes");
}

void BM_PlainParseAndDumpClaudeJson(benchmark::State& state) {
  const std::string text = claude_json();
  for (auto _ : state) benchmark::DoNotOptimize(json::parse(text).dump(2));
  state.SetLabel(std::to_string(text.size()) + " bytes");
}

// Interleaved runs of the render and the plain parse and dump.
void BM_Summary(benchmark::State& state) {
  constexpr double kGoal = 2.0;
  const std::string text = claude_json();
  const auto& row = *memory_connect::layout::describe("claude");
  std::vector<double> plain, ours;
  for (auto _ : state) {
    for (int run = 0; run < 9; ++run) {
      plain.push_back(bench::cpu_seconds_spent(bench::thread_cpu_seconds, [&] { benchmark::DoNotOptimize(json::parse(text).dump(2)); }));
      ours.push_back(bench::cpu_seconds_spent(bench::thread_cpu_seconds, [&] {
        benchmark::DoNotOptimize(
            memory_connect::render::render(text, row, memory_connect::layout::Dialect::Json, server()));
      }));
    }
  }
  const double ratio = bench::median(ours) / bench::median(plain);
  fmt::print("RESULT memory connect render, JSON ~1 MB | {:.1f} ms | parse and dump {:.1f} ms | {:.2f}x | <= {}x | {}\n",
             bench::median(ours) * 1000, bench::median(plain) * 1000, ratio, kGoal, ratio <= kGoal ? "met" : "missed");
}

// The Codex render beside a plain read and write of the same TOML file by
// its reading library, interleaved, in CPU time: the JSON anchor above
// measures another format, which toml++ alone reads 1.7x slower.
void BM_SummaryCodexToml(benchmark::State& state) {
  constexpr double kGoal = 2.0;
  const std::string text = codex_toml();
  const auto& row = *memory_connect::layout::describe("codex");
  std::vector<double> plain, ours;
  for (auto _ : state) {
    for (int run = 0; run < 9; ++run) {
      plain.push_back(bench::cpu_seconds_spent(bench::thread_cpu_seconds, [&] {
        std::ostringstream written;
        written << toml::parse(text);
        benchmark::DoNotOptimize(written.str());
      }));
      ours.push_back(bench::cpu_seconds_spent(bench::thread_cpu_seconds, [&] {
        benchmark::DoNotOptimize(
            memory_connect::render::render(text, row, memory_connect::layout::Dialect::Toml, server()));
      }));
    }
  }
  const double ratio = bench::median(ours) / bench::median(plain);
  fmt::print("RESULT memory connect render, Codex TOML ~1 MB (anchor: TOML parse and write) | {:.1f} ms | "
             "parse and write {:.1f} ms | {:.2f}x | <= {}x | {}\n",
             bench::median(ours) * 1000, bench::median(plain) * 1000, ratio, kGoal, ratio <= kGoal ? "met" : "missed");
}

BENCHMARK(BM_RenderClaudeJson)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RenderCodexToml)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainParseAndDumpClaudeJson)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Summary)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SummaryCodexToml)->Iterations(1)->Unit(benchmark::kMillisecond);

// Goal: a render within 2x of a plain parse and dump of the JSON file.
const bool render_summary = corvandel::bench::at_end([] {
  using namespace corvandel::bench;
  const MeasuredRun* plain = measured("BM_PlainParseAndDumpClaudeJson");
  if (plain == nullptr) return;
  // The JSON render has its own line in CPU time (BM_Summary).
  for (const auto& [name, what] : {std::pair{"BM_RenderCodexToml", "Codex TOML"}}) {
    if (const MeasuredRun* rendered = measured(name)) {
      result_at_most(fmt::format("memory connect render, {} {} (anchor: JSON parse and dump)", what, rendered->label),
                     rendered->real_seconds * 1000, plain->real_seconds * 1000, "ms", 2);
    }
  }
});

}  // namespace
