/*
 * Checks an append-only ledger of JSON lines in a project's .corvandel folder, from the text of
 * one line up to several processes sharing its lock. An update appends a new version of an entry,
 * so a listing keeps the last readable line of each id and shows the newest first. The line tests
 * pin the written bytes and the reading rules, and hold a quick reader against a full one. The
 * file tests cover modes, links, damaged text and paging. The process tests start a worker program
 * that holds the lock while others wait.
 */
#include "core/work/ledger/ledger.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/base/util/fd.h"
#include "core/base/util/process.h"
#include "core/work/ledger/line.h"
#include "tests/support/folder_swapper.h"
#include "tests/support/test_support.h"

namespace corvandel::ledger {
namespace {

namespace fs = std::filesystem;
using corvandel::testing::mode_of;
using corvandel::testing::read_file;
using corvandel::testing::TempDir;
using corvandel::testing::write_file;

// Fills the fields a test seldom cares about with fixed values and leaves the rest at their
// defaults, among them the prepared status. Tests then differ in the id and the time, which decide
// the order of a listing.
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

// Keeps the order of the entries, so comparing the result checks sorting as well as content.
std::vector<std::string> ids(const std::vector<LedgerEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.id);
  return out;
}

// Every path below the folder, for telling that an operation made nothing.
std::set<std::string> tree(const fs::path& folder) {
  std::set<std::string> out;
  // With an error code, opening a missing folder gives the end iterator instead of an exception,
  // so such a folder has an empty tree.
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(folder, error); it != fs::recursive_directory_iterator(); ++it) {
    out.insert(it->path().lexically_relative(folder).string());
  }
  return out;
}

// Success becomes "ok", so one comparison covers both outcomes. These overloads give the outermost
// message, without the causes that full_message() may add.
std::string error_of(const Result<void>& result) { return result ? "ok" : result.error().message(); }
std::string error_of(const Result<std::vector<LedgerEntry>>& result) {
  return result ? "ok" : result.error().message();
}

// Must equal the digest that sample() sets, since the expected lines below are built with it.
const std::string kSha = std::string(64, 'a');

TEST(LedgerLine, WritesEveryKeyInOrder) {
  LedgerEntry full = sample("e1", 7);
  full.status = LedgerStatus::failed("tests fail");
  full.git_head = "abc";
  full.limitations = {"no tools"};
  // The names are added out of order on purpose: the expected line has "api_key" before "token".
  full.redactions.add("token", 2);
  full.redactions.add("api_key", 1);
  full.chain_id = "c1";
  full.auto_continue = true;
  full.memory_fingerprint = "fp";
  full.memory_saved_chars = 12;
  full.memory_private_dropped = 1;

  LedgerEntry some_memory = sample("e2", 0);
  some_memory.memory_private_dropped = 3;

  struct Case {
    LedgerEntry entry;
    std::string line;
  };
  // Absent values are treated in two ways. The branch, head and chain are written as null, while
  // the memory keys are left out unless they are set. The last case shows that each memory key
  // stands alone: its line is the plain one without the closing brace, followed by the one key
  // that is not zero.
  const std::vector<Case> cases = {
      {sample("e0", 7),
       R"({"id":"e0","ts":7,"kind":"handoff","status":{"state":"prepared"},"source_agent":"claude",)"
       R"("source_session":"s1","target_agent":"codex","workspace":"/p","git_branch":null,"git_head":null,)"
       R"("handoff_path":"","prompt_sha256":")" + kSha + R"(","fidelity":"full","limitations":[],"redactions":{},)"
       R"("note_present":false,"chain_id":null,"auto":false})"},
      {full,
       R"({"id":"e1","ts":7,"kind":"handoff","status":{"state":"failed","reason":"tests fail"},)"
       R"("source_agent":"claude","source_session":"s1","target_agent":"codex","workspace":"/p",)"
       R"("git_branch":null,"git_head":"abc","handoff_path":"","prompt_sha256":")" + kSha +
           R"(","fidelity":"full","limitations":["no tools"],"redactions":{"api_key":1,"token":2},)"
           R"("note_present":false,"chain_id":"c1","auto":true,"memory_fingerprint":"fp",)"
           R"("memory_saved_chars":12,"memory_private_dropped":1})"},
      {some_memory, to_line(sample("e2", 0)).substr(0, to_line(sample("e2", 0)).size() - 1) +
                        R"(,"memory_private_dropped":3})"},
  };
  // The same pairs serve both directions, so a key that is written but not read back would make
  // the entries differ.
  for (const Case& c : cases) {
    EXPECT_EQ(to_line(c.entry), c.line);
    auto back = parse_line(c.line);
    ASSERT_TRUE(back) << back.error().full_message();
    EXPECT_EQ(*back, c.entry);
  }
}

TEST(LedgerLine, ValueFormHasTheLinesKeysSorted) {
  LedgerEntry entry = sample("e1", 7);
  entry.status = LedgerStatus::unconfirmed("no answer");
  entry.memory_saved_chars = 5;
  // A nlohmann::json object keeps its keys sorted, inside `status` as well, where "reason" now
  // comes before "state". The memory count that is zero is left out here too.
  EXPECT_EQ(to_value(entry).dump(),
            R"({"auto":false,"chain_id":null,"fidelity":"full","git_branch":null,"git_head":null,)"
            R"("handoff_path":"","id":"e1","kind":"handoff","limitations":[],"memory_saved_chars":5,)"
            R"("note_present":false,"prompt_sha256":")" +
                kSha +
                R"(","redactions":{},"source_agent":"claude","source_session":"s1",)"
                R"("status":{"reason":"no answer","state":"unconfirmed"},"target_agent":"codex","ts":7,)"
                R"("workspace":"/p"})");
}

