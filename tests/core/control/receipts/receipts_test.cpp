/*
 * Exercises a hash-chained log of JSON lines against real files in temporary directories. Tests
 * add entries with append_at, sometimes mixing in lines written by hand, then read them back with
 * read_all, which gives the whole log oldest first, or with list_at, which gives a page newest
 * first. The entries hang together through body_hash: each stored hash must match a recomputed
 * one, and each prev must equal the hash before it, starting from 64 zeros. File modes, a symbolic
 * link, damaged lines and writers in parallel are checked as well.
 */
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/control/receipts/receipts.h"
#include "tests/support/test_support.h"

namespace corvandel::control::receipts {
namespace {

namespace fs = std::filesystem;
using corvandel::testing::read_file;
using corvandel::testing::TempDir;
using corvandel::testing::write_file;
using nlohmann::json;

// The mask drops the file type and keeps the permission bits, so a regular file's 0100600 compares
// as 0600.
unsigned mode_of(const fs::path& path) {
  struct stat info {};
  ::stat(path.c_str(), &info);
  return info.st_mode & 07777;
}

// Entries differ by request_id, which the listing test reads back from args to tell them apart.
// Leaving project out gives a draft without one.
Draft approval(std::string request_id, std::optional<std::string> project = std::nullopt) {
  return Draft{"desktop", "approve", "approve_permission",
               json{{"request_id", std::move(request_id)}, {"decision", "allow"}, {"tool_name", "Bash"}},
               "ok", std::move(project), "c1"};
}

// Cuts the text after each newline and leaves the newline out: for "ab\ncd\n" the cuts fall at 2
// and 5, giving "ab" and "cd". Blank lines come out as empty strings, so a caller's count would
// show them.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = text.find('\n', start);
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// Every line's hash is its own, and names the hash of the line before.
void expect_intact_chain(const std::vector<Receipt>& receipts) {
  // The first receipt has no predecessor and names 64 zeros instead. An empty list passes this
  // check, so callers also check how many receipts they read.
  std::string prev(64, '0');
  for (const Receipt& receipt : receipts) {
    EXPECT_EQ(receipt.prev, prev) << receipt.id;
    // The link above catches a line removed or moved; recomputing the hash catches a field edited
    // in place.
    EXPECT_EQ(body_hash(receipt), receipt.hash) << receipt.id;
    prev = receipt.hash;
  }
}

// The digest is a fixed constant, so a change in how body_hash lays out its input fails here even
// if appending and reading still agree with each other.
TEST(ConnectorReceipts, TheBodyHashCoversPrevAndTheNinePartsBetweenUnitSeparators) {
  Receipt receipt{"i", 5, "p", "c", "s", "t", nullptr, "o", std::nullopt, std::nullopt, ""};
  EXPECT_EQ(body_hash(receipt), "d8038bf44ca4489158467268c23b2db6378a79c7d196aeb3da8d8f0199ed8de2");
  // An empty project hashes like none; a different one does not.
  receipt.project = "";
  EXPECT_EQ(body_hash(receipt), "d8038bf44ca4489158467268c23b2db6378a79c7d196aeb3da8d8f0199ed8de2");
  receipt.project = "x";
  // Because the project is hashed, a receipt cannot be moved to another project without breaking
  // its hash.
  EXPECT_NE(body_hash(receipt), "d8038bf44ca4489158467268c23b2db6378a79c7d196aeb3da8d8f0199ed8de2");
}

TEST(ConnectorReceipts, AppendsLinkEachLineToTheLastInAPrivateFileOfAPrivateHome) {
  TempDir temp;
  const fs::path log = temp / "home/connector-receipts.jsonl";
  // Neither the log nor its directory exists yet: that reads as an empty log, not as an error, and
  // the first append has to create both.
  EXPECT_TRUE(read_all(log)->empty());
  // The keys of args are given out of order on purpose. nlohmann::json keeps object keys sorted,
  // so the stored line shows b, decision, tool_name, and a before z inside b.
  auto first = append_at(log, Draft{"desktop", "approve", "approve_permission",
                                    json{{"tool_name", "Bash"}, {"decision", "deny"}, {"b", {{"z", 1}, {"a", 2}}}},
                                    "ok", std::nullopt, std::nullopt});
  ASSERT_TRUE(first) << first.error().full_message();
  auto second = append_at(log, approval("r2", "/p"));
  ASSERT_TRUE(second);
  EXPECT_EQ(first->prev, std::string(64, '0'));
  EXPECT_EQ(first->id.size(), 36u);
  EXPECT_EQ(second->prev, first->hash);
  EXPECT_EQ(mode_of(log), 0600u);
  EXPECT_EQ(mode_of(log.parent_path()), 0700u);

  std::vector<std::string> lines = lines_of(read_file(log));
  ASSERT_EQ(lines.size(), 2u);
  // Pins the exact text of a line: the order of the fields, null for an absent project or detail,
  // and the hash last.
  EXPECT_EQ(lines[0], R"({"id":")" + first->id + R"(","ts":)" + std::to_string(first->ts) + R"(,"prev":")" +
                          std::string(64, '0') +
                          R"(","client":"desktop","scope":"approve","tool":"approve_permission",)"
                          R"("args":{"b":{"a":2,"z":1},"decision":"deny","tool_name":"Bash"},"outcome":"ok",)"
                          R"("project":null,"detail":null,"hash":")" + first->hash + R"("})");
  auto read = read_all(log);
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, (std::vector<Receipt>{*first, *second}));
  expect_intact_chain(*read);
}

