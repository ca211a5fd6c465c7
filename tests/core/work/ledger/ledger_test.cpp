#include "core/work/ledger/ledger.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/test_support.h"

namespace corvandel::ledger {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

LedgerEntry sample(std::string id, std::uint64_t ts) {
  LedgerEntry entry;
  entry.id = std::move(id);
  entry.ts = ts;
  entry.kind = "handoff";
  entry.source_agent = "claude";
  entry.source_session = "s1";
  entry.target_agent = "codex";
  entry.workspace = "/p";
  entry.handoff_path = "";
  entry.prompt_sha256 = std::string(64, 'a');
  entry.fidelity = "full";
  return entry;
}

unsigned mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0);
  return st.st_mode & 07777;
}

std::vector<std::string> ids(const std::vector<LedgerEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.id);
  return out;
}

TEST(LedgerLine, WritesEveryKeyInOrderAndLeavesOutEmptyMemoryFields) {
  LedgerEntry entry = sample("e1", 7);
  entry.status = LedgerStatus::failed("tests fail");
  entry.git_head = "abc";
  entry.limitations = {"no tools"};
  entry.redactions.add("token", 2);
  entry.redactions.add("api_key", 1);
  EXPECT_EQ(to_line(entry),
            R"({"id":"e1","ts":7,"kind":"handoff","status":{"state":"failed","reason":"tests fail"},)"
            R"("source_agent":"claude","source_session":"s1","target_agent":"codex","workspace":"/p",)"
            R"("git_branch":null,"git_head":"abc","handoff_path":"","prompt_sha256":")" +
                std::string(64, 'a') +
                R"(","fidelity":"full","limitations":["no tools"],"redactions":{"api_key":1,"token":2},)"
                R"("note_present":false,"chain_id":null,"auto":false})");

  entry.memory_fingerprint = "fp";
  entry.memory_saved_chars = 12;
  entry.memory_private_dropped = 1;
  EXPECT_TRUE(to_line(entry).ends_with(
      R"("auto":false,"memory_fingerprint":"fp","memory_saved_chars":12,"memory_private_dropped":1})"));
  auto back = parse_line(to_line(entry));
  ASSERT_TRUE(back) << back.error().full_message();
  EXPECT_EQ(*back, entry);
}

TEST(LedgerLine, ValueFormSortsKeys) {
  LedgerEntry entry = sample("e1", 7);
  entry.status = LedgerStatus::unconfirmed("no answer");
  EXPECT_EQ(to_value(entry).dump().substr(0, 20), R"({"auto":false,"chain)");
  EXPECT_EQ(to_value(entry)["status"].dump(), R"({"reason":"no answer","state":"unconfirmed"})");
}

TEST(LedgerLine, Prepared) {
  redact::RedactionReport redactions;
  redactions.add("token", 1);
  LedgerEntry entry = LedgerEntry::prepared("claude", "s", "codex", "/w", std::nullopt, "head", "/w/h.md",
                                            std::string(64, 'b'), "partial", {"one"}, redactions, true);
  EXPECT_EQ(entry.id.size(), 36u);
  EXPECT_EQ(entry.id[14], '4');
  EXPECT_GT(entry.ts, 1700000000u);
  EXPECT_EQ(entry.kind, "handoff");
  EXPECT_EQ(entry.status, LedgerStatus::prepared());
  EXPECT_EQ(entry.git_head, "head");
  EXPECT_TRUE(entry.note_present);
  EXPECT_FALSE(entry.chain_id || entry.memory_fingerprint || entry.auto_continue);
  EXPECT_NE(LedgerEntry::prepared("a", "b", "c", "d", {}, {}, "", "", "", {}, {}, false).id, entry.id);
}

const std::string kHead =
    R"("id":"x","ts":5,"kind":"dot","status":{"state":"acked"},"source_agent":"a","source_session":"b",)"
    R"("target_agent":"c","workspace":"/w",)";
const std::string kRequiredTail =
    R"("handoff_path":"","prompt_sha256":"d","fidelity":"full","limitations":[],"redactions":{},"note_present":false)";