TEST(LedgerLine, Prepared) {
  redact::RedactionReport redactions;
  redactions.add("token", 1);
  LedgerEntry entry = LedgerEntry::prepared("claude", "s", "codex", "/w", std::nullopt, "head", "/w/h.md",
                                            std::string(64, 'b'), "partial", {"one"}, redactions, true);
  EXPECT_EQ(entry.id.size(), 36u);
  // In the 36-character form of a UUID, 8 digits, a hyphen, 4 digits and a hyphen come before
  // index 14, where the version stands; 4 means a random one.
  EXPECT_EQ(entry.id[14], '4');
  EXPECT_GT(entry.ts, 1700000000u);
  EXPECT_EQ(entry.kind, "handoff");
  EXPECT_EQ(entry.status, LedgerStatus::prepared());
  EXPECT_EQ(entry.git_head, "head");
  EXPECT_EQ(entry.redactions, redactions);
  EXPECT_TRUE(entry.note_present);
  EXPECT_FALSE(entry.chain_id || entry.memory_fingerprint || entry.auto_continue);
  EXPECT_EQ(entry.memory_saved_chars + entry.memory_private_dropped, 0u);
  // A second call must give another id, since updates find their entry by nothing else.
  EXPECT_NE(LedgerEntry::prepared("a", "b", "c", "d", {}, {}, "", "", "", {}, {}, false).id, entry.id);
}

// The braces are left off so that a test can put the pieces together with a key missing or added.
const std::string kHead =
    R"("id":"x","ts":5,"kind":"dot","status":{"state":"acked"},"source_agent":"a","source_session":"b",)"
    R"("target_agent":"c","workspace":"/w",)";
const std::string kRequiredTail =
    R"("handoff_path":"","prompt_sha256":"d","fidelity":"full","limitations":[],"redactions":{},"note_present":false)";
const std::string kEntry = "{" + kHead + kRequiredTail;  // without its closing brace
// The same entry in positional form, the values standing in the order of the keys. The closing
// bracket is missing, so cases can append the optional values at the end.
const std::string kArray = R"(["x",5,"dot",{"state":"launched"},"a","b","c","/w",null,null,"","d","full",[],{},false)";

// The line with `key`'s member replaced by `value`.
std::string with(const std::string& key, const std::string& value) {
  std::string line = kEntry + "}";
  const auto at = line.find("\"" + key + "\":");
  // Skips the key, its two quotes and the colon. For "ts" that is 2 + 3 = 5 characters, which
  // leads to the value 5.
  const auto start = at + key.size() + 3;
  std::size_t end = start;
  // Runs to the comma or brace that ends the value. The depth keeps it from stopping inside a
  // nested one: at the `{` of the status it becomes 1, at the matching `}` it returns to 0, and
  // the next comma ends the loop. Brackets inside strings are not told apart, so kEntry must not
  // contain one in its text values.
  for (int depth = 0; depth > 0 || (line[end] != ',' && line[end] != '}'); ++end) {
    if (line[end] == '{' || line[end] == '[') ++depth;
    if (line[end] == '}' || line[end] == ']') --depth;
  }
  return line.substr(0, start) + value + line.substr(end);
}

TEST(LedgerLine, ReadingRules) {
  struct Case {
    std::string line;
    bool readable;
  };
  // The optional strings may be null, but `auto` and the memory counts may not. The counts must
  // fit 32 unsigned bits, so 4294967295 is read and 4294967296 is not; the time has 64. An entry
  // may also be an array of 16 values with up to five more, so a 22nd value is refused. An unused
  // `reason` in the status may have any type, while a failed status needs one.
  const std::vector<Case> cases = {
      {kEntry + "}", true},
      {"  " + kEntry + R"(,"extra":[1,2]}  )", true},
      {kEntry + R"(,"extra":1,"extra":{"a":1,"a":2}})", true},  // keys outside the table may repeat
      {kEntry + R"(,"git_branch":null,"chain_id":null,"memory_fingerprint":null})", true},
      {kEntry + R"(,"auto":null})", false},
      {kEntry + R"(,"memory_saved_chars":null})", false},
      {kEntry + R"(,"memory_saved_chars":4294967295,"memory_private_dropped":0})", true},
      {kEntry + R"(,"memory_saved_chars":4294967296})", false},
      {kEntry + R"(,"memory_private_dropped":-1})", false},
      {kEntry + R"(,"git_head":5})", false},
      {kEntry + R"(,"ts":6})", false},  // a table key twice
      {kEntry + R"(,"chain_id":null,"chain_id":null})", false},
      {"{" + kHead + R"("handoff_path":""})", false},  // required keys missing
      {with("ts", "-1"), false},
      {with("ts", "1.5"), false},
      {with("ts", "5.0"), false},
      {with("ts", "\"5\""), false},
      {with("ts", "18446744073709551615"), true},
      {with("ts", "18446744073709551616"), false},
      {with("note_present", "0"), false},
      {with("limitations", R"(["a",1])"), false},
      {with("redactions", R"({"token":-1})"), false},
      {with("redactions", R"({"token":1,"token":2})"), false},
      {with("status", R"({"state":"launched","reason":5})"), true},
      {with("status", R"({"state":"acked","note":1,"note":2})"), true},
      {with("status", R"({"state":"failed","reason":"a","reason":"b"})"), false},
      {with("status", R"({"state":"acked","state":"acked"})"), false},
      {with("status", R"({"state":"failed"})"), false},
      {with("status", R"({"state":"Acked"})"), false},
      {with("status", R"({"reason":"r"})"), false},
      {with("status", R"("acked")"), false},
      {kEntry + "} {}", false},
      {"not json", false},
      {"[]", false},
      {"null", false},
      {kArray + "]", true},
      {kArray + R"(,"chain",true])", true},
      {kArray + R"(,null,false,"fp",1,2])", true},
      {kArray + R"(,null,false,"fp",1,2,3])", false},
      {kArray + R"(,null,null])", false},
      {R"(["x",5,"dot",{"state":"launched"},"a","b","c","/w",null,null,"","d","full",[],{}])", false},
      {R"(["x",5,"dot",{"state":"acked","state":"acked"},"a","b","c","/w",null,null,"","d","full",[],{},false])",
       false},
      {R"(["x",5,"dot",{"state":"acked"},"a","b","c","/w",null,null,"","d","full",[],{"t":1,"t":1},false])", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_line(c.line).has_value(), c.readable) << c.line;
  }

  struct StatusCase {
    std::string status;
    LedgerStatus read;
  };
  // Unknown keys in a status are ignored, and the reason may come before the state.
  const std::vector<StatusCase> statuses = {
      {R"({"state":"prepared"})", LedgerStatus::prepared()},
      {R"({"state":"launched"})", LedgerStatus::launched()},
      {R"({"state":"acked"})", LedgerStatus::acked()},
      {R"({"state":"failed","reason":"r","other":1})", LedgerStatus::failed("r")},
      {R"({"state":"interrupted"})", LedgerStatus::interrupted()},
      {R"({"reason":"r","state":"unconfirmed"})", LedgerStatus::unconfirmed("r")},
  };
  for (const auto& s : statuses) {
    auto entry = parse_line(with("status", s.status));
    ASSERT_TRUE(entry) << s.status;
    EXPECT_EQ(entry->status, s.read);
  }
  auto defaults = parse_line(kArray + "]");
  ASSERT_TRUE(defaults);
  // An array without its optional tail must equal the object without its optional keys, so both
  // forms share the same defaults.
  EXPECT_EQ(*defaults, *parse_line(with("status", R"({"state":"launched"})")));
  EXPECT_EQ(parse_line(kArray + R"(,null,false,"fp",1,2])")->memory_private_dropped, 2u);
}