TEST(ConnectorReceipts, BlankLinesAreSkippedAndAMissingOrNullProjectReadsTheSame) {
  TempDir temp;
  const fs::path log = temp / "connector-receipts.jsonl";
  auto first = append_at(log, approval("r1"));
  ASSERT_TRUE(first);
  // A line written by hand without "project" and "detail", then blank lines.
  Receipt by_hand{"h", 9, first->hash, "cli", "s", "t", json::array({1}), "ok", std::nullopt, std::nullopt, ""};
  // Hashed with project and detail absent, while the line below lacks both keys, so the two ways
  // of having none must give the same hash.
  by_hand.hash = body_hash(by_hand);
  // The log already ends in a newline, so this adds an empty line and one of two spaces. The key
  // "extra" is unknown to the reader and must be passed over.
  std::string text = read_file(log) + "\n  \n" +
                     R"({"id":"h","ts":9,"prev":")" + first->hash +
                     R"(","client":"cli","scope":"s","tool":"t","args":[1],"outcome":"ok","hash":")" + by_hand.hash +
                     R"(","extra":1})" "\n\n";
  write_file(log, text, 0600);
  auto next = append_at(log, approval("r3"));
  ASSERT_TRUE(next) << next.error().full_message();
  // The append has to look past the trailing blank lines to find the last receipt to link to.
  EXPECT_EQ(next->prev, by_hand.hash);
  auto read = read_all(log);
  ASSERT_TRUE(read);
  ASSERT_EQ(read->size(), 3u);
  EXPECT_EQ((*read)[1], by_hand);
  expect_intact_chain(*read);
}

TEST(ConnectorReceipts, ADamagedLineRefusesEveryAppendAndListingAndIsLeftAsItWas) {
  TempDir temp;
  const fs::path log = temp / "connector-receipts.jsonl";
  ASSERT_TRUE(append_at(log, approval("r1")));
  const std::string good = read_file(log);
  // After the labelled case come text that is not JSON, a repeated id key, a negative ts and a
  // line without args. A null args is accepted, as the hash test's receipt has one, but the key
  // must be there.
  for (const std::string& damaged : {
           std::string("{\"id\":\"x\"}\n"),                       // keys missing
           std::string("not json\n"),
           std::string(R"({"id":"i","id":"j","ts":1,"prev":"p","client":"c","scope":"s","tool":"t","args":null,"outcome":"o","hash":"h"})" "\n"),
           std::string(R"({"id":"i","ts":-1,"prev":"p","client":"c","scope":"s","tool":"t","args":null,"outcome":"o","hash":"h"})" "\n"),
           std::string(R"({"id":"i","ts":1,"prev":"p","client":"c","scope":"s","tool":"t","outcome":"o","hash":"h"})" "\n"),
       }) {
    // Each turn rebuilds the file from the good line. The mode is 0644 because a successful append
    // would tighten it to 0600, so finding 0644 afterwards shows that the refusal came first.
    write_file(log, good + damaged, 0644);
    auto appended = append_at(log, approval("r2"));
    ASSERT_FALSE(appended) << damaged;
    EXPECT_EQ(appended.error().message(), "corrupt receipt line") << damaged;
    EXPECT_EQ(read_file(log), good + damaged);
    EXPECT_EQ(mode_of(log), 0644u);
    EXPECT_FALSE(list_at(log, std::nullopt, 20)) << damaged;
  }
}

