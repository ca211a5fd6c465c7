// The usage import over Claude Code logs of about 200 MB (5,000 sessions in
// 100 projects): a full rescan into an empty store, a rescan of the same
// unchanged logs, and the daily report of the usage reporter `ccusage`
// reading the same logs, whose token totals are set beside ours.
//
// ccusage is not part of the project: scripts/bench.sh installs
// ccusage@20.0.24 (the newest release with a native build for linux-x64)
// into a cache folder outside the repository and points CCUSAGE_BIN at it;
// without it that benchmark is skipped. The benchmark runs the native
// build, node_modules/@ccusage/ccusage-linux-x64/bin/ccusage (npm leaves
// it without the execute bit: chmod +x), not the npm launcher, whose start
// alone costs about 160 ms.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_result.h"
#include "core/base/util/fd.h"
#include "core/base/util/process.h"
#include "core/spend/usage_analytics/import.h"
#include "core/spend/usage_analytics/usage_analytics.h"

namespace {

namespace fs = std::filesystem;
namespace analytics = corvandel::usage_analytics;
using Json = nlohmann::ordered_json;

// Each session draws a budget between 6,000 and 62,000 bytes, 34,000 on average, so 5,000 of them
// give about 170 MB, and the text that runs past the budgets and the copied turns come on top.
// BM_FullRescan expects exactly this many imported sessions.
constexpr int kSessions = 5000;
constexpr int kProjects = 100;
// Of the sessions, this share in a thousand is a resumed one: Claude Code
// starts its log with a copy of the earlier session's opening turns.
constexpr int kResumedPerMille = 30;

// The four counts are kept apart because equality compares each of them: two totals with the same
// sum but a different split between input and cache do not agree.
struct Tokens {
  std::uint64_t input = 0;
  std::uint64_t output = 0;
  std::uint64_t cache_read = 0;
  std::uint64_t cache_write = 0;

  Tokens& operator+=(const Tokens& other) {
    input += other.input;
    output += other.output;
    cache_read += other.cache_read;
    cache_write += other.cache_write;
    return *this;
  }
  bool operator==(const Tokens&) const = default;
};

std::string describe(const Tokens& t) {
  return fmt::format("input {} output {} cache read {} cache write {}", t.input, t.output, t.cache_read,
                     t.cache_write);
}

const char* const kWords[] = {"parser",  "token",   "buffer", "render", "index",   "cache",  "thread", "value",
                              "result",  "error",   "config", "module", "return",  "const",  "struct", "vector",
                              "string",  "handler", "socket", "folder", "session", "window", "event",  "stream",
                              "request", "update",  "check",  "build",  "test",    "merge",  "branch", "commit"};

class Generator {
 public:
  // The fixed seed makes runs of one build draw the same log contents. Every random choice comes
  // from this one generator, so a pick added or moved changes all the logs after it.
  explicit Generator(fs::path root) : root_(std::move(root)), rng_(20250701) {}

  // Writes every log; the totals when each request (message id and
  // request id) counts once across all logs, with its last counts.
  void run() {
    for (int p = 0; p < kProjects; ++p) fs::create_directories(project(p));
    for (int i = 0; i < kSessions; ++i) session(i);
  }

  // Sums the map that count() fills, where a request copied into a resumed session has one entry
  // only. Valid after run().
  Tokens request_totals() const {
    Tokens sum;
    for (const auto& [key, tokens] : unique_) sum += tokens;
    return sum;
  }
  std::uint64_t bytes() const { return bytes_; }
  int resumed() const { return resumed_; }

 private:
  // The lines are kept as finished JSON text, so that a resumed session repeats them byte for
  // byte, with the old session id, uuids and times. The counts are those of the message's final
  // line.
  struct Message {
    std::vector<std::string> lines;
    std::string id;
    std::string request;
    Tokens last;
  };

  fs::path project(int p) const { return root_ / "work" / fmt::format("project-{:03}", p); }

