// "gate_begin" on a large worktree against the bare git work it stands on:
// a repository of 20,000 tracked files, 500 of them modified (a diff under
// 2 MiB) and 2,000 untracked files of 40 MiB in all. The bare work is
// `git rev-parse HEAD`, `git status --porcelain --untracked-files=all`,
// `git diff --binary HEAD` and `git ls-files --others --exclude-standard -z`
// piped to `sha256sum`, run one after the other. Five runs of each,
// interleaved; the medians are compared (goal: at most 1.25 times the bare
// total). The gate reads and hashes the untracked files' contents besides,
// which the bare work does not.
#include <fmt/format.h>

#include <fstream>
#include <random>

#include "bench/bench_support.h"
#include "core/control/gate/gate.h"

namespace {

using namespace corvandel;
using namespace corvandel::bench;

constexpr int kTracked = 20'000;
constexpr int kModified = 500;
constexpr int kUntracked = 2'000;
constexpr std::size_t kUntrackedBytes = 40u * 1024 * 1024;
constexpr int kRuns = 5;

std::string text_file(int n, int lines) {
  std::string text;
  for (int line = 0; line < lines; ++line) text += fmt::format("file {} line {} of the tracked tree\n", n, line);
  return text;
}

// The repository, made once: tracked files in 100 folders, a commit, then
// the modifications and the untracked files.
fs::path make_repository(const fs::path& root) {
  fs::path repo = tracked_repository(root, kTracked, [](int n) { return text_file(n, 6); });
  for (int n = 0; n < kModified; ++n) {
    const int m = n * 37 % kTracked;
    std::ofstream(repo / fmt::format("src/d{:03}/f{:05}.txt", m % 100, m), std::ios::binary) << text_file(n, 20);
  }
  std::mt19937_64 random(14);
  const std::size_t each = kUntrackedBytes / kUntracked;
  std::string bytes(each, '\0');
  for (int n = 0; n < kUntracked; ++n) {
    for (char& byte : bytes) byte = static_cast<char>(random());
    fs::path file = repo / fmt::format("build/o{:02}/u{:04}.bin", n % 20, n);
    if (n < 20) fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << bytes;
  }
  // A fresh index, so that neither side pays for refreshing it.
  run_in(repo, {"git", "status", "--porcelain"});
  return repo;
}

void bare_work(const fs::path& repo) {
  run_in(repo, {"git", "rev-parse", "HEAD"});
  run_in(repo, {"git", "status", "--porcelain", "--untracked-files=all"});
  run_in(repo, {"git", "diff", "--binary", "HEAD"});
  run_in(repo, {"/bin/sh", "-c", "git ls-files --others --exclude-standard -z | sha256sum"});
}

void gate_begin(const fs::path& repo) {
  check(gate::begin_run("bench", repo, repo));
  std::optional<gate::ActiveRun> run = gate::lookup_run("bench");
  if (!run || !run->baseline_fingerprint || run->baseline_head.empty()) {
    throw std::runtime_error("the run has no baseline");
  }
  gate::remove_run("bench");
}

void BM_GateBeginAgainstBareGit(benchmark::State& state) {
  TempRoot root;
  const fs::path repo = make_repository(root.path);
  compare_with_bare(state, {"gate_begin", "gate_begin_ms", "bare git", 1.25}, kRuns, [&] { bare_work(repo); },
                    [&] { gate_begin(repo); });
}

}  // namespace

BENCHMARK(BM_GateBeginAgainstBareGit)->Iterations(1)->Unit(benchmark::kMillisecond);