// The writer's lines, in any key order and spacing, are read without a
// whole JSON parse; whatever that quick reader takes, damaged or not, the
// full reader reads the same.
TEST(LedgerLine, TheQuickReaderReadsOnlyWhatTheFullReaderReadsTheSame) {
  // Puts hard values into one entry: escapes in the reason and in a list, multi-byte characters,
  // an empty list element, and the largest memory count.
  LedgerEntry full = sample("e1", 7);
  full.status = LedgerStatus::failed("tab \t, quote \" and \\");
  full.workspace = "/p/\xc3\xbc\xe2\x9c\x93";
  full.git_branch = "main";
  full.git_head = std::string(40, 'f');
  full.limitations = {"no tools", "", "line\nbreak"};
  full.redactions.add("token", 2);
  full.redactions.add("api_key", 1);
  full.note_present = true;
  full.chain_id = "c1";
  full.auto_continue = true;
  full.memory_fingerprint = "fp";
  full.memory_saved_chars = 4294967295u;
  full.memory_private_dropped = 1;
  LedgerEntry launched = sample("e2", 18446744073709551u);
  launched.status = LedgerStatus::launched();
  launched.memory_saved_chars = 3;
  // The last two come from the value form, so their keys are sorted instead of in the writer's
  // order, and one is also indented over several lines.
  const std::vector<std::string> written = {to_line(sample("e0", 0)), to_line(full), to_line(launched),
                                            to_value(full).dump(2), to_value(launched).dump()};
  LedgerEntry spare;  // one entry read into again and again, as a listing does
  for (const std::string& line : written) {
    // The quick reader must take all of these. If it declined them, the random part below would
    // have little to compare.
    ASSERT_TRUE(read_common_line(line, spare)) << line;
    // The spare still holds the previous line's values, so equality also shows that nothing is
    // left over, such as the limitations of the full entry when the next line has none.
    EXPECT_EQ(spare, parse_line_in_full(line).value()) << line;
  }

  // The fixed seed makes every run produce the same damaged lines, so a failure can be repeated.
  std::mt19937 random(50);
  // Mostly bytes that mean something in JSON, so that damage hits the structure, plus two control
  // characters and the two halves of a multi-byte character, which are invalid UTF-8 when they
  // stand alone.
  const std::string bytes = "\"\\,:{}[] 019-ntfeu\x01\x7f\xc3\xa9";
  for (int round = 0; round < 20000; ++round) {
    std::string line = written[random() % written.size()];
    // One or two edits keep the line close to a valid one, where the two readers are most likely
    // to disagree.
    for (int edits = 1 + static_cast<int>(random() % 2); edits > 0; --edits) {
      const std::size_t at = random() % line.size();
      const char byte = bytes[random() % bytes.size()];
      switch (random() % 3) {
        case 0: line.erase(at, 1); break;
        case 1: line.insert(at, 1, byte); break;
        default: line[at] = byte;
      }
    }
    // Declining is allowed for any line, because the full reader is there for it. What counts is
    // that a line taken here is neither refused nor read differently there.
    if (!read_common_line(line, spare)) continue;
    auto in_full = parse_line_in_full(line);
    ASSERT_TRUE(in_full) << line;
    EXPECT_EQ(spare, *in_full) << line;
  }
}