TEST(LedgerLine, ReadingRules) {
  struct Case {
    std::string line;
    bool readable;
  };
  const std::vector<Case> cases = {
      {"{" + kHead + kRequiredTail + "}", true},
      {"  {" + kHead + kRequiredTail + R"(,"extra":[1,2]}  )", true},
      {"{" + kHead + kRequiredTail + R"(,"git_branch":null,"chain_id":null,"memory_fingerprint":null})", true},
      {"{" + kHead + kRequiredTail + R"(,"auto":null})", false},
      {"{" + kHead + kRequiredTail + R"(,"memory_saved_chars":4294967296})", false},
      {"{" + kHead + kRequiredTail + R"(,"ts":6})", false},  // a table key twice
      {"{" + kHead + R"("handoff_path":""})", false},         // required keys missing
      {R"({"ts":-1,)" + kHead.substr(kHead.find("\"kind")) + kRequiredTail + R"(,"id":"x"})", false},
      {R"({"ts":1.5,)" + kHead.substr(kHead.find("\"kind")) + kRequiredTail + R"(,"id":"x"})", false},
      {"{" + kHead + kRequiredTail + "} {}", false},
      {"not json", false},
      {R"(["x",5,"dot",{"state":"launched"},"a","b","c","/w",null,null,"","d","full",[],{},false])", true},
      {R"(["x",5,"dot",{"state":"launched"},"a","b","c","/w",null,null,"","d","full",[],{},false,"chain",true])",
       true},
      {R"(["x",5,"dot",{"state":"launched"},"a","b","c","/w",null,null,"","d","full",[],{}])", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_line(c.line).has_value(), c.readable) << c.line;
  }

  const std::string base = "{" + kHead.substr(0, kHead.find("\"status")) +
                           R"("source_agent":"a","source_session":"b","target_agent":"c","workspace":"/w",)" +
                           kRequiredTail + R"(,"status":)";
  struct StatusCase {
    std::string status;
    std::optional<LedgerStatus> read;
  };
  const std::vector<StatusCase> statuses = {
      {R"({"state":"failed","reason":"r","other":1})", LedgerStatus::failed("r")},
      {R"({"reason":"r","state":"unconfirmed"})", LedgerStatus::unconfirmed("r")},
      {R"({"state":"interrupted"})", LedgerStatus::interrupted()},
      {R"({"state":"failed"})", std::nullopt},
      {R"({"state":"Acked"})", std::nullopt},
      {R"({"state":"acked","state":"acked"})", std::nullopt},
  };
  for (const auto& s : statuses) {
    auto entry = parse_line(base + s.status + "}");
    ASSERT_EQ(entry.has_value(), s.read.has_value()) << s.status;
    if (entry) {
      EXPECT_EQ(entry->status, *s.read);
    }
  }
}

TEST(Ledger, ListWithoutLedgerCreatesFolderAndLockOnly) {
  TempDir dir;
  const fs::path project = dir / "new" / "project";
  auto entries = list(project, std::nullopt);
  ASSERT_TRUE(entries) << entries.error().full_message();
  EXPECT_TRUE(entries->empty());
  EXPECT_EQ(mode_of(project / ".corvandel"), 0700u);
  EXPECT_EQ(mode_of(project / ".corvandel" / "ledger.lock"), 0600u);
  EXPECT_FALSE(fs::exists(project / ".corvandel" / "ledger.jsonl"));
}

TEST(Ledger, ListsNewestFirstLastVersionWinsAndSkipsUnreadableLines) {
  TempDir dir;
  const std::string old_a = to_line(sample("a", 10));
  LedgerEntry newer_a = sample("a", 5);
  newer_a.status = LedgerStatus::launched();
  write_file(dir / ".corvandel/ledger.jsonl",
             old_a + "\n" + to_line(sample("b", 5)) + "\r\n   \n" + "garbage\n" + to_line(sample("c", 20)) +
                 "\n" + to_line(newer_a) + "\n" + to_line(sample("d", 5)),
             0644);
  auto entries = list(dir.path(), std::nullopt);
  ASSERT_TRUE(entries) << entries.error().full_message();
  // a first appeared before b, so with equal ts it stays ahead of b and d.
  EXPECT_EQ(ids(*entries), (std::vector<std::string>{"c", "a", "b", "d"}));
  EXPECT_EQ((*entries)[1].status, LedgerStatus::launched());

  EXPECT_EQ(ids(*list(dir.path(), 2)), (std::vector<std::string>{"c", "a"}));
  EXPECT_TRUE(list(dir.path(), 0)->empty());
  EXPECT_EQ(list(dir.path(), 99)->size(), 4u);
}