  // Both ends are included: pick(0, 9) == 0 holds one time in ten.
  std::uint64_t pick(std::uint64_t low, std::uint64_t high) {
    return std::uniform_int_distribution<std::uint64_t>(low, high)(rng_);
  }

  std::string uuid() {
    return fmt::format("{:08x}-{:04x}-4{:03x}-8{:03x}-{:012x}", pick(0, 0xffffffff), pick(0, 0xffff), pick(0, 0xfff),
                       pick(0, 0xfff), pick(0, 0xffffffffffff));
  }

  // Whole words are added until the size is reached, so the text may end up to 8 bytes past it.
  // Its line breaks are escaped when the JSON is dumped, which keeps a log entry on one line.
  std::string words(size_t bytes) {
    std::string text;
    while (text.size() < bytes) {
      text += kWords[pick(0, std::size(kWords) - 1)];
      text += pick(0, 9) == 0 ? ".\n" : " ";
    }
    return text;
  }

  std::string code(size_t bytes) {
    std::string text;
    int line = 1;
    while (text.size() < bytes) {
      // The bound 31 is the last index of kWords and has to follow a change of that list; words()
      // takes it from the list itself.
      text += fmt::format("{:6}\t  {}(\"{}\", {});\n", line++, kWords[pick(0, 31)], kWords[pick(0, 31)], pick(0, 999));
    }
    return text;
  }

  std::string timestamp() {
    // The clock moves at least one second for each line, so times rise strictly within a session
    // whatever milliseconds are drawn.
    clock_ += static_cast<std::int64_t>(pick(1, 40));
    const std::time_t secs = clock_;
    std::tm utc;
    ::gmtime_r(&secs, &utc);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
                       utc.tm_hour, utc.tm_min, utc.tm_sec, pick(0, 999));
  }

  Json envelope(const char* type, Json message) {
    Json line;
    // Each line names the one before it as its parent. The old uuid must be read here, before it
    // is replaced below; the first line a session generates after clearing it gets null.
    line["parentUuid"] = last_uuid_.empty() ? Json(nullptr) : Json(last_uuid_);
    line["isSidechain"] = false;
    line["userType"] = "external";
    line["cwd"] = cwd_;
    line["sessionId"] = session_id_;
    line["version"] = "1.0.51";
    line["gitBranch"] = "main";
    line["message"] = std::move(message);
    line["type"] = type;
    last_uuid_ = uuid();
    line["uuid"] = last_uuid_;
    line["timestamp"] = timestamp();
    return line;
  }

  std::string user_prompt() {
    Json message{{"role", "user"}, {"content", words(pick(40, 400))}};
    return envelope("user", std::move(message)).dump();
  }

  std::string tool_result(const std::string& tool_id) {
    // The same body goes into the line twice, as message content and under toolUseResult, so a
    // drawn size of 3,000 bytes makes a line of more than 6,000.
    const std::string body = code(pick(400, 6000));
    Json result{{"tool_use_id", tool_id}, {"type", "tool_result"}, {"content", body}};
    Json message{{"role", "user"}, {"content", Json::array({std::move(result)})}};
    Json line = envelope("user", std::move(message));
    line["toolUseResult"] = Json{{"type", "text"},
                                 {"file", Json{{"filePath", cwd_ + "/src/" + kWords[pick(0, 31)] + ".cpp"},
                                               {"content", body},
                                               {"numLines", 100},
                                               {"startLine", 1},
                                               {"totalLines", 100}}}};
    return line.dump();
  }

