// "git.status" (source_control::status: opening the repository, its status,
// staged raw diff, remote configuration, branches, remotes and their URLs,
// and the revision token) against `git status --porcelain=v2 --branch -z
// --untracked-files=all` alone, on a repository of 20,000 tracked files
// with 1,000 changes (700 modified, 100 staged, 200 untracked) and one
// remote. Fifteen runs of each, interleaved; the medians are compared
// (goal: at most 1.5 times the bare command).
#include <fmt/format.h>

#include <fstream>

#include "bench/bench_support.h"
#include "core/base/source_control/source_control.h"

namespace {

using namespace corvandel;
using namespace corvandel::bench;

constexpr int kTracked = 20'000;
constexpr int kModified = 700;
constexpr int kStaged = 100;
constexpr int kUntracked = 200;
constexpr int kRuns = 15;

fs::path tracked_file(const fs::path& repo, int n) { return repo / fmt::format("src/d{:03}/f{:05}.txt", n % 100, n); }

fs::path make_repository(const fs::path& root) {
  fs::path repo = tracked_repository(root, kTracked, [](int n) {
    return fmt::format("file {} of the tracked tree\nsecond line\n", n);
  });
  run_in(repo, {"git", "remote", "add", "origin", "https://example.invalid/bench/repo.git"});
  for (int n = 0; n < kModified + kStaged; ++n) {
    std::ofstream(tracked_file(repo, n * 17 % kTracked), std::ios::binary) << fmt::format("changed {}\n", n);
    if (n >= kModified) run_in(repo, {"git", "add", tracked_file(repo, n * 17 % kTracked).string()});
  }
  fs::create_directories(repo / "new");
  for (int n = 0; n < kUntracked; ++n) {
    std::ofstream(repo / fmt::format("new/u{:04}.txt", n), std::ios::binary) << "untracked\n";
  }
  run_in(repo, {"git", "status", "--porcelain"});  // a fresh index for both sides
  return repo;
}

void bare_status(const fs::path& repo) {
  run_in(repo, {"git", "status", "--porcelain=v2", "--branch", "-z", "--untracked-files=all"});
}

void git_status(const fs::path& repo) {
  source_control::GitStatus status = check(source_control::status(repo));
  const auto expected = static_cast<std::size_t>(kModified + kStaged + kUntracked);
  if (!status.available || status.changes.size() != expected || status.revision.empty()) {
    throw std::runtime_error(fmt::format("unexpected status: {} changes", status.changes.size()));
  }
}

void BM_GitStatusAgainstBareGit(benchmark::State& state) {
  TempRoot root;
  const fs::path repo = make_repository(root.path);
  git_status(repo);  // checks what it reads before anything is timed
  compare_with_bare(state, {"git.status", "git_status_ms", "bare git status", 1.5}, kRuns, [&] { bare_status(repo); },
                    [&] { git_status(repo); });
}

}  // namespace

BENCHMARK(BM_GitStatusAgainstBareGit)->Iterations(1)->Unit(benchmark::kMillisecond);
