// Workspace content search on a generated project within the search's
// limits, against ripgrep with the same ignores and size limit: a git
// repository of 12,000 text files (24 MB in 200 folders, 200 lines holding
// the needle), two files over 1 MiB that both leave out, and beside them
// folders neither enters (node_modules, target, a folder the .gitignore
// names). ripgrep runs single-threaded (`-j1`) and with its default
// threads. Seven runs of each, interleaved; the medians are compared
// (goal: at most twice `rg -j1`). The matched lines of both must agree.
#include <fmt/format.h>

#include <fstream>
#include <random>
#include <set>

#include "bench/bench_support.h"
#include "core/workspace/workspace_search/workspace_search.h"

namespace {

using namespace corvandel;
using namespace corvandel::bench;

// Every needle file must land in the first loop of make_project, so the counts here are tied
// together: 12,000 files over 200 folders is 60 files a folder.
constexpr int kFiles = 12'000;
constexpr int kFolders = 200;
constexpr std::size_t kFileBytes = 2'000;
// Both the number of files that get one needle line and the exact number of matches the benchmark
// demands. kFiles must be a multiple of it: 12,100 files would still give a step of 60 and so 202
// needle files.
constexpr int kNeedleLines = 200;
constexpr int kRuns = 7;
constexpr const char* kNeedle = "quasarVortex";

// Adds words until the line has at least 60 characters. The longest word takes 7 with its space,
// so a line ends up 60 to 66 bytes long, newline included.
std::string filler_line(std::mt19937_64& random) {
  static const char* const words[] = {"alpha", "beta", "gamma", "delta", "return", "value", "const", "struct",
                                      "while", "index", "buffer", "count", "limit", "search", "line", "path"};
  std::string line;
  while (line.size() < 60) {
    // The engine's raw output is fixed by the C++ standard, while the library's distributions are
    // not, so every platform gets the same text. The 16 must stay equal to the number of words
    // above.
    line += words[random() % 16];
    line += ' ';
  }
  line.back() = '\n';
  return line;
}

// Builds whole lines only, so the text may pass the requested size: asking for 2,000 bytes gives
// at most 2,065 before the needle line.
std::string text_of(std::mt19937_64& random, std::size_t bytes, bool with_needle) {
  std::string text;
  while (text.size() < bytes) text += filler_line(random);
  if (with_needle) {
    // Goes to the start of the line after the middle, so the insertion splits no line. On an empty
    // text find gives npos, which wraps to 0 here.
    const std::size_t at = text.find('\n', text.size() / 2) + 1;
    // The line holds the needle once in its exact case and once in another. Ignoring case finds
    // two hits but still one line, so both modes expect the same count.
    text.insert(at, fmt::format("    call({}); // Quasarvortex\n", kNeedle));
  }
  return text;
}

void write(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
}

fs::path make_project(const fs::path& root) {
  const fs::path project = root / "project";
  fs::create_directories(project);
  // ripgrep by default applies a .gitignore only inside a git repository.
  run_captured(util::Command("git").args({"init", "-q", project.string()}));
  write(project / ".gitignore", "generated/\n*.min.js\n");
  // The fixed seed makes each project identical. The files share one engine, so adding or
  // reordering calls to text_of changes the text of every later file.
  std::mt19937_64 random(17);
  for (int n = 0; n < kFiles; ++n) {
    // The step is 12,000 / 200 = 60, so files 0, 60, 120 and so on up to 11,940 get the needle.
    const bool needle = n % (kFiles / kNeedleLines) == 0;
    write(project / fmt::format("src/m{:03}/file{:05}.txt", n % kFolders, n), text_of(random, kFileBytes, needle));
  }
  // Files both searches must leave out.
  write(project / "src/large.txt", text_of(random, 2 * 1024 * 1024, true));
  // At about 2,000 bytes this one is left out by the *.min.js rule, not by its size.
  write(project / "src/bundle.min.js", text_of(random, kFileBytes, true));
  // Each of these 1,500 files holds the needle, so a search that enters one of the folders fails
  // the comparison.
  for (const char* folder : {"node_modules/pkg", "target/debug", "generated/out"}) {
    for (int n = 0; n < 500; ++n) write(project / folder / fmt::format("f{:03}.txt", n), text_of(random, 2000, true));
  }
  return project;
}

using Lines = std::set<std::pair<std::string, std::uint64_t>>;

Lines ours(const fs::path& project, bool case_sensitive) {
  auto results = check(workspace_search::search_cancellable(project, kNeedle, true, case_sensitive, [] { return false; }));
  // A truncated result holds only part of the matches, so neither its lines nor its time could be
  // compared with ripgrep's.
  if (results.truncated) throw std::runtime_error("the search stopped at a limit");
  Lines lines;
  for (const auto& match : results.matches) lines.emplace(match.path, *match.line);
  return lines;
}

std::vector<std::string> rg_args(bool single_thread, bool case_sensitive) {
  std::vector<std::string> args = {"--no-config", "--hidden", "--max-filesize", "1M", "--max-depth", "41",
                                   "--fixed-strings", case_sensitive ? "--case-sensitive" : "--ignore-case",
                                   "--line-number", "--no-heading", "--color", "never"};
  // With --hidden ripgrep would also enter .git, so it has to be excluded by name. The leading "!"
  // excludes, and the trailing slash limits the pattern to folders, at any depth.
  for (const char* folder : {".git", "dist", "build", ".next", ".venv", "target", "vendor", "dist-ui", ".corvandel",
                             "node_modules"}) {
    args.push_back("--glob");
    args.push_back(fmt::format("!{}/", folder));
  }
  if (single_thread) args.push_back("-j1");
  args.push_back(kNeedle);
  // An explicit path keeps ripgrep from reading standard input instead, and makes its paths start
  // with "./".
  args.push_back(".");
  return args;
}

Lines ripgrep(const fs::path& project, bool single_thread, bool case_sensitive) {
  const std::string out =
      run_captured(util::Command("rg").args(rg_args(single_thread, case_sensitive)).current_dir(project));
  Lines lines;
  std::istringstream stream(out);
  for (std::string line; std::getline(stream, line);) {
    // A line such as "./src/m060/file01260.txt:17:text" is cut at its first two colons into the
    // path and 17. This relies on the generated paths holding no colon.
    const std::size_t first = line.find(':');
    const std::size_t second = line.find(':', first + 1);
    std::string path = line.substr(0, first);
    if (path.rfind("./", 0) == 0) path.erase(0, 2);
    lines.emplace(path, std::stoull(line.substr(first + 1, second - first - 1)));
  }
  return lines;
}

void BM_ContentSearchAgainstRipgrep(benchmark::State& state) {
  const bool case_sensitive = state.range(0) != 0;
  TempRoot root;
  const fs::path project = make_project(root.path);
  std::vector<double> search, rg_single, rg_default;
  for (auto _ : state) {
    const Lines found = ours(project, case_sensitive);  // also warms the page cache
    // Agreement alone would also pass if both searches missed the same lines, hence the fixed
    // count as well.
    if (found != ripgrep(project, true, case_sensitive) || found.size() != kNeedleLines) {
      throw std::runtime_error(fmt::format("the matched lines differ from ripgrep's ({} found)", found.size()));
    }
    for (int run = 0; run < kRuns; ++run) {
      search.push_back(seconds_of([&] { ours(project, case_sensitive); }));
      // ripgrep's time includes starting the process and parsing its output into the set, as ours
      // includes building its set.
      rg_single.push_back(seconds_of([&] { ripgrep(project, true, case_sensitive); }));
      rg_default.push_back(seconds_of([&] { ripgrep(project, false, case_sensitive); }));
    }
  }
  record(state, "search_ms", median(search) * 1000);
  record(state, "rg_j1_ms", median(rg_single) * 1000);
  record(state, "rg_ms", median(rg_default) * 1000);
  record(state, "ratio_j1", median(search) / median(rg_single));
  fmt::print("{}: search median {:.1f} ms, rg -j1 {:.1f} ms, rg {:.1f} ms, ratio to rg -j1 {:.2f} (goal <= 2), "
             "load {:.2f}\n",
             case_sensitive ? "case-sensitive" : "ignoring case", median(search) * 1000, median(rg_single) * 1000,
             median(rg_default) * 1000, median(search) / median(rg_single), load_average());
  result_at_most(fmt::format("content search, {}, median (anchor: rg -j1)", case_sensitive ? "case-sensitive" : "ignoring case"),
                 median(search) * 1000, median(rg_single) * 1000, "ms", 2);
}

}  // namespace

// One iteration is enough because the seven runs are inside it; the argument 0 ignores case and 1
// respects it.
BENCHMARK(BM_ContentSearchAgainstRipgrep)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);
