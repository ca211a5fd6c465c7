// chat_handoff::prepare_with (the core of "chat_handoff_prepare": the
// document, its seven git commands, rendering, both handoff files and the
// ledger's "prepared" line) against the same seven git commands run
// directly, on a repository of 2,000 tracked files with 30 changed and 10
// commits of the last hour. Fifteen runs of each, interleaved; the medians
// are compared (goal: at most 1.3 times the bare commands).
#include <fmt/format.h>

#include <fstream>

#include "bench/bench_support.h"
#include "core/work/chat_handoff/chat_handoff.h"

namespace {

using namespace corvandel;
using namespace corvandel::bench;

constexpr int kTracked = 2'000;
constexpr int kCommits = 10;
constexpr int kChanged = 30;
constexpr int kRuns = 15;

fs::path tracked_file(const fs::path& repo, int n) { return repo / fmt::format("src/d{:03}/f{:05}.txt", n % 100, n); }

fs::path make_repository(const fs::path& root) {
  fs::path repo = tracked_repository(root, kTracked, [](int n) {
    return fmt::format("file {} of the tracked tree\nsecond line\nthird line\n", n);
  });
  for (int commit = 0; commit < kCommits; ++commit) {
    std::ofstream(tracked_file(repo, 1000 + commit), std::ios::binary) << fmt::format("commit {}\n", commit);
    run_in(repo, {"git", "commit", "-q", "-am", fmt::format("change {}", commit)});
  }
  for (int n = 0; n < kChanged; ++n) {
    std::ofstream(tracked_file(repo, n * 61 % kTracked), std::ios::app | std::ios::binary) << "changed\n";
  }
  run_in(repo, {"git", "status", "--porcelain"});  // a fresh index for both sides
  return repo;
}

// The commands the handoff runs, in its order.
void bare_commands(const fs::path& repo) {
  run_in(repo, {"git", "-C", repo.string(), "rev-parse", "--is-inside-work-tree"});
  run_in(repo, {"git", "-C", repo.string(), "rev-parse", "--short", "HEAD"});
  run_in(repo, {"git", "-C", repo.string(), "status", "--short"});
  run_in(repo, {"git", "-C", repo.string(), "diff", "--stat", "HEAD", "--"});
  run_in(repo, {"git", "-C", repo.string(), "log", "--oneline", "-n", "10", "--since=24 hours ago"});
  run_in(repo, {"git", "-C", repo.string(), "diff", "-U0", "HEAD", "--"});
  run_in(repo, {"git", "-C", repo.string(), "rev-parse", "--abbrev-ref", "HEAD"});
}

chat_handoff::TranscriptHandoff transcript(const fs::path& repo) {
  chat_handoff::TranscriptHandoff request;
  request.source_agent = "codex";
  request.session_id = "bench-session";
  request.project = repo.string();
  for (int n = 0; n < 20; ++n) {
    request.messages.push_back({"user", fmt::format("Step {}: change the parser so that it reads file {}.", n, n)});
    request.messages.push_back({"assistant", fmt::format("Changed the parser; next: run the tests for step {}.", n)});
  }
  request.tool_calls = 4;
  request.note = "Keep the public interface as it is.";
  return request;
}

void prepare(const chat_handoff::TranscriptHandoff& request) {
  chat_handoff::PreparedChatHandoff prepared = check(chat_handoff::prepare_with(request, "claude", {}));
  if (!prepared.ledger_id || !prepared.handoff_path || prepared.prompt.find("src/d") == std::string::npos) {
    throw std::runtime_error("the handoff lacks its ledger entry, file or git facts");
  }
}

void BM_ChatHandoffPrepareAgainstItsGitCommands(benchmark::State& state) {
  TempRoot root;
  const fs::path repo = make_repository(root.path);
  const chat_handoff::TranscriptHandoff request = transcript(repo);
  prepare(request);  // checks what it makes before anything is timed
  compare_with_bare(state, {"chat_handoff_prepare", "prepare_ms", "its seven git commands", 1.3}, kRuns,
                    [&] { bare_commands(repo); }, [&] { prepare(request); });
}

}  // namespace

BENCHMARK(BM_ChatHandoffPrepareAgainstItsGitCommands)->Iterations(1)->Unit(benchmark::kMillisecond);
