/*
 * Tests the import of the logs that Claude and Codex keep themselves into the usage store. The
 * fixture fakes a machine with both programs and their data folders; a test writes logs there,
 * calls rescan and reads the rows back. A rescan finds the logs that name a working folder, writes
 * one row per log and returns how many rows are new, so a changed row does not count. Requests
 * copied between logs are counted in one of them, which makes a row depend on other logs too. A
 * cache may be handed from one rescan to the next, and the rows must come out as they would
 * without it.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/base/util/sqlite.h"
#include "core/spend/usage_analytics/digest.h"
#include "core/spend/usage_analytics/import.h"
#include "core/spend/usage_analytics/usage_analytics.h"
#include "core/spend/usage_analytics/usage_analytics_internal.h"
#include "tests/support/test_support.h"

namespace corvandel::usage_analytics::import {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using corvandel::testing::ScopedEnv;
using corvandel::testing::TempDir;
using corvandel::testing::write_file;
using corvandel::testing::write_script;

// The defaults serve tests that care about neither time nor model. The usage is passed as JSON, so
// that counts can be left out.
std::string claude_line(const std::string& cwd, const std::string& id, Json usage,
                        const std::string& timestamp = "2025-07-01T10:00:00.000Z",
                        const std::string& model = "claude-sonnet-4") {
  Json line{{"cwd", cwd},
            {"type", "assistant"},
            {"message", {{"id", id}, {"model", model}, {"content", Json::array()}, {"usage", std::move(usage)}}},
            {"timestamp", timestamp}};
  return line.dump();
}

// An assistant line as Claude Code writes it, with the request it answers.
std::string claude_request(const std::string& cwd, const std::string& id, const std::string& request, Json usage) {
  // Built on the plain line, so that both kinds differ in nothing but the request id.
  Json line = Json::parse(claude_line(cwd, id, std::move(usage)));
  line["requestId"] = request;
  return line.dump();
}

Json usage(std::uint64_t input, std::uint64_t output, std::uint64_t read, std::uint64_t write) {
  return Json{{"input_tokens", input},
              {"output_tokens", output},
              {"cache_read_input_tokens", read},
              {"cache_creation_input_tokens", write}};
}

// A null info is kept in the line as a JSON null, the form of a token count that reports nothing.
std::string token_count(const std::string& timestamp, Json info) {
  return Json{{"timestamp", timestamp}, {"type", "event_msg"}, {"payload", {{"type", "token_count"}, {"info", info}}}}
      .dump();
}

std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) text += line + "\n";
  return text;
}

std::int64_t unix_of(const char* rfc3339) {
  // Starts zeroed because strptime sets just the fields it parses. timegm then reads them as UTC,
  // so the strings given here carry no zone.
  std::tm tm{};
  ::strptime(rfc3339, "%Y-%m-%dT%H:%M:%S", &tm);
  return ::timegm(&tm);
}

// A machine with fake `claude` and `codex` on an otherwise empty PATH, their
// data folders in a temporary folder, and a store beside them.
class Agents : public ::testing::Test {
 protected:
  Agents() {
    // Left without a value, so that settings of the machine running the tests cannot lead to its
    // real programs.
    for (const char* name : {"CORVANDEL_CLAUDE_BIN", "CORVANDEL_CODEX_BIN", "SHELL"}) set(name, std::nullopt);
    set("HOME", (dir_ / "home").string());
    set("PATH", (dir_ / "bin").string());
    set("CLAUDE_CONFIG_DIR", claude_dir().string());
    set("CODEX_HOME", codex_dir().string());
    fs::create_directories(dir_ / "home");
    // The fake programs answer any call with a version line.
    write_script(dir_ / "bin" / "claude", "echo '2.0.14 (Claude Code)'\n");
    write_script(dir_ / "bin" / "codex", "echo 'codex-cli 0.46.0'\n");
    store_.emplace(open_store(dir_ / "db" / "usage.db"));
  }

  // Throws because gtest's ASSERT macros cannot be used in a function that returns a value, and
  // the constructor has no use for a store that failed to open.
  static UsageStore open_store(const fs::path& path) {
    auto opened = UsageStore::open(path);
    if (!opened) throw std::runtime_error(opened.error().full_message());
    return std::move(*opened);
  }

  // The override is held by the fixture, as a local one would end with this call.
  void set(const std::string& name, std::optional<std::string> value) {
    env_.push_back(std::make_unique<ScopedEnv>(name, std::move(value)));
  }

  fs::path claude_dir() const { return dir_ / "claude"; }
  fs::path codex_dir() const { return dir_ / "codex"; }
  fs::path projects() const { return claude_dir() / "projects"; }

  // Creates the folder as well as naming it, because a log whose working folder does not exist is
  // not imported.
  std::string project(const std::string& name) const {
    fs::create_directories(dir_ / "work" / name);
    return (dir_ / "work" / name).string();
  }

  // Asks for excluded rows too, so that none is hidden from a count. A failed listing marks the
  // test as failed and yields no rows.
  std::vector<UsageEvent> rows() {
    UsageFilter all;
    all.include_excluded = true;
    auto listed = store_->list(all);
    EXPECT_TRUE(listed) << listed.error().full_message();
    return listed ? *listed : std::vector<UsageEvent>{};
  }

  // Finds a row by rebuilding its source: for a Claude log s.jsonl that is "native:claude", the
  // first 16 hex digits of the hash of its full path, then ":s". The hash keeps logs of the same
  // name in different folders apart.
  std::optional<UsageEvent> row_of(const fs::path& log) {
    for (const UsageEvent& row : rows()) {
      if (row.source == "native:" + row.provider + sha256_hex({log.string()}).substr(0, 16) + ":" + log.stem().string()) {
        return row;
      }
    }
    return std::nullopt;
  }

  // Input, output, cache read and cache write of the log's row; all zero
  // when the row has no counts.
  std::vector<std::uint64_t> counts_of(const fs::path& log) {
    auto row = row_of(log);
    EXPECT_TRUE(row) << log;
    // The empty result makes a comparison with expected counts fail, and an at(0) on it throw,
    // instead of reading past the end.
    if (!row) return {};
    return {row->input_tokens.value_or(0), row->output_tokens.value_or(0), row->cache_read_tokens.value_or(0),
            row->cache_write_tokens.value_or(0)};
  }

  // Declared first and therefore destroyed last, after the store inside it has been closed.
  TempDir dir_;
  std::vector<std::unique_ptr<ScopedEnv>> env_;
  std::optional<UsageStore> store_;
};

TEST_F(Agents, AClaudeLogBecomesOneRowWithTheLastCountsOfEachMessageSummed) {
  const std::string cwd = project("app");
  // Three MiB of padding. It goes into the last line in place of the opening brace, as a "pad" key
  // before the others, so the line stays valid JSON and its 1000 input tokens show that a very
  // long line is read whole.
  const std::string huge_text(3 << 20, 'h');
  const fs::path log = projects() / "-work-app" / "0b9a6f7e-session.jsonl";
  // m1 appears three times and its last counts replace the others. m5 is a valid message whose
  // counts are text, negative and fractional, so three of them read as zero and just its single
  // cache write token is added.
  write_file(log,
             joined({
                 Json{{"type", "summary"}, {"summary", "Fix the build"}}.dump(),
                 Json{{"cwd", cwd}, {"type", "user"}, {"message", {{"role", "user"}, {"content", "go"}}}}.dump(),
                 claude_line(cwd, "m1", usage(1, 2, 3, 4), "2025-07-01T10:00:01Z", "first-model"),
                 claude_line(cwd, "m1", usage(10, 20, 30, 40), "2025-07-01T10:00:02Z"),
                 claude_line(cwd, "m2", usage(1, 1, 1, 1), "2025-07-01T09:00:00Z", "last-model"),
                 claude_line(cwd, "m1", usage(100, 200, 300, 400), "2025-07-01T10:00:03+02:00", "last-model"),
                 "   ",
                 R"({"type":"assistant","message":{"id":"m3","usage":{"input_tokens":5)",  // cut short
                 R"({"type":"assistant","message":{"id":7,"usage":{"input_tokens":5}}})",  // id not a string
                 R"({"type":"user","message":{"id":"m4","usage":{"input_tokens":5}}})",    // not assistant
                 R"({"type":"assistant","message":{"id":"m5","model":5,"usage":{"input_tokens":"5","output_tokens":-1,"cache_read_input_tokens":2.5,"cache_creation_input_tokens":1}},"timestamp":"yesterday"})",
                 claude_line(cwd, "m6", Json{{"input_tokens", 1000}}, "2025-07-01T10:00:00Z", "last-model")
                         .replace(0, 1, "{\"pad\":\"" + huge_text + "\","),
             }));

  EXPECT_EQ(rescan(*store_, {}), 1u);
  auto row = row_of(log);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->provider, "claude");
  EXPECT_EQ(row->session_id, "0b9a6f7e-session");
  // The id is derived from source and session, so a later rescan arrives at the same row instead
  // of adding another.
  EXPECT_EQ(row->id, stable_event_id(row->source, row->session_id));
  EXPECT_EQ(row->project_path, fs::canonical(cwd).string());
  // The model of m5 is a number and is passed over.
  EXPECT_EQ(row->model, "last-model");
  // The time is the latest one in the log, not that of its last line. 10:00:03+02:00 is 08:00:03
  // in UTC, and "yesterday" is no time at all.
  EXPECT_EQ(row->occurred_at_unix, unix_of("2025-07-01T10:00:02"));  // 10:00:03+02:00 is earlier
  EXPECT_EQ(row->parser_version, "1");
  EXPECT_EQ(row->cost_kind, ClassifiedCost::Unknown);
  EXPECT_EQ(row->input_tokens, 100u + 1 + 0 + 1000);
  EXPECT_EQ(row->output_tokens, 200u + 1);
  EXPECT_EQ(row->cache_read_tokens, 300u + 1);
  EXPECT_EQ(row->cache_write_tokens, 400u + 1 + 1);
}

TEST_F(Agents, ALogWithoutUsageOrTimesIsWrittenWithoutCountsAtItsModificationTime) {
  const std::string cwd = project("quiet");
  const fs::path log = projects() / "quiet" / "s.jsonl";
  write_file(log, joined({Json{{"cwd", cwd}, {"type", "user"}}.dump(),
                          R"({"type":"assistant","message":{"id":"m1","usage":{"input_tokens":0}}})",
                          R"({"type":"assistant","message":{"id":"m2"}})"}));
  // The first entry is the access time, the second the modification time. Its fraction lies just
  // below the next second, so the expected value shows that it is dropped and not rounded.
  const struct timespec times[2] = {{1'700'000'000, 0}, {1'700'000'000, 999'999'999}};
  ASSERT_EQ(::utimensat(AT_FDCWD, log.c_str(), times, 0), 0);
  EXPECT_EQ(rescan(*store_, {}), 1u);
  auto row = row_of(log);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->occurred_at_unix, 1'700'000'000);
  EXPECT_EQ(row->model, std::nullopt);
  // A usage of zero tokens counts as no usage: the row's counts are absent, not 0.
  EXPECT_EQ(row->input_tokens, std::nullopt);
  EXPECT_EQ(row->output_tokens, std::nullopt);
  EXPECT_EQ(row->cache_read_tokens, std::nullopt);
  EXPECT_EQ(row->cache_write_tokens, std::nullopt);
}

TEST_F(Agents, ACodexLogTakesTheTotalsOfItsLastTokenCount) {
  const std::string cwd = project("codex-app");
  const fs::path log = codex_dir() / "sessions" / "2025" / "07" / "01" / "rollout-1.jsonl";
  const Json totals{{"total_token_usage", {{"input_tokens", 5}, {"output_tokens", 6}, {"cached_input_tokens", 7}}}};
  // The totals come from the last token count in file order, 500, 600 and 700 at 10:00:07, while
  // the time is the latest one, 10:00:09, from the line before it. The line at 11:00:00 has no
  // info and moves neither. The second count leaves out its cached tokens, but it is not the last.
  write_file(log, joined({
                      Json{{"type", "session_meta"}, {"payload", {{"id", "x"}, {"cwd", cwd}}}}.dump(),
                      Json{{"type", "turn_context"}, {"payload", {{"model", "gpt-5"}}}}.dump(),
                      token_count("2025-07-01T10:00:05Z", totals),
                      Json{{"type", "turn_context"}, {"payload", {{"model", "gpt-5-codex"}}}}.dump(),
                      token_count("2025-07-01T10:00:09Z", Json{{"total_token_usage", {{"input_tokens", 50}, {"output_tokens", 60}}}}),
                      token_count("2025-07-01T10:00:07Z", Json{{"total_token_usage", {{"input_tokens", 500}, {"output_tokens", 600}, {"cached_input_tokens", 700}}}}),
                      token_count("2025-07-01T11:00:00Z", nullptr),  // no info: ignored
                  }));
  const fs::path idle = codex_dir() / "sessions" / "2025" / "07" / "02" / "rollout-2.jsonl";
  // Without any totals the log still gets a row, since it names a working folder.
  write_file(idle, joined({Json{{"type", "session_meta"}, {"payload", {{"cwd", cwd}}}}.dump(),
                           token_count("2025-07-02T10:00:00Z", nullptr)}));

  EXPECT_EQ(rescan(*store_, {}), 2u);
  auto row = row_of(log);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->provider, "codex");
  EXPECT_EQ(row->model, "gpt-5-codex");
  EXPECT_EQ(row->occurred_at_unix, unix_of("2025-07-01T10:00:09"));
  EXPECT_EQ(row->input_tokens, 500u);
  EXPECT_EQ(row->output_tokens, 600u);
  EXPECT_EQ(row->cache_read_tokens, 700u);
  // Codex logs hold no count of cache writes, so it is zero beside real totals and absent when
  // there are none.
  EXPECT_EQ(row->cache_write_tokens, 0u);
  auto idle_row = row_of(idle);
  ASSERT_TRUE(idle_row);
  EXPECT_EQ(idle_row->input_tokens, std::nullopt);
  EXPECT_EQ(idle_row->cache_write_tokens, std::nullopt);
}

// Lines of other types are passed over without being parsed; a type
// spelled with escapes must still be seen.
TEST_F(Agents, ALineCountsHoweverItsTypeIsSpelled) {
  const std::string cwd = project("p");
  // Replaces the first quoted occurrence of the type with a spelling in JSON escapes. Once parsed
  // the line means the same, but a plain text search for the type would miss it.
  auto spelled = [](std::string line, const std::string& type, const std::string& escaped) {
    const std::string quoted = "\"" + type + "\"";
    line.replace(line.find(quoted), quoted.size(), "\"" + escaped + "\"");
    return line;
  };
  const fs::path claude_log = projects() / "p" / "s.jsonl";
  // The counts 1, 10 and 100 show in the sum which line was missed: without the second it would be
  // 101.
  write_file(claude_log,
             joined({claude_request(cwd, "m1", "r1", usage(1, 0, 0, 0)),
                     spelled(claude_request(cwd, "m2", "r2", usage(10, 0, 0, 0)), "assistant", "\\u0061ssistant"),
                     spelled(claude_request(cwd, "m3", "r3", usage(100, 0, 0, 0)), "assistant", "assistan\\u0074")}));
  const fs::path codex_log = codex_dir() / "sessions" / "rollout-1.jsonl";
  const Json totals{{"total_token_usage", {{"input_tokens", 7}, {"output_tokens", 0}, {"cached_input_tokens", 0}}}};
  write_file(codex_log, joined({Json{{"type", "session_meta"}, {"payload", {{"cwd", cwd}}}}.dump(),
                                spelled(token_count("2025-07-01T10:00:05Z", totals), "token_count", "\\u0074oken_count")}));

  EXPECT_EQ(rescan(*store_, {}), 2u);
  EXPECT_EQ(row_of(claude_log)->input_tokens, 111u);
  EXPECT_EQ(row_of(codex_log)->input_tokens, 7u);
}

TEST_F(Agents, DiscoveryFollowsTheDepthNameLinkAndWorkingFolderRules) {
  const std::string cwd = project("d");
  const std::string named = Json{{"cwd", cwd}}.dump() + "\n";
  const fs::path root = dir_ / "root";
  std::string filler;
  for (int i = 0; i < 63; ++i) filler += (i % 2 == 0 ? "{}\n" : "\n");
  // The file is the fifth level below the root, the deepest that is searched; the one below it is
  // left out.
  write_file(root / "a/b/c/d/depth5.jsonl", named);
  write_file(root / "a/b/c/d/e/depth6.jsonl", named);
  // The ending must be in lower case, and a file called just ".jsonl" has no name before it.
  write_file(root / "upper.JSONL", named);
  write_file(root / ".jsonl", named);
  write_file(root / "line64.jsonl", filler + named);
  write_file(root / "line65.jsonl", "{}\n" + filler + named);
  // A blank cwd is passed over together with the payload of its line, so "/elsewhere" is not
  // taken. The next line's payload is, with its leading space kept, which explains the two spaces
  // in the expected text.
  write_file(root / "blank-then-payload.jsonl",
             Json{{"cwd", "  "}, {"payload", {{"cwd", "/elsewhere"}}}}.dump() + "\n" +
                 Json{{"payload", {{"cwd", " " + cwd}}}}.dump() + "\n");
  // Reading ends at the bad byte, so the working folder on the second line goes unseen and the log
  // is not found.
  write_file(root / "bad-utf8-first.jsonl", "{\"x\":\"\xC3\x28\"}\n" + named);
  write_file(root / "x-y.jsonl", named);
  write_file(root / "x" / "y.jsonl", named);
  // A link is not followed, even to a log that is found under its own name.
  fs::create_symlink(root / "x-y.jsonl", root / "link.jsonl");

  std::vector<std::string> found;
  for (const Discovered& log : discover("claude", root)) {
    EXPECT_EQ(log.provider, "claude");
    found.push_back(fs::relative(log.path, root).string() + " " + log.cwd);
  }
  // Paths are ordered part by part, which puts "x" before "x-y.jsonl"; as plain text "x-y.jsonl"
  // would come before "x/y.jsonl". This order also decides which log counts a copied request.
  EXPECT_EQ(found, (std::vector<std::string>{"a/b/c/d/depth5.jsonl " + cwd, "blank-then-payload.jsonl  " + cwd,
                                             "line64.jsonl " + cwd, "x/y.jsonl " + cwd, "x-y.jsonl " + cwd}));
  EXPECT_TRUE(discover("claude", dir_ / "missing").empty());
}

TEST_F(Agents, ReadingStopsAtTheFirstLineThatIsNotText) {
  const std::string cwd = project("p");
  const fs::path log = projects() / "p" / "s.jsonl";
  // The second message lies beyond the bad line and is lost, but the log still gets its row from
  // the first.
  write_file(log, joined({claude_line(cwd, "m1", usage(1, 1, 1, 1)), "\xFF\xFE not text",
                          claude_line(cwd, "m2", usage(5, 5, 5, 5))}));
  EXPECT_EQ(rescan(*store_, {}), 1u);
  EXPECT_EQ(row_of(log)->input_tokens, 1u);
}

TEST_F(Agents, RescansAreIdempotentAndSkipWhatTheyMust) {
  const std::string a = project("a");
  const std::string b = project("b");
  const std::string sub = project("a/sub");
  write_file(projects() / "a" / "1.jsonl", claude_line(a, "m", usage(1, 0, 0, 0)) + "\n");
  write_file(projects() / "b" / "2.jsonl", claude_line(b, "m", usage(2, 0, 0, 0)) + "\n");
  write_file(projects() / "a-sub" / "3.jsonl", claude_line(sub, "m", usage(3, 0, 0, 0)) + "\n");
  // One second before the Unix epoch, a time of -1. This log is not imported by any rescan below.
  write_file(projects() / "old" / "4.jsonl", claude_line(a, "m", usage(4, 0, 0, 0), "1969-12-31T23:59:59Z") + "\n");

  // Excluded by its canonical path: the project itself, not its subfolder.
  fs::create_symlink(a, dir_ / "a-link");
  EXPECT_EQ(rescan(*store_, {(dir_ / "a-link").string(), (dir_ / "nowhere").string()}), 2u);
  // Nothing is excluded now, so the log of project a is added. The other two rows are there
  // already.
  EXPECT_EQ(rescan(*store_, {}), 1u);
  EXPECT_EQ(rescan(*store_, {}), 0u);
  EXPECT_EQ(rows().size(), 3u);

  // A log whose working folder is gone is skipped until the folder is back.
  fs::remove_all(b);
  UsageStore fresh = open_store(dir_ / "db2" / "usage.db");
  EXPECT_EQ(rescan(fresh, {}), 2u);
  // Called for its side effect of creating the folder again.
  project("b");
  EXPECT_EQ(rescan(fresh, {}), 1u);

  // Only the import's own rows go.
  UsageEvent other;
  other.project_path = a;
  other.session_id = "chat";
  other.provider = "claude";
  // The provider is the same as that of the imported rows, so the deletion has to go by source.
  other.source = "desktop:chat";
  other.parser_version = "1";
  ASSERT_TRUE(store_->upsert_event(other));
  auto deleted = delete_imported(*store_);
  ASSERT_TRUE(deleted);
  EXPECT_EQ(*deleted, 3u);
  ASSERT_EQ(rows().size(), 1u);
  EXPECT_EQ(rows()[0].source, "desktop:chat");
}

TEST_F(Agents, AnAgentThatIsNotFoundContributesNothing) {
  const std::string cwd = project("p");
  write_file(projects() / "p" / "s.jsonl", claude_line(cwd, "m", usage(1, 0, 0, 0)) + "\n");
  write_file(codex_dir() / "sessions" / "r.jsonl", Json{{"payload", {{"cwd", cwd}}}}.dump() + "\n");
  // The Claude logs stay where they are; without the program on the PATH they are left alone.
  fs::remove(dir_ / "bin" / "claude");
  EXPECT_EQ(rescan(*store_, {}), 1u);
  ASSERT_EQ(rows().size(), 1u);
  EXPECT_EQ(rows()[0].provider, "codex");
}

// The cache lets a rescan pass over unchanged logs, but what it answers and
// writes must be what a rescan without it would.
TEST_F(Agents, ARescanWithTheCacheSeesEveryChangeOfLogsAndStore) {
  const std::string cwd = project("p");
  const fs::path first = projects() / "p" / "1.jsonl";
  write_file(first, claude_line(cwd, "m1", usage(1, 0, 0, 0)) + "\n");
  write_file(projects() / "p" / "2.jsonl", claude_line(cwd, "m1", usage(2, 0, 0, 0)) + "\n");
  LogCache cache;
  EXPECT_EQ(rescan(*store_, {}, cache), 2u);
  EXPECT_EQ(rescan(*store_, {}, cache), 0u);

  // A log that grew.
  write_file(first, joined({claude_line(cwd, "m1", usage(1, 0, 0, 0)), claude_line(cwd, "m2", usage(10, 0, 0, 0))}));
  // The row already existed, so the answer is 0 although its counts change from 1 to 11.
  EXPECT_EQ(rescan(*store_, {}, cache), 0u);
  EXPECT_EQ(row_of(first)->input_tokens, 11u);

  // Rows changed or removed behind the cache's back come back.
  {
    // A second connection to the same file, closed again before the rescan. The log itself is
    // unchanged, so recalling it is not enough: the row in the store has to be compared as well.
    auto other = util::Database::open(dir_ / "db" / "usage.db");
    ASSERT_TRUE(other);
    ASSERT_TRUE(other->exec("UPDATE usage_events SET input_tokens = 999"));
  }
  EXPECT_EQ(rescan(*store_, {}, cache), 0u);
  EXPECT_EQ(row_of(first)->input_tokens, 11u);
  ASSERT_TRUE(delete_imported(*store_));
  EXPECT_EQ(rescan(*store_, {}, cache), 2u);

  // A log that went away keeps its row; one that came back is imported.
  fs::rename(first, dir_ / "moved.jsonl");
  EXPECT_EQ(rescan(*store_, {}, cache), 0u);
  EXPECT_EQ(rows().size(), 2u);
  ASSERT_TRUE(delete_imported(*store_));
  fs::rename(dir_ / "moved.jsonl", first);
  EXPECT_EQ(rescan(*store_, {}, cache), 2u);

  // The same cache over another store.
  UsageStore other = open_store(dir_ / "db2" / "usage.db");
  // The new store has no rows, so both must be written although the cache knows both logs.
  EXPECT_EQ(rescan(other, {}, cache), 2u);
}

// Claude Code starts a resumed session's log with a copy of the earlier
// session's messages: each request (message id and request id) counts
// once, in the first log by path that holds it, whichever log is older.
TEST_F(Agents, AResumedSessionCountsEachCopiedRequestOnlyInTheFirstLogByPath) {
  const std::string cwd = project("p");
  const std::vector<std::string> opening{
      claude_request(cwd, "m1", "r1", usage(1, 1, 1, 1)),  // streamed: the later line counts
      claude_request(cwd, "m1", "r1", usage(1, 2, 3, 4)),
      claude_request(cwd, "m2", "r2", usage(10, 20, 30, 40)),
      claude_line(cwd, "m3", usage(1000, 0, 0, 0)),  // no request id: counted wherever it is
  };
  std::vector<std::string> resumed = opening;
  resumed.push_back(claude_request(cwd, "m4", "r4", usage(100, 200, 300, 400)));
  // The message and request ids count as a pair, so sharing r1 with m1 does not make this a copy.
  resumed.push_back(claude_request(cwd, "m5", "r1", usage(0, 0, 0, 9)));  // another message, same request
  // Summed by hand: the opening is m1 (1, 2, 3, 4), m2 and the 1000 of m3. Without its requests
  // just m3 is left. The resumed log has m3, m4 and m5 to itself, 1000 + 100 + 0 input tokens, and
  // with m1 and m2 added it reaches 1111.
  const std::vector<std::uint64_t> opening_counts{1011, 22, 33, 44};
  const std::vector<std::uint64_t> opening_without_requests{1000, 0, 0, 0};
  const std::vector<std::uint64_t> resumed_own{1100, 200, 300, 409};
  const std::vector<std::uint64_t> resumed_all{1111, 222, 333, 453};

  struct Case {
    const char* earlier;  // the session that was resumed
    const char* later;
    bool earlier_first;   // by path
  };
  // In the second case the resumed log sorts first, so it takes the shared requests although its
  // session is the later one.
  for (const Case& c : {Case{"a", "b", true}, Case{"b", "a", false}}) {
    SCOPED_TRACE(c.earlier);
    fs::remove_all(projects());
    // Removing the logs does not remove their rows, so the second case would otherwise find rows
    // of the first and add none.
    ASSERT_TRUE(delete_imported(*store_));
    const fs::path earlier = projects() / "p" / (std::string(c.earlier) + ".jsonl");
    const fs::path later = projects() / "p" / (std::string(c.later) + ".jsonl");
    write_file(earlier, joined(opening));
    write_file(later, joined(resumed));
    EXPECT_EQ(rescan(*store_, {}), 2u);
    EXPECT_EQ(counts_of(earlier), c.earlier_first ? opening_counts : opening_without_requests);
    EXPECT_EQ(counts_of(later), c.earlier_first ? resumed_own : resumed_all);
  }
}

// The cache recalls unchanged logs, yet a log that comes, changes or goes
// moves the copied requests to whichever log is now the first to hold them,
// and every row is what a rescan without the cache writes.
TEST_F(Agents, CountingOnceAcrossLogsHoldsOnEveryRescanWithTheCache) {
  const std::string cwd = project("p");
  const std::string m1 = claude_request(cwd, "m1", "r1", usage(1, 0, 0, 0));
  const std::string m2 = claude_request(cwd, "m2", "r2", usage(10, 0, 0, 0));
  const std::string m3 = claude_request(cwd, "m3", "r3", usage(100, 0, 0, 0));
  const fs::path early = projects() / "p" / "0.jsonl";
  const fs::path original = projects() / "p" / "a.jsonl";
  const fs::path resumed = projects() / "p" / "b.jsonl";
  LogCache cache;
  auto input_of = [&](const fs::path& log) { return counts_of(log).at(0); };
  // Runs the same logs through a rescan without a cache and compares whole rows. It goes by the
  // rows of the fresh store, because the main one keeps rows of logs that are gone. The fresh
  // store is emptied at the end, so that the next call starts without leftovers. A failed ASSERT
  // in here leaves just the lambda.
  auto expect_same_as_without_cache = [&] {
    UsageStore fresh = open_store(dir_ / "fresh" / "usage.db");
    (void)rescan(fresh, {});
    auto listed = fresh.list(UsageFilter{});
    ASSERT_TRUE(listed);
    for (const UsageEvent& row : *listed) {
      const fs::path log = projects() / "p" / (row.session_id + ".jsonl");
      EXPECT_EQ(row_of(log), row) << log;
    }
    ASSERT_TRUE(delete_imported(fresh));
  };

  write_file(original, joined({m1, m2}));
  EXPECT_EQ(rescan(*store_, {}, cache), 1u);
  write_file(resumed, joined({m1, m2, m3}));  // a new log after it
  // The new log repeats m1 and m2, which stay with the original, and adds the 100 of m3.
  EXPECT_EQ(rescan(*store_, {}, cache), 1u);
  EXPECT_EQ(input_of(original), 11u);
  EXPECT_EQ(input_of(resumed), 100u);
  expect_same_as_without_cache();

  write_file(early, joined({m1}));  // a new log before the others takes m1 from them
  // One new row, though the original's row changes too, from 11 to 10.
  EXPECT_EQ(rescan(*store_, {}, cache), 1u);
  EXPECT_EQ(input_of(early), 1u);
  EXPECT_EQ(input_of(original), 10u);
  EXPECT_EQ(input_of(resumed), 100u);
  expect_same_as_without_cache();

  write_file(early, joined({m3}));  // changed: m1 goes back, m3 moves here
  EXPECT_EQ(rescan(*store_, {}, cache), 0u);
  EXPECT_EQ(input_of(early), 100u);
  EXPECT_EQ(input_of(original), 11u);
  // m1 and m2 now count in the original and m3 in the early log, so nothing is left for this one.
  // It is read through row_of because counts_of would turn the absent count into 0.
  EXPECT_EQ(row_of(resumed)->input_tokens, std::nullopt);
  expect_same_as_without_cache();

  fs::remove(original);  // gone: its messages count in the next log holding them
  EXPECT_EQ(rescan(*store_, {}, cache), 0u);
  // The resumed log takes over m1 and m2, 1 + 10; m3 stays with the early log.
  EXPECT_EQ(input_of(resumed), 11u);
  expect_same_as_without_cache();
}

TEST_F(Agents, AnUnreadableFolderSkipsOnlyItsOwnLogs) {
  // Permission bits do not keep root out, so the folder below would be read after all.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every folder";
  const std::string cwd = project("p");
  write_file(projects() / "open" / "1.jsonl", claude_line(cwd, "m", usage(1, 0, 0, 0)) + "\n");
  write_file(projects() / "closed" / "2.jsonl", claude_line(cwd, "m", usage(2, 0, 0, 0)) + "\n");
  // A log without any permissions inside a readable folder: it is skipped while its neighbour is
  // imported.
  write_file(projects() / "open" / "3.jsonl", claude_line(cwd, "m", usage(3, 0, 0, 0)) + "\n", 0000);
  ::chmod((projects() / "closed").c_str(), 0000);
  // Of the three logs just the first can be read, and the other two do not make the rescan fail.
  // The folder gets its mode back afterwards, as its contents could not be removed without it.
  EXPECT_EQ(rescan(*store_, {}), 1u);
  ::chmod((projects() / "closed").c_str(), 0700);
}

}  // namespace
}  // namespace corvandel::usage_analytics::import