// Listing and updating where there is no ledger: nothing is made.
TEST(Ledger, ReadingCreatesNothing) {
  struct Case {
    std::string name;
    std::function<void(const fs::path& project)> setup;
  };
  // The states go from no project at all to a folder with just its lock file, and in each of them
  // reading must answer as for an empty ledger.
  const std::vector<Case> cases = {
      {"no project", [](const fs::path&) {}},
      {"no folder", [](const fs::path& project) { fs::create_directories(project); }},
      {"empty folder", [](const fs::path& project) { fs::create_directories(project / ".corvandel"); }},
      {"lock only", [](const fs::path& project) { write_file(project / ".corvandel/ledger.lock", "", 0600); }},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const fs::path project = dir / "new" / "project";
    c.setup(project);
    // Taken at the temporary folder and not at the project, so that a newly made parent folder
    // would be noticed too.
    const auto before = tree(dir.path());
    auto entries = list(project, std::nullopt);
    ASSERT_TRUE(entries) << c.name << ": " << entries.error().full_message();
    EXPECT_TRUE(entries->empty()) << c.name;
    EXPECT_EQ(error_of(update_status(project, "x", LedgerStatus::launched())), "no ledger entry with id x") << c.name;
    EXPECT_EQ(tree(dir.path()), before) << c.name;
  }
}

TEST(Ledger, AppendCreatesTheProjectAndPrivateFiles) {
  TempDir dir;
  const fs::path project = dir / "new" / "project";
  ASSERT_TRUE(append(project, sample("a", 1)));
  // The missing parents are created as private as the ledger's own folder.
  EXPECT_EQ(mode_of(dir / "new"), 0700u);
  EXPECT_EQ(mode_of(project), 0700u);
  EXPECT_EQ(mode_of(project / ".corvandel"), 0700u);
  EXPECT_EQ(mode_of(project / ".corvandel/ledger.lock"), 0600u);
  EXPECT_EQ(mode_of(project / ".corvandel/ledger.jsonl"), 0600u);
  // The lock file carries no content; what matters is the lock taken on it.
  EXPECT_EQ(read_file(project / ".corvandel/ledger.lock"), "");
  EXPECT_EQ(read_file(project / ".corvandel/ledger.jsonl"), to_line(sample("a", 1)) + "\n");

  // An existing folder keeps its mode.
  const fs::path open_project = dir / "open";
  fs::create_directories(open_project / ".corvandel");
  fs::permissions(open_project / ".corvandel", fs::perms(0755));
  ASSERT_TRUE(append(open_project, sample("a", 1)));
  EXPECT_EQ(mode_of(open_project / ".corvandel"), 0755u);
}

TEST(Ledger, ReadsALedgerWithoutItsLock) {
  TempDir dir;
  write_file(dir / ".corvandel/ledger.jsonl", to_line(sample("a", 1)) + "\n");
  // Listing an existing ledger takes the lock, so the missing lock file is made, and made private.
  // A project without a ledger is left untouched instead, as ReadingCreatesNothing shows.
  EXPECT_EQ(ids(list(dir.path(), std::nullopt).value()), (std::vector<std::string>{"a"}));
  EXPECT_EQ(mode_of(dir / ".corvandel/ledger.lock"), 0600u);
}

TEST(Ledger, ListsNewestFirstLastVersionWinsAndSkipsUnreadableLines) {
  TempDir dir;
  const std::string old_a = to_line(sample("a", 10));
  // The later version has the smaller time, 5 against 10, so the listing must go by the position
  // in the file to find the version that counts.
  LedgerEntry newer_a = sample("a", 5);
  newer_a.status = LedgerStatus::launched();
  // An unreadable later version of b, newest of all if it counted; e's
  // first line is unreadable, so e is first seen at its second.
  std::string unreadable_b = to_line(sample("b", 99));
  // A status that differs in one letter makes the line unreadable, so the earlier b with its time
  // of 5 stands.
  unreadable_b.replace(unreadable_b.find("prepared"), 8, "Prepared");
  std::string unreadable_e = to_line(sample("e", 5));
  unreadable_e.replace(unreadable_e.find("\"ts\":5"), 6, "\"ts\":-5");
  // The file also mixes both line endings, blank lines, plain garbage and an entry with a negative
  // time, and its last line has no line feed. Each bad line costs nothing but itself.
  write_file(dir / ".corvandel/ledger.jsonl",
             old_a + "\n" + to_line(sample("b", 5)) + "\r\n   \n\t\r\n" + "garbage\n" + unreadable_e + "\n" +
                 to_line(sample("c", 20)) + "\n" + with("ts", "-1") + "\n" + unreadable_b + "\n" + to_line(newer_a) +
                 "\n" + to_line(sample("d", 5)) + "\n" + to_line(sample("e", 5)),
             0644);
  auto entries = list(dir.path(), std::nullopt);
  ASSERT_TRUE(entries) << entries.error().full_message();
  // Equal times: the entry whose latest line came later is the newer.
  EXPECT_EQ(ids(*entries), (std::vector<std::string>{"c", "e", "d", "a", "b"}));
  EXPECT_EQ((*entries)[3].status, LedgerStatus::launched());
  EXPECT_EQ((*entries)[4], sample("b", 5));

  // The limit cuts the finished order, so a page is a prefix of the whole listing; 0 gives nothing
  // and a limit past the end gives all.
  EXPECT_EQ(ids(*list(dir.path(), 2)), (std::vector<std::string>{"c", "e"}));
  EXPECT_EQ(ids(*list(dir.path(), 4)), (std::vector<std::string>{"c", "e", "d", "a"}));
  EXPECT_TRUE(list(dir.path(), 0)->empty());
  EXPECT_EQ(list(dir.path(), 99)->size(), 5u);
}

