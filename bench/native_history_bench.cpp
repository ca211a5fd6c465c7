// chat_native_history on a Claude Code session of 1 GB beside one of 1 MB,
// through the command harness, the window's commands without a display:
// the time from the request to its answer (the last 15 messages), and the
// peak resident memory of the process that answers (VmHWM), each harness
// answering one request after its start. A history shows a screen of
// messages, so both figures should stay flat as the session grows (goal:
// at most 1.5 times the small session's). In the same run, the core
// reader the command calls, adapters::recent_messages, timed in this
// process on both files.
//
// Needs corvandel-harness (built in this build folder, or named by
// CORVANDEL_HARNESS_BINARY) and about 1 GB free in /tmp.
#include <benchmark/benchmark.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "bench/bench_support.h"
#include "core/agents/adapters/adapters.h"
#include "core/agents/adapters/claude.h"
#include "core/base/util/process.h"

namespace {

using namespace corvandel;
using namespace corvandel::bench;
using nlohmann::json;

constexpr std::size_t kSmallBytes = kMegabyte;
constexpr std::size_t kLargeBytes = 1000 * kMegabyte;
constexpr int kRuns = 5;

fs::path harness_binary() {
  if (const char* named = std::getenv("CORVANDEL_HARNESS_BINARY")) return named;
  return fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "tests" / "harness" / "corvandel-harness";
}

// About 1 MB of a Claude Code session's records: prompts, answers with a
// file edit, and the tools' output, ending on an answer.
std::string transcript_block(const std::string& id, const fs::path& cwd) {
  auto record = [&](const char* type, json message) {
    return json{{"type", type},
                {"sessionId", id},
                {"cwd", cwd.native()},
                {"timestamp", "2025-01-02T03:04:05.678Z"},
                {"message", std::move(message)}}
               .dump() +
           "\n";
  };
  std::string block;
  for (int turn = 0; block.size() < kSmallBytes; ++turn) {
    const std::string prompt = fmt::format("Turn {}: look at the parser again and make the failing test pass. ", turn);
    block += record("user", {{"role", "user"}, {"content", prompt + std::string(300, 'p')}});
    block += record("assistant",
                    {{"role", "assistant"},
                     {"content", json::array({json{{"type", "text"}, {"text", std::string(600, 'a')}},
                                              json{{"type", "tool_use"},
                                                   {"name", "Edit"},
                                                   {"input", {{"file_path", fmt::format("src/f{}.cpp", turn)}}}}})}});
    block += record("user", {{"role", "user"},
                             {"content", json::array({json{{"type", "tool_result"},
                                                           {"content", std::string(2000, 'o')}}})}});
    block += record("assistant", {{"role", "assistant"}, {"content", fmt::format("Done with turn {}.", turn)}});
  }
  return block;
}

struct Store {
  TempRoot temp;
  fs::path root = fs::canonical(temp.path);
  fs::path project = root / "p";
  fs::path claude = root / "claude";

  Store() {
    for (const char* folder : {"p", "home", "data", "state", "config", "cache", "corvandel"}) {
      fs::create_directories(root / folder);
    }
    write("small", kSmallBytes);
    write("large", kLargeBytes);
  }

  fs::path session(const std::string& id) const {
    return claude / "projects" / adapters::claude::encode_workspace(project) / (id + ".jsonl");
  }