  // One assistant message in one to three lines (text, then a tool call)
  // whose output count grows as Claude Code streams it.
  Message assistant(std::string& tool_id) {
    Message message;
    message.id = "msg_01" + uuid().substr(0, 22);
    message.request = "req_011C" + uuid().substr(0, 20);
    const std::string model = pick(0, 3) == 0 ? "claude-opus-4-1-20250805" : "claude-sonnet-4-20250514";
    // Input and cache counts are drawn once and repeated on every line of the message; output
    // starts at zero and grows with each part.
    Tokens usage{pick(1, 12), 0, pick(5000, 60000), pick(0, 4000)};
    const int parts = static_cast<int>(pick(1, 3));
    for (int part = 0; part < parts; ++part) {
      // The count is cumulative: parts of 100, 50 and 200 tokens are written as 100, 150 and 350.
      // The message's true output is 350, while adding up its lines would give 600.
      usage.output += pick(20, 400);
      Json content;
      // Only the last part can be a tool call, two times in three. Otherwise tool_id stays as the
      // caller passed it, empty, and session() writes no tool result.
      if (part + 1 == parts && pick(0, 2) != 0) {
        tool_id = "toolu_01" + uuid().substr(0, 22);
        content = Json{{"type", "tool_use"}, {"id", tool_id}, {"name", "Read"},
                       {"input", Json{{"file_path", cwd_ + "/src/" + kWords[pick(0, 31)] + ".cpp"}}}};
      } else {
        content = Json{{"type", "text"}, {"text", words(pick(100, 1500))}};
      }
      Json body{{"id", message.id},
                {"type", "message"},
                {"role", "assistant"},
                {"model", model},
                {"content", Json::array({content})},
                {"stop_reason", nullptr},
                {"stop_sequence", nullptr},
                {"usage", Json{{"input_tokens", usage.input},
                               {"cache_creation_input_tokens", usage.cache_write},
                               {"cache_read_input_tokens", usage.cache_read},
                               {"output_tokens", usage.output},
                               {"service_tier", "standard"}}}};
      // Each part gets its own uuid and time, while message id and request id stay the same. That
      // pair is what marks the lines as one request.
      Json line = envelope("assistant", std::move(body));
      line["requestId"] = message.request;
      message.lines.push_back(line.dump());
    }
    message.last = usage;
    return message;
  }

  // The first entry for a key stays. A copy in a resumed session carries the same final counts, so
  // it changes nothing in the totals.
  void count(const Message& message) { unique_.try_emplace(message.id + "/" + message.request, message.last); }

  void session(int index) {
    const int p = static_cast<int>(pick(0, kProjects - 1));
    cwd_ = project(p).string();
    session_id_ = uuid();
    last_uuid_.clear();
    // Sessions start at random within 60 days of a fixed second, which spreads the logs over many
    // days for the daily report.
    clock_ = 1'751'328'000 + static_cast<std::int64_t>(pick(0, 60 * 86400));
    std::string folder;
    // Every character that is not a letter or digit becomes a dash: /tmp/x/work/project-007 gives
    // -tmp-x-work-project-007. The cast is needed because isalnum is undefined for negative char
    // values.
    for (char c : cwd_) folder += std::isalnum(static_cast<unsigned char>(c)) ? c : '-';
    const fs::path file = root_ / "claude" / "projects" / folder / (session_id_ + ".jsonl");
    fs::create_directories(file.parent_path());

    std::vector<std::string> lines;
    auto& earlier = opening_[p];
    // A project's first session has nothing to resume. After that, draws 0 to 29 of 1,000 resume,
    // which is 3 in 100.
    if (!earlier.empty() && pick(0, 999) < kResumedPerMille) {
      ++resumed_;
      // The copied lines are not added to size, so a resumed session still writes its full budget
      // of new turns.
      for (const Message& message : earlier) {
        lines.insert(lines.end(), message.lines.begin(), message.lines.end());
        count(message);
      }
    }
    std::vector<Message> opening;
    const std::uint64_t budget = pick(6'000, 62'000);
    size_t size = 0;
    if (pick(0, 1) == 0) {
      lines.push_back(Json{{"type", "summary"}, {"summary", words(40)}, {"leafUuid", uuid()}}.dump());
    }
    // The budget is checked between messages, never inside one, so the last message and its tool
    // result may run past it. Every session has at least one prompt and one answer.
    while (size < budget) {
      lines.push_back(user_prompt());
      size += lines.back().size();
      for (int step = static_cast<int>(pick(1, 4)); step > 0 && size < budget; --step) {
        std::string tool_id;
        Message message = assistant(tool_id);
        for (const auto& line : message.lines) size += line.size();
        lines.insert(lines.end(), message.lines.begin(), message.lines.end());
        count(message);
        // Only messages made in this session are kept, at most three, so copied turns are not
        // handed on from one resumed session to the next.
        if (opening.size() < 3) opening.push_back(message);
        if (!tool_id.empty()) {
          lines.push_back(tool_result(tool_id));
          size += lines.back().size();
        }
      }
    }
    // Replaces what the project's previous session left, so a resumed session always copies from
    // the latest one before it.
    earlier = std::move(opening);

    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    for (const auto& line : lines) {
      out << line << '\n';
      bytes_ += line.size() + 1;
    }
    (void)index;
  }