// A page is read from the end, only until it is full and a line older than
// its oldest entry comes: an unreadable first line, which fails the whole
// listing, is reached only by a page that needs what lies before it.
TEST(Ledger, APageReadsFromTheEndOnlyAsFarBackAsItNeeds) {
  TempDir dir;
  LedgerEntry launched_a = sample("a", 40);
  launched_a.status = LedgerStatus::launched();
  // d was recorded with a clock a little behind; e in a's second, after it.
  write_file(dir / ".corvandel/ledger.jsonl",
             "\xff\n" + to_line(sample("a", 10)) + "\n" + to_line(sample("b", 20)) + "\n" + to_line(sample("c", 30)) +
                 "\n" + to_line(launched_a) + "\n" + to_line(sample("d", 35)) + "\n" + to_line(sample("e", 40)) + "\n");
  // With a limit of 2, e (40) and d (35) fill the page, then a (40) pushes d out, and c (30) is
  // older than both and ends the reading. With 5, b (20) completes the page and a's first line
  // (10) ends it, one line before the unreadable one.
  const std::vector<std::vector<std::string>> pages{
      {}, {"e"}, {"e", "a"}, {"e", "a", "d"}, {"e", "a", "d", "c"}, {"e", "a", "d", "c", "b"}};
  for (std::size_t limit = 0; limit < pages.size(); ++limit) {
    auto page = list(dir.path(), limit);
    ASSERT_TRUE(page) << limit << ": " << page.error().full_message();
    EXPECT_EQ(ids(*page), pages[limit]) << limit;
  }
  // The page holds the later version of a, though its first line is in the file as well.
  EXPECT_EQ((*list(dir.path(), 2))[1], launched_a);
  const std::string refused = "could not read ledger " + (dir / ".corvandel/ledger.jsonl").string();
  // Five entries cannot fill a page of 6, so the reading goes on to the first line and fails like
  // the unlimited listing.
  EXPECT_EQ(error_of(list(dir.path(), 6)), refused);
  EXPECT_EQ(error_of(list(dir.path(), std::nullopt)), refused);
}

TEST(Ledger, BlankLedgersListNothing) {
  // The last text holds a no-break space, which is valid UTF-8 but not ASCII white space; it must
  // list nothing either.
  for (const std::string text : {"", "\n", "  \n\r\n\t \n", " \xc2\xa0 \n"}) {
    TempDir dir;
    write_file(dir / ".corvandel/ledger.jsonl", text);
    auto entries = list(dir.path(), std::nullopt);
    ASSERT_TRUE(entries) << entries.error().full_message();
    EXPECT_TRUE(entries->empty());
  }
}

TEST(Ledger, ReadsLinesLongerThanItsBufferAndALastLineWithoutLineFeed) {
  TempDir dir;
  LedgerEntry long_entry = sample("long", 3);
  // The long line is also the last and has no line feed, so the end of the file has to finish a
  // line gathered over several reads.
  long_entry.limitations = {std::string(20000, 'x'), "é"};
  write_file(dir / ".corvandel/ledger.jsonl", to_line(sample("a", 1)) + "\r\n" + to_line(long_entry));
  auto entries = list(dir.path(), std::nullopt);
  ASSERT_TRUE(entries) << entries.error().full_message();
  ASSERT_EQ(ids(*entries), (std::vector<std::string>{"long", "a"}));
  EXPECT_EQ((*entries)[0], long_entry);
}

TEST(Ledger, SyncParentOfABareNameFlushesTheCurrentFolder) {
  // A bare name has an empty parent path, which cannot be opened as a folder and must be taken as
  // the current one.
  EXPECT_TRUE(sync_parent("ledger.jsonl"));
  TempDir dir;
  EXPECT_TRUE(sync_parent(dir / "ledger.jsonl"));
  EXPECT_FALSE(sync_parent(dir / "missing" / "ledger.jsonl"));
}

// Not even an update appends to a ledger it cannot read whole.
TEST(Ledger, InvalidUtf8FailsTheWholeListing) {
  // The byte ff does not occur in UTF-8, c3 must be followed by a continuation byte and 28 is
  // none, and ed a0 80 encodes a surrogate. Garbage in valid UTF-8 is skipped line by line, but
  // these fail the whole file.
  for (const std::string bad : {"\"\xff\"", "garbage \xc3\x28", "{\"id\":\"\xed\xa0\x80\"}"}) {
    TempDir dir;
    const fs::path path = dir / ".corvandel/ledger.jsonl";
    const std::string text = to_line(sample("a", 1)) + "\n" + bad + "\n" + to_line(sample("b", 2)) + "\n";
    write_file(path, text);
    const std::string refused = "could not read ledger " + path.string();
    EXPECT_EQ(error_of(list(dir.path(), std::nullopt)), refused);
    // The entry "a" itself is readable, and its update is still refused, leaving the file as it
    // was.
    EXPECT_EQ(error_of(update_status(dir.path(), "a", LedgerStatus::acked())), refused);
    EXPECT_EQ(read_file(path), text);
  }
}

TEST(Ledger, AnEntryThatIsNoJsonIsNotAppended) {
  TempDir dir;
  ASSERT_TRUE(append(dir.path(), sample("a", 1)));
  LedgerEntry bad = sample("b", 2);
  // JSON text must be valid UTF-8, so this path cannot be written. The refusal has to come before
  // any byte reaches the file, or a partial line would be left behind.
  bad.workspace = "/p/\xff";
  EXPECT_EQ(error_of(append(dir.path(), bad)), "could not serialize ledger entry");
  EXPECT_EQ(read_file(dir / ".corvandel/ledger.jsonl"), to_line(sample("a", 1)) + "\n");
}