TEST(Ledger, ReadsLinesLongerThanItsBufferAndALastLineWithoutLineFeed) {
  TempDir dir;
  LedgerEntry long_entry = sample("long", 3);
  long_entry.limitations = {std::string(20000, 'x'), "é"};
  write_file(dir / ".corvandel/ledger.jsonl", to_line(sample("a", 1)) + "\n" + to_line(long_entry));
  auto entries = list(dir.path(), std::nullopt);
  ASSERT_TRUE(entries) << entries.error().full_message();
  ASSERT_EQ(ids(*entries), (std::vector<std::string>{"long", "a"}));
  EXPECT_EQ((*entries)[0], long_entry);
}

TEST(Ledger, SyncParentOfABareNameFlushesTheCurrentFolder) {
  EXPECT_TRUE(sync_parent("ledger.jsonl"));
  TempDir dir;
  EXPECT_TRUE(sync_parent(dir / "ledger.jsonl"));
  EXPECT_FALSE(sync_parent(dir / "missing" / "ledger.jsonl"));
}

TEST(Ledger, InvalidUtf8FailsTheWholeListing) {
  TempDir dir;
  write_file(dir / ".corvandel/ledger.jsonl", to_line(sample("a", 1)) + "\n\"\xff\"\n");
  auto entries = list(dir.path(), std::nullopt);
  ASSERT_FALSE(entries);
  EXPECT_EQ(entries.error().message(), "could not read ledger " + (dir / ".corvandel/ledger.jsonl").string());
}

TEST(Ledger, AppendMakesFilesPrivateAndUpdateAppendsANewVersion) {
  TempDir dir;
  write_file(dir / ".corvandel/ledger.jsonl", "", 0644);
  write_file(dir / ".corvandel/ledger.lock", "", 0644);
  ASSERT_TRUE(append(dir.path(), sample("a", 1)));
  ASSERT_TRUE(append(dir.path(), sample("b", 2)));
  EXPECT_EQ(mode_of(dir / ".corvandel/ledger.jsonl"), 0600u);
  EXPECT_EQ(mode_of(dir / ".corvandel/ledger.lock"), 0600u);

  ASSERT_TRUE(update_status(dir.path(), "a", LedgerStatus::failed("Launch interrupted")));
  ASSERT_TRUE(update_status(dir.path(), "a", LedgerStatus::failed("Launch interrupted")));
  auto entries = *list(dir.path(), std::nullopt);
  EXPECT_EQ(ids(entries), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(entries[0].status, LedgerStatus::failed("Launch interrupted"));
  EXPECT_GT(entries[0].ts, 2u);
  const std::string text = read_file(dir / ".corvandel/ledger.jsonl");
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 4);
  EXPECT_TRUE(text.starts_with(to_line(sample("a", 1)) + "\n"));

  auto missing = update_status(dir.path(), "zz", LedgerStatus::acked());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "no ledger entry with id zz");
  EXPECT_EQ(read_file(dir / ".corvandel/ledger.jsonl"), text);
}

TEST(Ledger, UpdateWritesAbsentOptionalsAsTheirDefaults) {
  TempDir dir;
  write_file(dir / ".corvandel/ledger.jsonl", "{" + kHead + kRequiredTail + R"(,"extra":1})" + "\n");
  ASSERT_TRUE(update_status(dir.path(), "x", LedgerStatus::launched()));
  const std::string text = read_file(dir / ".corvandel/ledger.jsonl");
  const std::string last = text.substr(text.find('\n') + 1);
  EXPECT_NE(last.find(R"("git_branch":null,"git_head":null)"), std::string::npos);
  EXPECT_TRUE(last.ends_with(R"("chain_id":null,"auto":false})"
                             "\n"));
  EXPECT_EQ(last.find("extra"), std::string::npos);
}