TEST(ConnectorReceipts, AWideOpenLogBecomesPrivateAndALinkIsNotFollowed) {
  TempDir temp;
  const fs::path log = temp / "connector-receipts.jsonl";
  // The file exists before the append, so its mode has to be corrected, not just chosen at
  // creation.
  write_file(log, "", 0644);
  ASSERT_TRUE(append_at(log, approval("r1")));
  EXPECT_EQ(mode_of(log), 0600u);

  const fs::path linked = temp / "linked.jsonl";
  fs::create_symlink(log, linked);
  const std::string before = read_file(log);
  // The link leads to a log that accepts appends under its own name, so the link itself is the
  // reason for the refusal.
  EXPECT_FALSE(append_at(linked, approval("r2")));
  EXPECT_EQ(read_file(log), before);
}

TEST(ConnectorReceipts, ListingIsNewestFirstFilteredByTheExactProjectAndCut) {
  TempDir temp;
  const fs::path log = temp / "connector-receipts.jsonl";
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(append_at(log, approval("p" + std::to_string(i), "p")));
  ASSERT_TRUE(append_at(log, approval("q", "p/")));
  ASSERT_TRUE(append_at(log, approval("none")));

  auto ids = [&](const std::optional<std::string>& project, std::size_t limit) {
    std::vector<std::string> listed;
    auto receipts = list_at(log, project, limit);
    EXPECT_TRUE(receipts);
    for (const Receipt& r : *receipts) listed.push_back(r.args.at("request_id"));
    return listed;
  };
  // The filter runs before the cut. The newest three of all twelve are none, q and p9, so cutting
  // first would leave only p9.
  EXPECT_EQ(ids("p", 3), (std::vector<std::string>{"p9", "p8", "p7"}));
  EXPECT_EQ(ids("p/", 20), (std::vector<std::string>{"q"}));
  // No project means no filter, which also lets through receipts that have none.
  EXPECT_EQ(ids(std::nullopt, 2), (std::vector<std::string>{"none", "q"}));
  EXPECT_TRUE(ids("p", 0).empty());
  EXPECT_TRUE(list_at(temp / "missing.jsonl", std::nullopt, 5)->empty());
}

// A page is read from the log's end: a damaged line before it, which the
// whole log's reading refuses, is never reached.
TEST(ConnectorReceipts, APageReadsOnlyAsFarBackAsItsReceipts) {
  TempDir temp;
  const fs::path log = temp / "connector-receipts.jsonl";
  // Two damaged lines lead the log, the second a byte that is not valid UTF-8. The receipts are
  // built by hand because append_at refuses a damaged log.
  std::string text = "not json\n\xff\n";
  std::string prev(64, '0');
  for (const std::string id : {"a", "b", "c"}) {
    Receipt receipt{id, 7, prev, "desktop", "approve", "approve_permission", nullptr, "ok", "p", std::nullopt, ""};
    receipt.hash = body_hash(receipt);
    text += receipt.to_json().dump() + "\n \n";
    prev = receipt.hash;
  }
  write_file(log, text, 0600);
  ASSERT_FALSE(read_all(log));

  auto page = list_at(log, "p", 2);
  ASSERT_TRUE(page) << page.error().full_message();
  ASSERT_EQ(page->size(), 2u);
  EXPECT_EQ((*page)[0].id, "c");
  EXPECT_EQ((*page)[1].id, "b");
  // Only three receipts exist, so a page of four reads on into the damaged lines and fails instead
  // of returning the three.
  EXPECT_FALSE(list_at(log, "p", 4));
}

TEST(ConnectorReceipts, AppendsFromThreadsAndAnotherProcessKeepOneUnbrokenChain) {
  TempDir temp;
  const fs::path log = temp / "connector-receipts.jsonl";
  constexpr int kEach = 15;
  // Forked before any thread starts, so the child owns nothing locked.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    bool ok = true;
    // A failed expectation in the child would not reach the parent's test result, so the child
    // reports through its exit status. It leaves by _exit, which skips the exit handlers and
    // buffered output copied from the parent.
    for (int i = 0; i < 2 * kEach; ++i) ok = ok && append_at(log, approval("process")).has_value();
    ::_exit(ok ? 0 : 1);
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) EXPECT_TRUE(append_at(log, approval("thread")));
    });
  }
  for (std::thread& thread : threads) thread.join();
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_EQ(status, 0);
  auto read = read_all(log);
  ASSERT_TRUE(read);
  // Two threads of 15 and a child of 30 make 60 receipts, which is 4 * 15.
  EXPECT_EQ(read->size(), 4u * kEach);
  // Two writers linking to the same predecessor would fail here, so finding the last hash and
  // writing the new line must be one step across threads and processes.
  expect_intact_chain(*read);
}

}  // namespace
}  // namespace corvandel::control::receipts
