// LIST and NEWEST over a Claude Code store and a Codex store of 5,000
// sessions each (50 projects of 100), against the bare cost of walking the
// same folders and statting every file.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <fstream>

#include "bench/bench_support.h"
#include "core/agents/adapters/adapters.h"

namespace {

namespace fs = std::filesystem;
using corvandel::model::AgentInstall;
using corvandel::model::AgentName;
using nlohmann::json;
using corvandel::bench::TempRoot;
using FileTime = std::chrono::system_clock::time_point;

// Must stay a multiple of kProjects, since the listing check expects exactly 5,000 / 50 = 100
// sessions in a workspace, and must share no factor with the 7919 in time_of, or file times would
// repeat.
constexpr int kSessions = 5000;
constexpr int kProjects = 50;

std::string workspace_of(const fs::path& root, int project) {
  return (root / "work" / fmt::format("project-{:02}", project)).string();
}

// Times are a permutation of the sessions, so projects interleave in time.
FileTime time_of(int session) {
  // The remainder is taken before the addition: sessions 0, 1, 2 and 3 get offsets of 0, 2919, 838
  // and 3757 seconds. All 5,000 offsets differ, so no two sessions in a store tie for newest.
  return FileTime(std::chrono::seconds(1'700'000'000L + static_cast<long>(session) * 7919 % kSessions));
}

std::string filler(int session) {
  // The padding gives the message a realistic bulk to read and parse without affecting any check.
  return fmt::format("Session {} looked at the parser, changed the tokenizer and ran the tests again. ", session) +
         std::string(300, 'x');
}

// Writes one JSON record per line, then sets the file's time, creating the folders on the way.
void write_lines(const fs::path& path, const std::vector<json>& records, FileTime mtime) {
  fs::create_directories(path.parent_path());
  {
    // The stream lives in its own block so that it is flushed and closed before the time is set; a
    // later flush would put the modification time back to now.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    for (const auto& record : records) out << record.dump() << '\n';
  }
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(mtime.time_since_epoch()).count();
  // The first entry is the access time and the second the modification time, both in whole
  // seconds.
  struct timespec times[2] = {{static_cast<time_t>(secs), 0}, {static_cast<time_t>(secs), 0}};
  ::utimensat(AT_FDCWD, path.c_str(), times, 0);
}

// Records shaped like Claude Code's: a summary, then messages that carry
// the session id and folder.
void build_claude(const fs::path& config_dir, const fs::path& root) {
  for (int i = 0; i < kSessions; ++i) {
    // Sessions are dealt out in turn: 7, 57, 107 and so on belong to project 7, the one the
    // benchmarks ask for.
    std::string cwd = workspace_of(root, i % kProjects);
    std::string id = fmt::format("c{:08}-0000-4000-8000-000000000000", i);
    // Captures the current session's folder and id by reference, so it is usable only within this
    // iteration. The type doubles as the role of the message.
    auto record = [&](const char* type, json content) {
      return json{{"parentUuid", nullptr}, {"isSidechain", false}, {"userType", "external"},
                  {"cwd", cwd},            {"sessionId", id},      {"version", "1.0.51"},
                  {"type", type},          {"message", {{"role", type}, {"content", std::move(content)}}},
                  {"uuid", "6f1c2a9e-0000-4000-8000-000000000001"}, {"timestamp", "2025-07-01T10:00:00.000Z"}};
    };
    // The assistant's content is an array of blocks, while the user's is a plain string, so a
    // reader meets both forms. The explicit json::array keeps the single block inside an array.
    json text = json::array({json{{"type", "text"}, {"text", filler(i)}}});
    json tool = json::array({json{{"type", "tool_use"}, {"name", "Edit"}, {"input", {{"file_path", cwd + "/src/a.cpp"}}}}});
    std::string folder;
    // Each character that is not a letter or digit becomes a dash, so "/tmp/a/work/project-07"
    // turns into "-tmp-a-work-project-07" and a project's 100 sessions share one folder. The cast
    // is needed because isalnum is undefined for negative values.
    for (char c : cwd) folder += std::isalnum(static_cast<unsigned char>(c)) ? c : '-';
    write_lines(config_dir / "projects" / folder / (id + ".jsonl"),
                {json{{"type", "summary"}, {"summary", "Refactor the tokenizer"}, {"leafUuid", "x"}},
                 record("user", "Please refactor the tokenizer and keep the tests green."), record("assistant", text),
                 record("assistant", tool), record("user", "ok"), record("assistant", text)},
                time_of(i));
  }
}

// Rollouts shaped like Codex's: the session_meta line, then events.
void build_codex(const fs::path& codex_home, const fs::path& root) {
  for (int i = 0; i < kSessions; ++i) {
    std::string id = fmt::format("x{:08}-0000-4000-8000-000000000000", i);
    // Spreads the files over 12 x 28 = 336 day folders, staying within 28 so that every month has
    // the day. Session 4999 goes to 2025/11/16. The date in the file name is constant, so the id
    // alone makes it unique.
    fs::path relative = fmt::format("2025/{:02}/{:02}/rollout-2025-01-02T03-04-05-{}.jsonl", i / 28 % 12 + 1,
                                    i % 28 + 1, id);
    auto event = [](json payload) {
      return json{{"timestamp", "2025-01-02T03:04:06.000Z"}, {"type", "event_msg"}, {"payload", std::move(payload)}};
    };
    // Neither the folder nor the file name tells the project; it stands only in the cwd of this
    // first record. The long instructions push up the size of that line, yet the file stays well
    // below the 16 KiB that bare_walk reads.
    write_lines(codex_home / "sessions" / relative,
                {json{{"timestamp", "2025-01-02T03:04:05.000Z"},
                      {"type", "session_meta"},
                      {"payload", {{"id", id}, {"cwd", workspace_of(root, i % kProjects)}, {"originator", "codex_cli_rs"},
                                   {"cli_version", "0.46.0"}, {"instructions", std::string(1000, 'i')}}}},
                 event({{"type", "user_message"}, {"message", "Please refactor the tokenizer."}, {"images", json::array()}}),
                 event({{"type", "agent_message"}, {"message", filler(i)}})},
                time_of(i));
  }
}

// Both stores share one temporary root, which is declared first so that its path is ready when the
// constructor fills in the rest.
struct Stores {
  TempRoot root;
  AgentInstall claude;
  AgentInstall codex;
  fs::path workspace;

  Stores() {
    claude.config_dir = root.path / ".claude";
    codex.config_dir = root.path / ".codex";
    workspace = workspace_of(root.path, 7);
    // The folders named as cwd in the records really exist, though nothing is put in them.
    for (int p = 0; p < kProjects; ++p) fs::create_directories(workspace_of(root.path, p));
    build_claude(claude.config_dir, root.path);
    build_codex(codex.config_dir, root.path);
  }
};

// Builds the 10,000 files on the first call and keeps them until exit. The benchmarks call it
// while preparing their arguments, before the timed loop, so later calls inside the loop merely
// return the reference.
Stores& stores() {
  static Stores built;
  return built;
}

// The floor any listing pays: every folder read, every file statted; with
// `read_head`, also opened and its first 16 KiB read, as LIST must.
size_t bare_walk(const fs::path& dir, unsigned level, unsigned depth, bool read_head) {
  // A folder that cannot be opened counts as no files, which the count check in walk then reports.
  DIR* stream = ::opendir(dir.c_str());
  if (stream == nullptr) return 0;
  size_t files = 0;
  while (struct dirent* entry = ::readdir(stream)) {
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    // Relies on the filesystem filling in d_type. Symbolic links and entries of unknown type are
    // passed over, so they would show up as a wrong count.
    if (entry->d_type == DT_DIR) {
      // The starting folder is level 1. With a depth of 5 the Codex walk goes from sessions
      // through year and month to the day folders at level 4, with one level to spare.
      if (level < depth) files += bare_walk(dir / name, level + 1, depth, read_head);
    } else if (entry->d_type == DT_REG) {
      struct stat st;
      // Looking the name up relative to the open folder spares resolving the whole path again for
      // each file.
      if (::fstatat(::dirfd(stream), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (read_head) {
        int fd = ::openat(::dirfd(stream), entry->d_name, O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        char buffer[16 * 1024];
        // Consuming the result keeps the compiler from dropping it; the bytes themselves are not
        // looked at.
        benchmark::DoNotOptimize(::read(fd, buffer, sizeof buffer));
        ::close(fd);
      }
      // Reached only when the stat, and the open if asked for, succeeded, so a full count shows
      // that this work was done for every file.
      ++files;
    }
  }
  ::closedir(stream);
  return files;
}

void list(benchmark::State& state, AgentName agent, const AgentInstall& install) {
  for (auto _ : state) {
    auto listed = corvandel::adapters::inventory::workspace_session_inventory(agent, install, stores().workspace);
    // The workspace owns 100 sessions, but seen_paths must name all 5,000 files of the store. The
    // size checks run only if the listing succeeded.
    if (!listed || listed->sessions.size() != kSessions / kProjects || listed->seen_paths.size() != kSessions) {
      state.SkipWithError("unexpected listing");
      // SkipWithError does not leave a range-based loop by itself, so the break is required.
      break;
    }
    benchmark::DoNotOptimize(listed);
  }
}

void newest(benchmark::State& state, AgentName agent, const AgentInstall& install) {
  for (auto _ : state) {
    auto found = corvandel::adapters::latest_session(agent, install, stores().workspace);
    // Checks only that a session was found, not which one.
    if (!found) {
      state.SkipWithError("no newest session");
      break;
    }
    benchmark::DoNotOptimize(found);
  }
}

void walk(benchmark::State& state, const fs::path& root, unsigned depth, bool read_head) {
  for (auto _ : state) {
    size_t files = bare_walk(root, 1, depth, read_head);
    // A walk that missed files would be a falsely fast anchor, so anything but 5,000 ends the
    // benchmark with an error.
    if (files != kSessions) {
      state.SkipWithError("unexpected file count");
      break;
    }
    benchmark::DoNotOptimize(files);
  }
}

fs::path claude_root() { return stores().claude.config_dir / "projects"; }
fs::path codex_root() { return stores().codex.config_dir / "sessions"; }

// A depth of 3 covers the projects folder and the one level of project folders below it, where the
// session files lie.
void BM_ClaudeBareWalk(benchmark::State& state) { walk(state, claude_root(), 3, false); }
void BM_ClaudeBareWalkAndRead(benchmark::State& state) { walk(state, claude_root(), 3, true); }
void BM_ClaudeList(benchmark::State& state) { list(state, AgentName::Claude, stores().claude); }
void BM_ClaudeNewest(benchmark::State& state) { newest(state, AgentName::Claude, stores().claude); }
void BM_CodexBareWalk(benchmark::State& state) { walk(state, codex_root(), 5, false); }
void BM_CodexBareWalkAndRead(benchmark::State& state) { walk(state, codex_root(), 5, true); }
void BM_CodexList(benchmark::State& state) { list(state, AgentName::Codex, stores().codex); }
void BM_CodexNewest(benchmark::State& state) { newest(state, AgentName::Codex, stores().codex); }

// Wall time counts because much of the work may be waiting for the filesystem; the summary below
// compares real_seconds too.
BENCHMARK(BM_ClaudeBareWalk)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ClaudeBareWalkAndRead)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ClaudeList)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ClaudeNewest)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CodexBareWalk)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CodexBareWalkAndRead)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CodexList)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CodexNewest)->Unit(benchmark::kMillisecond)->UseRealTime();