TEST(Ledger, RefusesLinksAndSharedFiles) {
  TempDir dir;
  const fs::path real = dir / "real";
  fs::create_directories(real);

  const fs::path linked_folder = dir / "linked";
  fs::create_directories(linked_folder);
  fs::create_directory_symlink(real, linked_folder / ".corvandel");
  EXPECT_EQ(append(linked_folder, sample("a", 1)).error().message(), "Ledger storage must be a real directory");
  EXPECT_EQ(list(linked_folder, std::nullopt).error().message(), "Ledger storage must be a real directory");
  EXPECT_EQ(update_status(linked_folder, "a", LedgerStatus::acked()).error().message(),
            "Ledger storage must be a real directory");
  EXPECT_FALSE(fs::exists(real / "ledger.lock"));
  const fs::path file_folder = dir / "file";
  write_file(file_folder / ".corvandel", "");
  EXPECT_EQ(list(file_folder, std::nullopt).error().message(), "Ledger storage must be a real directory");

  const fs::path linked_lock = dir / "lock";
  fs::create_directories(linked_lock / ".corvandel");
  fs::create_symlink(real / "elsewhere", linked_lock / ".corvandel/ledger.lock");
  EXPECT_EQ(append(linked_lock, sample("a", 1)).error().message(),
            "could not open ledger lock " + fs::canonical(linked_lock / ".corvandel").string() + "/ledger.lock");
  EXPECT_FALSE(fs::exists(real / "elsewhere"));

  const fs::path fifo_lock = dir / "fifo";
  fs::create_directories(fifo_lock / ".corvandel");
  ASSERT_EQ(::mkfifo((fifo_lock / ".corvandel/ledger.lock").c_str(), 0600), 0);
  EXPECT_EQ(list(fifo_lock, std::nullopt).error().message(), "Ledger lock must be a regular file");

  const fs::path linked_ledger = dir / "ledger";
  fs::create_directories(linked_ledger / ".corvandel");
  write_file(real / "target.jsonl", to_line(sample("a", 1)) + "\n");
  fs::create_symlink(real / "target.jsonl", linked_ledger / ".corvandel/ledger.jsonl");
  const std::string ledger_file = (linked_ledger / ".corvandel/ledger.jsonl").string();
  EXPECT_EQ(append(linked_ledger, sample("b", 1)).error().message(), "could not open ledger " + ledger_file);
  EXPECT_EQ(list(linked_ledger, std::nullopt).error().message(), "could not read ledger " + ledger_file);

  const fs::path hard = dir / "hard";
  fs::create_directories(hard / ".corvandel");
  write_file(hard / ".corvandel/ledger.jsonl", to_line(sample("a", 1)) + "\n");
  fs::create_hard_link(hard / ".corvandel/ledger.jsonl", real / "second");
  EXPECT_EQ(append(hard, sample("b", 1)).error().message(), "Ledger file must be regular and not hard-linked");
  EXPECT_EQ(list(hard, std::nullopt)->size(), 1u);
  EXPECT_EQ(read_file(real / "second"), to_line(sample("a", 1)) + "\n");
}

TEST(Ledger, ConcurrentWritersLoseNoLineAndNoUpdate) {
  TempDir dir;
  constexpr int kWriters = 4;
  constexpr int kEach = 15;
  ASSERT_TRUE(append(dir.path(), sample("shared", 1)));
  std::vector<std::thread> threads;
  std::vector<int> failures(kWriters, 0);
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < kEach; ++i) {
        LedgerEntry entry = sample("w" + std::to_string(w) + "-" + std::to_string(i), 1);
        entry.limitations = {std::string(3000, static_cast<char>('a' + w))};  // lines longer than one read buffer
        if (!append(dir.path(), entry)) ++failures[w];
        if (!update_status(dir.path(), "shared", LedgerStatus::failed(std::to_string(w)))) ++failures[w];
        if (!list(dir.path(), 3)) ++failures[w];
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures, std::vector<int>(kWriters, 0));

  auto entries = list(dir.path(), std::nullopt);
  ASSERT_TRUE(entries) << entries.error().full_message();
  EXPECT_EQ(entries->size(), 1u + kWriters * kEach);
  const std::string text = read_file(dir / ".corvandel/ledger.jsonl");
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1 + 2 * kWriters * kEach);
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    ASSERT_TRUE(parse_line(line)) << "interleaved line";
  }
}

}  // namespace
}  // namespace corvandel::ledger