  fs::path root_;
  std::mt19937_64 rng_;
  std::string cwd_;
  std::string session_id_;
  std::string last_uuid_;
  std::int64_t clock_ = 0;
  std::map<int, std::vector<Message>> opening_;
  std::map<std::string, Tokens> unique_;
  std::uint64_t bytes_ = 0;
  int resumed_ = 0;
};

struct TempRoot {
  fs::path path;
  TempRoot() {
    std::string pattern = (fs::temp_directory_path() / "corvandel-usage-bench-XXXXXX").string();
    // mkdtemp writes the final name over the X's in place, so the path is taken from the pattern
    // only afterwards.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path = pattern;
  }
  ~TempRoot() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// The logs, a fake `claude` for agent detection, and this process's
// environment pointed at them (a home of its own, no Codex).
struct Logs {
  // Member order matters: the generator is built from root's path, and the folder is removed only
  // after the other members are gone.
  TempRoot root;
  // Saved before the constructor narrows PATH to the fake program's folder; ccusage is run with
  // this value.
  std::string outer_path = ::getenv("PATH") ? ::getenv("PATH") : "/usr/bin:/bin";
  Generator generator{root.path};

  Logs() {
    generator.run();
    const fs::path bin = root.path / "bin";
    fs::create_directories(bin);
    {
      // The inner block closes the script, so that it is completely written and no longer open for
      // writing when something runs it.
      std::ofstream script(bin / "claude");
      script << "#!/bin/sh\necho '1.0.51 (Claude Code)'\n";
    }
    fs::permissions(bin / "claude", fs::perms::owner_all);
    fs::create_directories(root.path / "home");
    ::setenv("HOME", (root.path / "home").c_str(), 1);
    ::setenv("PATH", bin.c_str(), 1);
    ::setenv("CLAUDE_CONFIG_DIR", (root.path / "claude").c_str(), 1);
    ::setenv("CORVANDEL_CLAUDE_BIN", (bin / "claude").c_str(), 1);
    for (const char* name : {"CODEX_HOME", "CORVANDEL_CODEX_BIN", "SHELL"}) ::unsetenv(name);
    std::fprintf(stderr, "generated %d logs, %.1f MB, %d resumed sessions\n", kSessions,
                 static_cast<double>(generator.bytes()) / 1e6, generator.resumed());
  }

  fs::path database() const { return root.path / "data" / "usage.db"; }