// A listing within 1.3x of the bare walk that reads every file's head, as
// a listing must; the newest session within 1.3x of the bare walk alone.
const bool sessions_summary = corvandel::bench::at_end([] {
  using namespace corvandel::bench;
  // The first two fields are the endings of benchmark names: "Claude" with "List" gives
  // BM_ClaudeList, set against BM_ClaudeBareWalkAndRead. Renaming a benchmark without changing its
  // row here drops that comparison.
  struct Row {
    const char* ours;
    const char* bare;
    const char* what;
  };
  for (const std::string agent : {"Claude", "Codex"}) {
    for (const Row& row : {Row{"List", "BareWalkAndRead", "listing (anchor: bare walk and read)"},
                           Row{"Newest", "BareWalk", "newest (anchor: bare walk)"}}) {
      const MeasuredRun* timed = measured(fmt::format("BM_{}{}", agent, row.ours));
      const MeasuredRun* anchor = measured(fmt::format("BM_{}{}", agent, row.bare));
      // Skips just this row when either side has no measurement, so the other comparisons are
      // still reported.
      if (timed == nullptr || anchor == nullptr) continue;
      result_at_most(fmt::format("{} sessions of 5,000, {}", agent, row.what), timed->real_seconds * 1000,
                     anchor->real_seconds * 1000, "ms", 1.3);
    }
  }
});

}  // namespace