TEST(Ledger, AppendMakesFilesPrivateAndUpdateAppendsANewVersion) {
  TempDir dir;
  // Existing files with wider modes are tightened by an append, whereas an existing folder keeps
  // its mode.
  write_file(dir / ".corvandel/ledger.jsonl", "", 0644);
  write_file(dir / ".corvandel/ledger.lock", "", 0644);
  ASSERT_TRUE(append(dir.path(), sample("a", 1)));
  ASSERT_TRUE(append(dir.path(), sample("b", 2)));
  EXPECT_EQ(mode_of(dir / ".corvandel/ledger.jsonl"), 0600u);
  EXPECT_EQ(mode_of(dir / ".corvandel/ledger.lock"), 0600u);

  ASSERT_TRUE(update_status(dir.path(), "a", LedgerStatus::failed("Launch interrupted")));
  // A repeated update is not merged with the one before it: two appends and two updates make the
  // four lines counted below.
  ASSERT_TRUE(update_status(dir.path(), "a", LedgerStatus::failed("Launch interrupted")));
  auto entries = *list(dir.path(), std::nullopt);
  EXPECT_EQ(ids(entries), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(entries[0].status, LedgerStatus::failed("Launch interrupted"));
  // An update stamps the new version with the current time, which is why a now comes before b,
  // whose time is 2.
  EXPECT_GT(entries[0].ts, 2u);
  const std::string text = read_file(dir / ".corvandel/ledger.jsonl");
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 4);
  EXPECT_TRUE(text.starts_with(to_line(sample("a", 1)) + "\n"));

  EXPECT_EQ(error_of(update_status(dir.path(), "zz", LedgerStatus::acked())), "no ledger entry with id zz");
  // Ids are compared exactly, so the capital letter finds nothing, and a failed update appends no
  // line.
  EXPECT_EQ(error_of(update_status(dir.path(), "A", LedgerStatus::acked())), "no ledger entry with id A");
  EXPECT_EQ(read_file(dir / ".corvandel/ledger.jsonl"), text);

  // A listing resets no mode: only the lock's, which every holder does.
  fs::permissions(dir / ".corvandel/ledger.jsonl", fs::perms(0644));
  ASSERT_TRUE(list(dir.path(), std::nullopt));
  EXPECT_EQ(mode_of(dir / ".corvandel/ledger.jsonl"), 0644u);
}

TEST(Ledger, UpdateWritesAbsentOptionalsAsTheirDefaults) {
  TempDir dir;
  // This line lacks every optional key and has one that is unknown. Its new version has to gain
  // the defaults and lose the unknown key.
  write_file(dir / ".corvandel/ledger.jsonl", kEntry + R"(,"extra":1})" + "\n");
  ASSERT_TRUE(update_status(dir.path(), "x", LedgerStatus::unconfirmed("gone")));
  const std::string text = read_file(dir / ".corvandel/ledger.jsonl");
  const std::string last = text.substr(text.find('\n') + 1);
  // The update takes its time from the clock, so the expected text has to borrow it from the
  // listing.
  const std::string ts = std::to_string(list(dir.path(), 1)->front().ts);
  EXPECT_EQ(last, R"({"id":"x","ts":)" + ts +
                      R"(,"kind":"dot","status":{"state":"unconfirmed","reason":"gone"},"source_agent":"a",)"
                      R"("source_session":"b","target_agent":"c","workspace":"/w","git_branch":null,)"
                      R"("git_head":null,"handoff_path":"","prompt_sha256":"d","fidelity":"full","limitations":[],)"
                      R"("redactions":{},"note_present":false,"chain_id":null,"auto":false})"
                      "\n");
}

TEST(Ledger, RefusesLinksAndSharedFiles) {
  TempDir dir;
  const fs::path elsewhere = dir / "elsewhere";
  fs::create_directories(elsewhere);
  const std::string storage = "Ledger storage must be a real directory";
  struct Case {
    std::string name;
    std::function<void(const fs::path& project)> setup;
    std::string appending;
    std::string listing;  // updating an entry "a" answers the same, or finds it
  };
  // Reading and writing differ in one place: a ledger with a second hard link can be listed but
  // not appended to or updated. Links and folders in place of a file already fail when they are
  // opened, while the fifo is refused for not being a regular file.
  const std::vector<Case> cases = {
      {"linked folder",
       [&](const fs::path& project) { fs::create_directory_symlink(elsewhere, project / ".corvandel"); }, storage,
       storage},
      {"file as folder", [](const fs::path& project) { write_file(project / ".corvandel", ""); }, storage, storage},
      {"linked lock",
       [&](const fs::path& project) {
         fs::create_directories(project / ".corvandel");
         fs::create_symlink(elsewhere / "lock", project / ".corvandel/ledger.lock");
       },
       "could not open ledger lock <folder>/ledger.lock", "could not open ledger lock <folder>/ledger.lock"},
      {"folder as lock", [](const fs::path& project) { fs::create_directories(project / ".corvandel/ledger.lock"); },
       "could not open ledger lock <folder>/ledger.lock", "could not open ledger lock <folder>/ledger.lock"},
      {"fifo as lock",
       [](const fs::path& project) {
         fs::create_directories(project / ".corvandel");
         ASSERT_EQ(::mkfifo((project / ".corvandel/ledger.lock").c_str(), 0600), 0);
       },
       "Ledger lock must be a regular file", "Ledger lock must be a regular file"},
      {"linked ledger",
       [&](const fs::path& project) {
         write_file(elsewhere / "target.jsonl", to_line(sample("a", 1)) + "\n");
         fs::create_directories(project / ".corvandel");
         fs::create_symlink(elsewhere / "target.jsonl", project / ".corvandel/ledger.jsonl");
       },
       "could not open ledger <folder>/ledger.jsonl", "could not read ledger <folder>/ledger.jsonl"},
      {"hard-linked ledger",
       [&](const fs::path& project) {
         write_file(project / ".corvandel/ledger.jsonl", to_line(sample("a", 1)) + "\n");
         fs::create_hard_link(project / ".corvandel/ledger.jsonl", elsewhere / "second");
       },
       "Ledger file must be regular and not hard-linked", "ok"},
      {"folder as ledger", [](const fs::path& project) { fs::create_directories(project / ".corvandel/ledger.jsonl"); },
       "could not open ledger <folder>/ledger.jsonl", "could not read ledger <folder>/ledger.jsonl"},
  };
  for (const Case& c : cases) {
    const fs::path project = dir / c.name;
    fs::create_directories(project);
    c.setup(project);
    // A failed ASSERT inside a setup leaves just the lambda, so the loop has to look for it here.
    if (::testing::Test::HasFatalFailure()) return;
    // Taken after the setup, because some setups put a file there themselves.
    const auto elsewhere_before = tree(elsewhere);
    const auto at_folder = [&](std::string message) {
      const auto at = message.find("<folder>");
      if (at == std::string::npos) return message;
      const bool lock = message.find("lock") != std::string::npos;
      // The lock is reached through the folder's canonical path, the ledger through the path as given.
      const fs::path folder = lock ? fs::canonical(project / ".corvandel") : project / ".corvandel";
      // The placeholder "<folder>" is 8 characters long. Messages that need no path have returned
      // above.
      return message.replace(at, 8, folder.string());
    };
    EXPECT_EQ(error_of(append(project, sample("b", 1))), at_folder(c.appending)) << c.name;
    EXPECT_EQ(error_of(list(project, std::nullopt)), at_folder(c.listing)) << c.name;
    // An update writes too, so for the hard-linked ledger it meets the same refusal as an append.
    // In the other cases it fails the way the listing does.
    const std::string updated = c.listing == "ok" ? "Ledger file must be regular and not hard-linked" : c.listing;
    EXPECT_EQ(error_of(update_status(project, "a", LedgerStatus::acked())), at_folder(updated)) << c.name;
    EXPECT_EQ(tree(elsewhere), elsewhere_before) << c.name;
  }
  // The trees compare names alone, so the contents behind the hard link and the symbolic link are
  // checked separately.
  EXPECT_EQ(read_file(elsewhere / "second"), to_line(sample("a", 1)) + "\n");
  EXPECT_EQ(read_file(elsewhere / "target.jsonl"), to_line(sample("a", 1)) + "\n");
}