 private:
  void write(const std::string& id, std::size_t bytes) const {
    fs::create_directories(session(id).parent_path());
    const std::string block = transcript_block(id, project);
    std::ofstream out(session(id), std::ios::binary);
    for (std::size_t written = 0; written < bytes; written += block.size()) out << block;
  }
};

const Store& store() {
  static const Store made;
  return made;
}

// One harness, ready, asked for one session's history.
struct Answer {
  double ms = 0;
  double peak_mib = 0;
  std::size_t messages = 0;
};

Answer ask(const Store& at, const std::string& id) {
  util::Command command = private_command(harness_binary().native(), at.root, at.root / "corvandel");
  command.arg("--project").arg(at.project.native()).current_dir(at.project);
  command.stdin_mode(util::Stdio::Piped).stdout_mode(util::Stdio::Piped).stderr_mode(util::Stdio::Null);
  util::Child child = check(util::spawn(command));
  std::string pending;
  auto send = [&](const json& request) {
    const std::string line = request.dump() + "\n";
    check(util::write_all(child.stdin_pipe().get(), line.data(), line.size()));
  };
  auto answer_of = [&](int id) {
    char buffer[1 << 16];
    for (;;) {
      for (std::size_t end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
        json line = json::parse(pending.substr(0, end));
        pending.erase(0, end + 1);
        if (line.value("id", json()) == id) return line;
      }
      const ssize_t n = ::read(child.stdout_pipe().get(), buffer, sizeof buffer);
      if (n <= 0) throw std::runtime_error("the harness ended");
      pending.append(buffer, static_cast<std::size_t>(n));
    }
  };
  // The harness's own start (it loads the whole window library) is no part
  // of the answer, which a running window gives.
  send({{"id", 1}, {"cmd", "preview_token"}, {"args", json::object()}});
  answer_of(1);
  const json profile{{"id", "p1"}, {"name", "Work"}, {"executablePath", "claude"}, {"configDir", at.claude.native()}};
  const auto start = std::chrono::steady_clock::now();
  send({{"id", 2},
        {"cmd", "chat_native_history"},
        {"args", {{"agent", "claude"}, {"cwd", at.project.native()}, {"sessionId", id}, {"claudeProfile", profile}}}});
  const json answer = answer_of(2);
  Answer measured;
  measured.ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  measured.peak_mib = status_mib(child.id(), "VmHWM");
  if (answer.value("ok", false) != true) throw std::runtime_error("chat_native_history failed: " + answer.dump());
  measured.messages = answer["result"].size();
  child.stdin_pipe().reset();
  (void)child.wait();
  stop_scheduler(at.root / "corvandel" / "tasks", harness_binary());
  return measured;
}

void BM_NativeHistoryThroughTheHarness(benchmark::State& state) {
  const Store& at = store();
  std::vector<double> small_ms, large_ms, small_peak, large_peak;
  for (auto _ : state) {
    for (int run = 0; run < kRuns; ++run) {
      const Answer small = ask(at, "small");
      const Answer large = ask(at, "large");
      if (small.messages != 15 || large.messages != 15) throw std::runtime_error("not the last 15 messages");
      small_ms.push_back(small.ms);
      large_ms.push_back(large.ms);
      small_peak.push_back(small.peak_mib);
      large_peak.push_back(large.peak_mib);
    }
  }
  record(state, "small_ms", median(small_ms));
  record(state, "large_ms", median(large_ms));
  record(state, "small_peak_MiB", median(small_peak));
  record(state, "large_peak_MiB", median(large_peak));
}
BENCHMARK(BM_NativeHistoryThroughTheHarness)->Iterations(1)->Unit(benchmark::kMillisecond);

void recent(benchmark::State& state, const std::string& id) {
  const Store& at = store();
  const model::AgentInstall install{model::AgentName::Claude, {}, {}, "bench", at.claude};
  const model::SessionRef session{id, at.project, {}, std::nullopt, at.session(id)};
  for (auto _ : state) {
    auto messages = check(adapters::recent_messages(model::AgentName::Claude, install, session));
    benchmark::DoNotOptimize(messages);
  }
  state.counters["bytes"] = static_cast<double>(fs::file_size(at.session(id)));
}

void BM_RecentMessagesSmall(benchmark::State& state) { recent(state, "small"); }
BENCHMARK(BM_RecentMessagesSmall)->Unit(benchmark::kMicrosecond);
void BM_RecentMessagesLarge(benchmark::State& state) { recent(state, "large"); }
BENCHMARK(BM_RecentMessagesLarge)->Unit(benchmark::kMicrosecond);

const bool native_history_summary = at_end([] {
  const auto& f = figures();
  if (f.contains("large_ms")) {
    result_at_most("chat_native_history, 1 GB Claude session, time to answer (anchor: 1 MB session)",
                   f.at("large_ms"), f.at("small_ms"), "ms", 1.5);
    result_at_most("chat_native_history, 1 GB Claude session, peak RSS of the harness (anchor: 1 MB session)",
                   f.at("large_peak_MiB"), f.at("small_peak_MiB"), "MiB", 1.5);
  } else {
    result_skipped("chat_native_history, 1 GB Claude session", "<= 1.5x", skipped_because(
        "BM_NativeHistoryThroughTheHarness/iterations:1"));
  }
  const MeasuredRun* small = measured("BM_RecentMessagesSmall");
  const MeasuredRun* large = measured("BM_RecentMessagesLarge");
  if (small != nullptr && large != nullptr) {
    result_at_most("recent_messages, 1 GB Claude session (anchor: 1 MB session)", large->real_seconds * 1e3,
                   small->real_seconds * 1e3, "ms", 1.5);
  }
});

}  // namespace