  void remove_database() const {
    // A write-ahead log left beside a new database could be taken for its own, so the side files
    // go too. Removing a file that does not exist is no error, which covers the first run.
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(database().string() + suffix);
  }
};

// Built once, on the first call, which also changes the environment of the whole process.
// Benchmarks call it before their timed loop so that generating the logs is not measured.
Logs& logs() {
  static Logs built;
  return built;
}

analytics::UsageStore open_store() {
  auto store = analytics::UsageStore::open(logs().database());
  if (!store) throw std::runtime_error(store.error().full_message());
  return std::move(*store);
}

// Imports nothing itself: it reads what the import benchmarks left in the database. A count an
// event lacks adds zero.
Tokens stored_totals() {
  analytics::UsageStore store = open_store();
  auto events = store.list(analytics::UsageFilter{});
  if (!events) throw std::runtime_error(events.error().full_message());
  Tokens sum;
  for (const auto& event : *events) {
    sum += Tokens{event.input_tokens.value_or(0), event.output_tokens.value_or(0), event.cache_read_tokens.value_or(0),
                  event.cache_write_tokens.value_or(0)};
  }
  return sum;
}

fs::path ccusage_program() {
  if (const char* set = ::getenv("CCUSAGE_BIN")) return set;
  return "/tmp/ccusage/node_modules/@ccusage/ccusage-linux-x64/bin/ccusage";
}

// The totals of `ccusage claude daily --json`, reading the same logs.
std::optional<Tokens> ccusage_totals(std::string& failure) {
  namespace util = corvandel::util;
  util::Command command(ccusage_program().string());
  command.args({"claude", "daily", "--json", "--offline", "--timezone", "UTC"})
      .env("PATH", logs().outer_path)
      .stdin_mode(util::Stdio::Null)
      .stdout_mode(util::Stdio::Piped)
      .stderr_mode(util::Stdio::Null);
  auto child = util::spawn(command);
  if (!child) {
    failure = child.error().full_message();
    return std::nullopt;
  }
  // The pipe is read to its end before the wait; the other way round, a report larger than the
  // pipe's buffer would block the child and the wait with it.
  auto out = util::read_all(child->stdout_pipe().get());
  auto status = child->wait();
  if (!out || !status || util::exit_code(*status) != 0) {
    failure = "ccusage failed";
    return std::nullopt;
  }
  try {
    // A missing or mistyped field throws and becomes a failure text below. The values are listed
    // in the field order of Tokens, cache creation last as cache write.
    const auto totals = nlohmann::json::parse(*out).at("totals");
    return Tokens{totals.at("inputTokens").get<std::uint64_t>(), totals.at("outputTokens").get<std::uint64_t>(),
                  totals.at("cacheReadTokens").get<std::uint64_t>(),
                  totals.at("cacheCreationTokens").get<std::uint64_t>()};
  } catch (const std::exception& error) {
    failure = std::string("unexpected ccusage output: ") + error.what();
    return std::nullopt;
  }
}

void BM_FullRescan(benchmark::State& state) {
  logs();
  for (auto _ : state) {
    // Only deleting the old database is left out of the time; creating and opening the new one
    // counts as part of the import.
    state.PauseTiming();
    logs().remove_database();
    state.ResumeTiming();
    analytics::UsageStore store = open_store();
    const std::uint64_t imported = analytics::import::rescan(store, {});
    if (imported != kSessions) state.SkipWithError(fmt::format("imported {} sessions", imported).c_str());
  }
}

void BM_NoChangeRescan(benchmark::State& state) {
  logs().remove_database();
  analytics::UsageStore store = open_store();
  analytics::import::LogCache cache;
  // The first import fills both store and cache before timing starts. The timed rescans need that
  // same cache and must then import nothing.
  analytics::import::rescan(store, {}, cache);
  for (auto _ : state) {
    const std::uint64_t imported = analytics::import::rescan(store, {}, cache);
    if (imported != 0) state.SkipWithError(fmt::format("imported {} sessions again", imported).c_str());
  }
}

void BM_CcusageDailyReport(benchmark::State& state) {
  logs();
  if (!fs::exists(ccusage_program())) {
    state.SkipWithError("ccusage not installed (scripts/bench.sh installs it; or set CCUSAGE_BIN)");
    return;
  }
  for (auto _ : state) {
    std::string failure;
    if (!ccusage_totals(failure)) state.SkipWithError(failure.c_str());
  }
}

// A full import no slower than ccusage's report over the same logs; a
// rescan of unchanged logs a tenth of it; the totals equal to ccusage's
// and to each request counted once.
void print_results(const Tokens& ours, const Tokens& predicted, const std::optional<Tokens>& theirs,
                   const std::string& failure) {
  using namespace corvandel::bench;
  const MeasuredRun* report = measured("BM_CcusageDailyReport");
  std::string why = skipped_because("BM_CcusageDailyReport");
  // The benchmark's own skip message comes first, then the failure of the totals run; the general
  // text is left for when neither gives a reason.
  if (why.empty()) why = failure.empty() ? "ccusage's report was not run" : failure;
  // The second value is the allowed share of the report's time: with a report of 2,000 ms, the
  // full rescan may take 2,000 ms and the unchanged one 200 ms.
  const std::pair<const char*, double> timed[] = {{"BM_FullRescan", 1.0}, {"BM_NoChangeRescan", 0.1}};
  for (const auto& [name, goal] : timed) {
    const MeasuredRun* run = measured(name);
    if (run == nullptr) continue;
    const std::string figure = fmt::format("usage import, 200 MB of Claude logs, {} (anchor: ccusage daily report)",
                                           std::string_view(name) == "BM_FullRescan" ? "full rescan" : "unchanged rescan");
    if (report != nullptr) result_at_most(figure, run->real_seconds * 1000, report->real_seconds * 1000, "ms", goal);
    else result_skipped(figure, fmt::format("<= {}x", goal), why);
  }
  // The printed figure adds all four kinds together, but the verdict below compares them kind by
  // kind, and with the prediction as well.
  const auto totals = [](const Tokens& t) { return fmt::format("{} tokens", t.input + t.output + t.cache_read + t.cache_write); };
  if (theirs) {
    print_result("usage token totals (anchor: ccusage)", totals(ours), totals(*theirs), "-", "equal, each request once",
                 verdict(ours == *theirs && ours == predicted));
  } else {
    result_skipped("usage token totals (anchor: ccusage)", "equal, each request once", why);
  }
}

// Not a timing: sets the totals side by side, with what counting each
// request once predicts.
void BM_TokenTotals(benchmark::State& state) {
  // The library expects the loop to be run even though nothing is timed; the comparison follows
  // it.
  for (auto _ : state) {
  }
  const Tokens ours = stored_totals();
  const Tokens predicted = logs().generator.request_totals();
  std::fprintf(stderr, "\nours:      %s\n", describe(ours).c_str());
  std::fprintf(stderr, "predicted: %s\n", describe(predicted).c_str());
  std::string failure;
  std::optional<Tokens> theirs = ccusage_totals(failure);
  if (theirs) {
    std::fprintf(stderr, "ccusage:   %s\n", describe(*theirs).c_str());
    std::fprintf(stderr, "totals %s\n\n", ours == *theirs ? "agree" : "differ");
    // Set only when ccusage gave totals, so a missing counter means not compared, and 0 means
    // different.
    state.counters["agree"] = ours == *theirs ? 1 : 0;
  } else {
    std::fprintf(stderr, "ccusage: %s\n\n", failure.c_str());
  }
  state.counters["counted_once"] = ours == predicted ? 1 : 0;
  print_results(ours, predicted, theirs, failure);
}


// Benchmarks run in the order registered, and BM_TokenTotals has to stay last: it reads the filled
// store and prints the others' times. Real time is used because ccusage works in a child process,
// whose processor time is not this one's.
BENCHMARK(BM_FullRescan)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_NoChangeRescan)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);
BENCHMARK(BM_CcusageDailyReport)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_TokenTotals)->Iterations(1);

}  // namespace