TEST(Ledger, NothingIsWrittenOutsideWhileTheFolderIsSwappedForALink) {
  TempDir dir;
  const fs::path project = dir / "project";
  const fs::path outside = dir / "outside";
  // The first append creates the folder that the swapper exchanges.
  ASSERT_TRUE(append(project, sample("first", 1)));
  fs::create_directories(outside);
  {
    corvandel::testing::FolderSwapper swapper(project / ".corvandel", outside);
    // Without this wait the appends could be over before the folder was exchanged even once.
    swapper.wait_for_first_swap();
    // An append may fail when it meets the link, so its result is dropped. The test is about where
    // the bytes go, and the block ends the swapper before the outside folder is examined.
    for (int i = 0; i < 1500; ++i) (void)append(project, sample("e" + std::to_string(i), 2));
  }
  EXPECT_EQ(tree(outside), std::set<std::string>{});
}

TEST(Ledger, ConcurrentThreadsLoseNoLineAndNoUpdate) {
  TempDir dir;
  constexpr int kWriters = 4;
  constexpr int kEach = 15;
  ASSERT_TRUE(append(dir.path(), sample("shared", 1)));
  std::vector<std::thread> threads;
  // Every thread counts in its own slot, so no lock is needed, and the slots are read after all
  // threads have joined.
  std::vector<int> failures(kWriters, 0);
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < kEach; ++i) {
        LedgerEntry entry = sample("w" + std::to_string(w) + "-" + std::to_string(i), 1);
        entry.limitations = {std::string(3000, static_cast<char>('a' + w))};  // lines longer than one read buffer
        if (!append(dir.path(), entry)) ++failures[w];
        // All threads update the same entry, so updates compete with each other as well as with
        // appends.
        if (!update_status(dir.path(), "shared", LedgerStatus::failed(std::to_string(w)))) ++failures[w];
        if (!list(dir.path(), 3)) ++failures[w];
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures, std::vector<int>(kWriters, 0));

  auto entries = list(dir.path(), std::nullopt);
  ASSERT_TRUE(entries) << entries.error().full_message();
  // The shared entry and 4 * 15 own ones make 61 entries. Each round also adds an update, so the
  // file has 1 + 2 * 60 = 121 lines, and a lost write would show in one of the two counts.
  EXPECT_EQ(entries->size(), 1u + kWriters * kEach);
  const std::string text = read_file(dir / ".corvandel/ledger.jsonl");
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1 + 2 * kWriters * kEach);
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    ASSERT_TRUE(parse_line(line)) << "interleaved line";
  }
}

// ---- other processes: tests/core/work/ledger/ledger_worker_main.cpp ----

util::Child start_worker(const std::vector<std::string>& args, bool piped_input = false) {
  // Output is piped for every worker, but input just for one that waits to be released; the others
  // inherit theirs.
  util::Command command(CORVANDEL_LEDGER_WORKER);
  command.args(args).stdout_mode(util::Stdio::Piped);
  if (piped_input) command.stdin_mode(util::Stdio::Piped);
  return util::spawn(command).value();
}

// The rest of the worker's output once it has exited successfully.
std::string finish(util::Child& child) {
  // Reading to the end comes before the wait, because a worker blocked on a full pipe would not
  // exit.
  std::string out = util::read_all(child.stdout_pipe().get()).value();
  EXPECT_EQ(util::exit_code(child.wait().value()), 0) << out;
  return out;
}

// A worker holding the project's lock until release().
class Holder {
 public:
  // Returns once the worker has reported that it holds the lock, so a process started afterwards
  // is sure to find it taken. Reading one byte at a time leaves later output in the pipe for
  // finish(). If the worker dies first, the pipe ends and the check fails instead of hanging.
  Holder(const fs::path& project, const std::string& id)
      : child_(start_worker({"hold", project.string(), id}, true)) {
    std::string said;
    char c;
    while (said != "locked\n" && ::read(child_.stdout_pipe().get(), &c, 1) == 1) said += c;
    EXPECT_EQ(said, "locked\n");
    // A canonical path needs an existing folder, and the worker has made it by the time it reports
    // the lock.
    lock_file_ = fs::canonical(project / ".corvandel") / "ledger.lock";
  }
  // Whether the process sleeps waiting for this lock, as /proc/locks shows it.
  bool keeps_waiting(pid_t pid) const {
    struct stat st {};
    if (::stat(lock_file_.c_str(), &st) != 0) return false;
    // The colon and the space mark the ends of the number, so inode 12 is not found within 112.
    // The process number below is enclosed in spaces for the same reason.
    const std::string inode = ":" + std::to_string(st.st_ino) + " ";
    const std::string process = " " + std::to_string(pid) + " ";
    std::ifstream locks("/proc/locks");
    for (std::string line; std::getline(locks, line);) {
      // In /proc/locks an arrow marks a request that is blocked behind a lock, so a process that
      // merely holds one does not match.
      if (line.find("-> FLOCK") != std::string::npos && line.find(process) != std::string::npos &&
          line.find(inode) != std::string::npos) {
        return true;
      }
    }
    return false;
  }
  // Lets the holder append its entry and exit.
  void release() {
    // Closing the pipe gives the worker the end of its input, which is its sign to go on.
    child_.stdin_pipe().reset();
    // Waiting for its exit means the entry has been written by the time release() returns.
    finish(child_);
  }

 private:
  util::Child child_;
  fs::path lock_file_;
};

// Each operation of another process waits while one process holds the lock,
// then sees what the holder wrote.
TEST(LedgerProcesses, EveryOperationWaitsForTheHolder) {
  struct Case {
    std::vector<std::string> args;  // after the project
    std::string output;
    std::vector<std::string> lines;  // the ids of the ledger's lines afterwards
    LedgerStatus held;
  };
  // The update finds "held" although that entry does not exist when the worker starts, which is
  // possible only if it looks after getting the lock. It then leaves two lines with one id.
  const std::vector<Case> cases = {
      {{"append", "waiter", "1", "0"}, "", {"held", "waiter-0"}, LedgerStatus::prepared()},
      {{"list"}, "held\n", {"held"}, LedgerStatus::prepared()},
      {{"update", "held"}, "", {"held", "held"}, LedgerStatus::launched()},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const fs::path project = dir / "project";
    Holder holder(project, "held");
    // The worker expects the project right after the name of the operation, so it is put in
    // between.
    std::vector<std::string> args = {c.args[0], project.string()};
    args.insert(args.end(), c.args.begin() + 1, c.args.end());
    util::Child waiter = start_worker(args);
    // The release must not come before the worker is blocked on the lock, or the test would show
    // nothing about waiting.
    corvandel::testing::wait_until([&] { return holder.keeps_waiting(waiter.id()); });
    EXPECT_FALSE(fs::exists(project / ".corvandel/ledger.jsonl")) << "nothing written while the lock is held";
    holder.release();
    EXPECT_EQ(finish(waiter), c.output) << c.args[0];

    const std::string text = read_file(project / ".corvandel/ledger.jsonl");
    std::vector<std::string> in_file;
    std::istringstream lines(text);
    // Every line is parsed, older versions included, whereas a listing would show "held" once.
    for (std::string line; std::getline(lines, line);) in_file.push_back(parse_line(line).value().id);
    EXPECT_EQ(in_file, c.lines) << c.args[0];
    auto entries = list(project, std::nullopt).value();
    auto held = std::find_if(entries.begin(), entries.end(), [](const LedgerEntry& e) { return e.id == "held"; });
    ASSERT_NE(held, entries.end());
    EXPECT_EQ(held->status, c.held) << c.args[0];
  }
}

// Two processes let go at the same moment append long lines side by side:
// every line whole, each process's lines in its own order.
TEST(LedgerProcesses, TwoAppendingAtOnceInterleaveNoLine) {
  TempDir dir;
  const fs::path project = dir / "project";
  constexpr int kEach = 60;
  Holder holder(project, "start");
  std::vector<util::Child> writers;
  for (const std::string name : {"one", "two"}) {
    // Sixty lines of over 20,000 bytes from each writer give torn or mixed lines a good chance to
    // appear if the lock failed.
    writers.push_back(start_worker({"append", project.string(), name, std::to_string(kEach), "20000"}));
  }
  // Both writers are seen waiting before the release, so they start to compete at the same moment.
  corvandel::testing::wait_until([&] { return holder.keeps_waiting(writers[0].id()) && holder.keeps_waiting(writers[1].id()); });
  holder.release();
  for (auto& writer : writers) finish(writer);

  const std::string text = read_file(project / ".corvandel/ledger.jsonl");
  std::map<std::string, int> next = {{"one", 0}, {"two", 0}};
  std::istringstream lines(text);
  std::string line;
  // The holder writes its entry before the others get the lock, so "start" has to be the first
  // line.
  ASSERT_TRUE(std::getline(lines, line));
  EXPECT_EQ(parse_line(line).value().id, "start");
  while (std::getline(lines, line)) {
    auto entry = parse_line(line);
    ASSERT_TRUE(entry) << "a torn line";
    // Both names have three letters, so the first three characters of an id such as "one-0" tell
    // the writer.
    const std::string name = entry->id.substr(0, 3);
    // Each writer has its own counter, so the two may alternate freely, but a missing, repeated or
    // misplaced line breaks the sequence.
    EXPECT_EQ(entry->id, name + "-" + std::to_string(next[name]++));
  }
  // Both counters must end at 60. A line under another name would add a third key here and fail
  // the comparison.
  EXPECT_EQ(next, (std::map<std::string, int>{{"one", kEach}, {"two", kEach}}));
  EXPECT_EQ(list(project, std::nullopt)->size(), 1u + 2 * kEach);
}

}  // namespace
}  // namespace corvandel::ledger
