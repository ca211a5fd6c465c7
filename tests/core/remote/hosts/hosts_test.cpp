/*
 * Checks the store of remote connections, a SQLite file under CORVANDEL_HOME, and the records in
 * it. The RemoteHostRecord tests need no file: they cover validation, the JSON form and the
 * comparison of endpoints. The RemoteHostStore tests work on a fresh home each and follow a
 * connection through its life: it is saved, a mutation claims a receipt for it, the receipt is
 * resolved, and only then can the connection be removed. A connection has at most one open
 * receipt, and its endpoint stays fixed once it is saved.
 */
#include "core/remote/hosts/hosts.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/base/util/json.h"
#include "tests/support/test_support.h"

namespace corvandel::remote::hosts {
namespace {

namespace fs = std::filesystem;
using corvandel::testing::mode_of;
using corvandel::testing::read_file;
using corvandel::testing::write_file;

constexpr const char* kHostId = "a0000000-0000-4000-8000-000000000001";
// Sorts after kHostId, which the test of the listing order depends on.
constexpr const char* kOtherHostId = "a0000000-0000-4000-8000-000000000002";
constexpr const char* kRequestId = "b0000000-0000-4000-8000-000000000001";
constexpr const char* kOtherRequestId = "b0000000-0000-4000-8000-000000000002";
constexpr const char* kSession = "c0000000-0000-4000-8000-000000000001";

// The workspace can be varied because two connections with the same endpoint can't both be saved;
// a second host needs its own folder.
RemoteHost host(std::string id = kHostId, std::string workspace = "/srv/app") {
  return RemoteHost{std::move(id), "Build box", "dev@10.1.2.3", "corvandel", std::move(workspace)};
}

// A different session with the same identity gives a request that is still a "stop" but no longer
// the same action.
control::RemoteRequest stop(std::string id = kRequestId, std::string session = kSession) {
  return control::RemoteRequest{std::move(id), "/srv/app", control::Stop{std::move(session)}};
}

template <class T>
std::string message_of(const Result<T>& result) {
  // An empty string stands for success, so tables can list passing and failing rows in one column.
  return result ? "" : result.error().message();
}

// Points CORVANDEL_HOME at a folder that does not exist yet, so the first call that opens the
// store has to create it. The path members depend on dir and must be declared after it.
class RemoteHostStore : public ::testing::Test {
 protected:
  corvandel::testing::TempDir dir;
  fs::path home = dir.path() / "home";
  corvandel::testing::ScopedEnv home_env{"CORVANDEL_HOME", home.string()};
  fs::path file = home / "remote-hosts.sqlite3";

  std::vector<std::string> ids() {
    std::vector<std::string> out;
    // Kept in a local because a range-for directly over list_hosts().value() could walk a vector
    // whose owning temporary is already gone.
    const std::vector<RemoteHost> hosts = list_hosts().value();
    for (const RemoteHost& h : hosts) out.push_back(h.id);
    return out;
  }
};

TEST(RemoteHostRecord, ValidateGivesTheFirstFailingChecksMessage) {
  const std::string lane_chars = "SSH host may only contain letters, digits, '@', '.', '-', '_', ':' and brackets";
  const std::string label = "Use a host label of 1–120 bytes";
  const std::string executable = "Remote executable must be corvandel or an absolute path";
  const std::string project = "Remote project must be an absolute path without control characters";
  struct Case {
    std::function<void(RemoteHost&)> change;
    std::string message;
  };
  // Each row changes one field of a valid host, and limits are tested on both sides. Paths may
  // have 4096 bytes: a slash and 4095 letters pass, one letter more fails. In the last row the
  // slash, 4093 letters and one bad byte are 4095 raw bytes, but they count as 1 + 4093 + 3 = 4097
  // and are refused.
  const std::vector<Case> cases = {
      {[](RemoteHost&) {}, ""},
      {[](RemoteHost& h) { h.id = "{A0000000-0000-4000-8000-000000000001}"; }, ""},
      {[](RemoteHost& h) { h.id = "host-1"; }, "Invalid remote host identity"},
      {[](RemoteHost& h) { h.label = std::string(120, 'x'); }, ""},
      {[](RemoteHost& h) { h.label = "  spaced  "; }, ""},
      {[](RemoteHost& h) { h.label = std::string(121, 'x'); }, label},
      {[](RemoteHost& h) {
         h.label.clear();
         // The euro sign takes three bytes in UTF-8, so this label has 120 characters but 360
         // bytes. The limit is on bytes.
         for (int i = 0; i < 120; ++i) h.label += "€";
       },
       label},
      {[](RemoteHost& h) { h.label = " \t "; }, label},
      {[](RemoteHost& h) { h.label = "tab\there"; }, label},
      {[](RemoteHost& h) { h.label = "c1\xc2\x85"; }, label},
      {[](RemoteHost& h) { h.ssh_host = "user@[fe80::1]"; }, ""},
      {[](RemoteHost& h) { h.ssh_host = "build_box.example-1:22"; }, ""},
      {[](RemoteHost& h) { h.ssh_host = "  "; }, "SSH host must not be empty"},
      {[](RemoteHost& h) { h.ssh_host = "-oProxyCommand=x"; }, "SSH host must not start with '-' (looks like an option)"},
      {[](RemoteHost& h) { h.ssh_host = "dev @host"; }, lane_chars},
      // Stored and passed to ssh untrimmed, so white space around the host
      // is refused as well.
      {[](RemoteHost& h) { h.ssh_host = " dev@10.1.2.3"; }, lane_chars},
      {[](RemoteHost& h) { h.ssh_host = "dev@10.1.2.3\n"; }, lane_chars},
      {[](RemoteHost& h) { h.ssh_host = std::string(256, 'h'); }, ""},
      {[](RemoteHost& h) { h.ssh_host = std::string(257, 'h'); }, "SSH host is too long"},
      {[](RemoteHost& h) { h.binary = "/opt/corvandel/bin/corvandel"; }, ""},
      {[](RemoteHost& h) { h.binary = "bin/corvandel"; }, executable},
      {[](RemoteHost& h) { h.binary = " corvandel"; }, executable},
      {[](RemoteHost& h) { h.binary = "/opt/x\ny"; }, "remote command must be a single line"},
      {[](RemoteHost& h) { h.binary = "/opt/\x01"; }, "Invalid remote executable path"},
      {[](RemoteHost& h) { h.binary = "/" + std::string(4095, 'b'); }, ""},
      {[](RemoteHost& h) { h.binary = "/" + std::string(4096, 'b'); }, "Invalid remote executable path"},
      {[](RemoteHost& h) { h.workspace = "/" + std::string(4095, 'w'); }, ""},
      {[](RemoteHost& h) { h.workspace = "/" + std::string(4096, 'w'); }, project},
      {[](RemoteHost& h) { h.workspace = "srv/app"; }, project},
      {[](RemoteHost& h) { h.workspace = "/srv/a\x7f"; }, project},
      // An invalid byte counts as the three bytes of U+FFFD.
      {[](RemoteHost& h) { h.workspace = "/" + std::string(4093, 'w') + "\xff"; }, project},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // A fresh host for each row, so no change carries over into the next one.
    RemoteHost h = host();
    cases[i].change(h);
    // The index identifies the row, as a lambda has nothing useful to print.
    EXPECT_EQ(message_of(h.validate()), cases[i].message) << "case " << i;
  }
}

TEST(RemoteHostRecord, ReadsObjectsAndFiveArraysStrictlyAndWritesCompactObjects) {
  const std::string written =
      R"({"id":"a0000000-0000-4000-8000-000000000001","label":"Build box","sshHost":"dev@10.1.2.3",)"
      R"("binary":"corvandel","workspace":"/srv/app"})";
  // The keys come out in field order and not sorted, so this comparison also fixes the order in
  // which the record is written.
  EXPECT_EQ(host_to_json(host()).dump(), written);
  struct Case {
    const char* text;
    bool valid;
  };
  // Objects may have their keys in any order but need exactly the five known ones. Arrays go by
  // position and need exactly five elements. A null is not taken for a string.
  const Case cases[] = {
      {R"({"workspace":"/srv/app","binary":"corvandel","sshHost":"dev@10.1.2.3","label":"Build box",)"
       R"("id":"a0000000-0000-4000-8000-000000000001"})",
       true},
      {R"(["a0000000-0000-4000-8000-000000000001","Build box","dev@10.1.2.3","corvandel","/srv/app"])", true},
      {R"(["a0000000-0000-4000-8000-000000000001","Build box","dev@10.1.2.3","corvandel"])", false},
      {R"(["a0000000-0000-4000-8000-000000000001","Build box","dev@10.1.2.3","corvandel","/srv/app",1])", false},
      {R"({"id":"a0000000-0000-4000-8000-000000000001","label":"Build box","sshHost":"dev@10.1.2.3",)"
       R"("binary":"corvandel"})",
       false},
      {R"({"id":"a0000000-0000-4000-8000-000000000001","label":"Build box","sshHost":"dev@10.1.2.3",)"
       R"("binary":"corvandel","workspace":"/srv/app","port":22})",
       false},
      {R"({"id":"a0000000-0000-4000-8000-000000000001","label":null,"sshHost":"dev@10.1.2.3",)"
       R"("binary":"corvandel","workspace":"/srv/app"})",
       false},
      {R"("a0000000-0000-4000-8000-000000000001")", false},
  };
  for (const Case& c : cases) {
    Result<RemoteHost> read = read_host(nlohmann::json::parse(c.text));
    EXPECT_EQ(read.has_value(), c.valid) << c.text;
    if (read) {
      // Both accepted forms must give the same record, which shows that the array positions map to
      // the right fields.
      EXPECT_EQ(*read, host());
    }
  }
  // The id "x" is no UUID either, yet the message names the missing field.
  EXPECT_EQ(message_of(read_host(nlohmann::json::parse(R"({"id":"x","label":"l","sshHost":"h","binary":"b"})"))),
            "missing field `workspace`");
}

TEST(RemoteHostRecord, EndpointsCompareHostAndBinaryExactlyAndWorkspacesByComponent) {
  struct Case {
    std::function<void(RemoteHost&)> change;
    bool same;
  };
  // Label and identity are not part of the endpoint. Doubled slashes, a trailing slash and "."
  // drop out of the workspace, but ".." is not folded: if /srv/x is a link, /srv/x/../app may be
  // another folder than /srv/app. Case counts in each part.
  const std::vector<Case> cases = {
      {[](RemoteHost& h) { h.label = "Another name"; }, true},
      {[](RemoteHost& h) { h.id = kOtherHostId; }, true},
      {[](RemoteHost& h) { h.workspace = "/srv/app/"; }, true},
      {[](RemoteHost& h) { h.workspace = "/srv//app"; }, true},
      {[](RemoteHost& h) { h.workspace = "/srv/./app"; }, true},
      {[](RemoteHost& h) { h.workspace = "/srv/x/../app"; }, false},
      {[](RemoteHost& h) { h.workspace = "/srv/App"; }, false},
      {[](RemoteHost& h) { h.ssh_host = "Dev@10.1.2.3"; }, false},
      {[](RemoteHost& h) { h.binary = "/usr/bin/corvandel"; }, false},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    RemoteHost h = host();
    cases[i].change(h);
    EXPECT_EQ(same_endpoint(host(), h), cases[i].same) << "case " << i;
  }
}

TEST_F(RemoteHostStore, OpeningCreatesThePrivateFileWithItsSchema) {
  util::Database store = db().value();
  EXPECT_EQ(mode_of(home), 0700u);
  EXPECT_EQ(mode_of(file), 0600u);
  // SQLite reports FULL as 2: it syncs at the critical moments, so a committed receipt survives a
  // power loss. "delete" is the rollback journal that is removed after each transaction.
  EXPECT_EQ(store.pragma("synchronous").value(), "2");
  EXPECT_EQ(store.pragma("journal_mode").value(), "delete");
  // Ordered by rowid, the tables appear in the order they were created.
  util::Statement schema = store.prepare("SELECT sql FROM sqlite_master ORDER BY rowid").value();
  std::vector<std::string> statements;
  while (schema.step().value() == util::StepResult::Row) {
    // SQLite makes an index of its own for each TEXT PRIMARY KEY and lists it with a NULL sql
    // column; those rows are skipped.
    if (!schema.column_is_null(0)) statements.push_back(schema.column_text(0));
  }
  // SQLite keeps the text of CREATE TABLE, so even a change of spacing in the schema shows up
  // here.
  EXPECT_EQ(statements, (std::vector<std::string>{
                            "CREATE TABLE hosts (id TEXT PRIMARY KEY, body TEXT NOT NULL)",
                            "CREATE TABLE pending_requests (id TEXT PRIMARY KEY, host_id TEXT NOT NULL, action "
                            "TEXT NOT NULL, digest TEXT NOT NULL)"}));
}

TEST_F(RemoteHostStore, OpeningTightensAWideFileAndRefusesLinksAndSharedFiles) {
  fs::create_directories(home);
  // The first call only creates the file, so there is something to widen. The second one has to
  // put the mode back to 0600.
  ASSERT_TRUE(list_hosts().has_value());
  ::chmod(file.c_str(), 0644);
  ASSERT_TRUE(list_hosts().has_value());
  EXPECT_EQ(mode_of(file), 0600u);

  const std::string unavailable = "Remote connections unavailable (" + file.string() + "): ";
  // A second hard link makes the file reachable under another name, which the mode of the home
  // folder does not cover, so the store is refused.
  fs::create_hard_link(file, dir.path() / "second-name");
  EXPECT_EQ(message_of(list_hosts()), unavailable + "Remote storage must be a private regular file");
  // Back to a single link, so the next refusal can only be due to the symbolic link.
  fs::remove(dir.path() / "second-name");

  const fs::path elsewhere = dir.path() / "elsewhere.sqlite3";
  fs::rename(file, elsewhere);
  fs::create_symlink(elsewhere, file);
  // This is the system's text for ELOOP, which open() gives for a symbolic link when told not to
  // follow one.
  EXPECT_EQ(message_of(list_hosts()), unavailable + "Too many levels of symbolic links");
  fs::remove(file);

  const fs::path real_home = dir.path() / "real-home";
  fs::create_directories(real_home);
  // Overrides the fixture's home for the rest of the test.
  corvandel::testing::ScopedEnv linked_home("CORVANDEL_HOME", (dir.path() / "linked-home").string());
  fs::create_directory_symlink(real_home, dir.path() / "linked-home");
  EXPECT_EQ(message_of(list_hosts()), "Remote connections unavailable (" +
                                          (dir.path() / "linked-home/remote-hosts.sqlite3").string() +
                                          "): Remote storage must be a real directory");
  // The refusal has to come before the file is created, or a store would appear behind the link.
  EXPECT_FALSE(fs::exists(real_home / "remote-hosts.sqlite3"));
}

TEST_F(RemoteHostStore, SavingAddsUpdatesLabelsAndListsInIdOrder) {
  // Saved in reverse order, so the listing below can't be right by insertion order alone.
  ASSERT_TRUE(save_host(host(kOtherHostId, "/srv/two")).has_value());
  RemoteHost first = host();
  // The label is stored as given; the spaces around it are not trimmed.
  first.label = "  spaced  ";
  ASSERT_TRUE(save_host(first).has_value());
  EXPECT_EQ(ids(), (std::vector<std::string>{kHostId, kOtherHostId}));
  EXPECT_EQ(list_hosts().value().front(), first);

  first.label = "Renamed";
  // The trailing slash names the same folder, so this counts as the same endpoint and the save
  // goes through as an update.
  first.workspace = "/srv/app/";
  ASSERT_TRUE(save_host(first).has_value());
  EXPECT_EQ(list_hosts().value().front(), first);
}

TEST_F(RemoteHostStore, SavingRefusesEndpointChangesDuplicatesAndTheThirtyThirdConnection) {
  ASSERT_TRUE(save_host(host()).has_value());
  const std::string changed =
      "A saved connection’s endpoint cannot change; its request receipts belong to that SSH host and project";
  // Each change touches one part of the endpoint under the same identity, so each part is shown to
  // be fixed on its own.
  for (auto change : std::vector<std::function<void(RemoteHost&)>>{
           [](RemoteHost& h) { h.workspace = "/srv/other"; }, [](RemoteHost& h) { h.ssh_host = "dev@10.1.2.4"; },
           [](RemoteHost& h) { h.binary = "/opt/corvandel"; }}) {
    RemoteHost h = host();
    change(h);
    EXPECT_EQ(message_of(save_host(h)), changed);
  }
  // Here the identity is new but the endpoint is taken; the trailing slash does not make it a
  // different one.
  EXPECT_EQ(message_of(save_host(host(kOtherHostId, "/srv/app/"))),
            "This SSH project connection is already saved; use its existing identity and receipts");

  // One connection is already stored, so 2 to 32 fill the store to exactly 32. This also shows
  // that the refused saves above stored nothing: a leftover row would make the last save fail.
  for (int i = 2; i <= 32; ++i) {
    // 36 characters of a UUID and the terminating zero. The number is padded to fill the last
    // group, so 2 gives 000000000002.
    char id[37];
    std::snprintf(id, sizeof id, "a0000000-0000-4000-8000-%012d", i);
    ASSERT_TRUE(save_host(host(id, "/srv/p" + std::to_string(i))).has_value()) << i;
  }
  EXPECT_EQ(message_of(save_host(host("a0000000-0000-4000-8000-000000000099", "/srv/p99"))),
            "At most 32 remote project connections can be saved");
  // The limit applies to new connections only; an update to a stored one still works when the
  // store is full and leaves the count at 32.
  RemoteHost again = host();
  again.label = "Still allowed";
  EXPECT_TRUE(save_host(again).has_value());
  EXPECT_EQ(ids().size(), 32u);
}

TEST_F(RemoteHostStore, ARowThatDoesNotParseFailsListsAndSavesAndIsLeftAlone) {
  ASSERT_TRUE(save_host(host()).has_value());
  {
    // The inner scope closes this connection before the file's bytes are read for the comparison.
    util::Database store = db().value();
    // Valid JSON but not a valid host, so the failure comes from reading the record.
    ASSERT_TRUE(store.exec("UPDATE hosts SET body='{\"id\":1}'").has_value());
  }
  const std::string before = read_file(file);
  EXPECT_FALSE(list_hosts().has_value());
  // The new host is fine in itself; the save fails because of the damaged row beside it.
  EXPECT_FALSE(save_host(host(kOtherHostId, "/srv/two")).has_value());
  // Compares the whole file, so the bad row is neither repaired nor dropped, and nothing is added.
  EXPECT_EQ(read_file(file), before);
}

TEST_F(RemoteHostStore, OneUnconfirmedRequestPerConnectionAndTheSameRequestPassesAgain) {
  ASSERT_TRUE(save_host(host()).has_value());
  ASSERT_TRUE(save_host(host(kOtherHostId, "/srv/two")).has_value());
  ASSERT_TRUE(claim_pending(host(), stop()).has_value());
  // Repeating the same claim succeeds and adds no second receipt, which lets a request with an
  // unknown outcome be sent again.
  ASSERT_TRUE(claim_pending(host(), stop()).has_value());
  EXPECT_EQ(pending_requests().value(), (std::vector<PendingRequest>{{kHostId, kRequestId, "stop"}}));

  const std::string different = "Pending request identity belongs to a different remote action";
  // Both are a "stop" under one identity, but for different sessions. The action's name alone does
  // not make two requests the same.
  EXPECT_EQ(message_of(claim_pending(host(), stop(kRequestId, "c0000000-0000-4000-8000-000000000002"))), different);
  // A request identity belongs to one connection, so the same request can't be claimed for
  // another, even one without a receipt.
  EXPECT_EQ(message_of(claim_pending(host(kOtherHostId, "/srv/two"), stop())), different);
  EXPECT_EQ(message_of(claim_pending(host(), stop(kOtherRequestId))),
            "Check or explicitly resolve this connection’s unconfirmed request before issuing another action");
  // The block is per connection: the open receipt of the first host does not hold up the second.
  ASSERT_TRUE(claim_pending(host(kOtherHostId, "/srv/two"), stop(kOtherRequestId)).has_value());
  EXPECT_EQ(pending_requests().value(), (std::vector<PendingRequest>{{kHostId, kRequestId, "stop"},
                                                                     {kOtherHostId, kOtherRequestId, "stop"}}));
}

// Each claim opens its own connection, as requests from several windows do;
// the write lock taken at BEGIN lets exactly one of them record a receipt.
TEST_F(RemoteHostStore, OfConcurrentClaimsForOneConnectionExactlyOneIsRecorded) {
  ASSERT_TRUE(save_host(host()).has_value());
  constexpr int kClaims = 6;
  // Sized before the threads start, so each thread writes its own element and the vector never
  // reallocates under them. No lock is needed.
  std::vector<std::string> messages(kClaims);
  std::vector<std::thread> threads;
  for (int i = 0; i < kClaims; ++i) {
    // The index is copied because the loop variable moves on while the thread runs; the vector is
    // shared by reference and outlives the threads through join().
    threads.emplace_back([&messages, i] {
      char id[37];
      // Every thread uses its own identity, 10 to 15, because repeated claims of one request would
      // all succeed.
      std::snprintf(id, sizeof id, "b0000000-0000-4000-8000-%012d", i + 10);
      messages[i] = message_of(claim_pending(host(), stop(id)));
    });
  }
  for (std::thread& thread : threads) thread.join();
  const auto recorded = std::count(messages.begin(), messages.end(), "");
  const auto refused =
      std::count(messages.begin(), messages.end(),
                 "Check or explicitly resolve this connection’s unconfirmed request before issuing another action");
  EXPECT_EQ(recorded, 1);
  // The losers must get the ordinary refusal. A claim that failed because the database was locked
  // would have another message and make this count too low.
  EXPECT_EQ(refused, kClaims - 1);
  EXPECT_EQ(pending_requests().value().size(), 1u);
}

TEST_F(RemoteHostStore, ClaimsNeedTheSavedConnectionWithTheSameEndpoint) {
  EXPECT_EQ(message_of(claim_pending(host(), stop())), "Remote connection was removed");
  ASSERT_TRUE(save_host(host()).has_value());
  RemoteHost moved = host();
  moved.workspace = "/srv/elsewhere";
  // The claim compares the caller's copy of the host with the stored one, so a request can't go
  // out to an endpoint other than the saved one.
  EXPECT_EQ(message_of(claim_pending(moved, stop())), "Remote connection changed before dispatch");
  RemoteHost renamed = host();
  // The label is not part of the endpoint, so an outdated label does not stop a claim.
  renamed.label = "Only the label differs";
  EXPECT_TRUE(claim_pending(renamed, stop()).has_value());
  EXPECT_EQ(pending_requests().value().size(), 1u);
}

TEST_F(RemoteHostStore, AConnectionWithAReceiptIsRemovedOnlyAfterItIsResolved) {
  ASSERT_TRUE(save_host(host()).has_value());
  ASSERT_TRUE(claim_pending(host(), stop()).has_value());
  EXPECT_EQ(message_of(remove_host(kHostId)), "Resolve this connection’s unconfirmed requests before removing it");
  EXPECT_EQ(ids(), (std::vector<std::string>{kHostId}));
  // Neither this call nor the next one matches the receipt, as each has only one of the two
  // identities right. They succeed but remove nothing, which the count below confirms.
  ASSERT_TRUE(resolve_pending(kHostId, kOtherRequestId).has_value());
  ASSERT_TRUE(resolve_pending(kOtherHostId, kRequestId).has_value());
  EXPECT_EQ(pending_requests().value().size(), 1u);
  ASSERT_TRUE(resolve_pending(kHostId, kRequestId).has_value());
  EXPECT_TRUE(pending_requests().value().empty());
  ASSERT_TRUE(remove_host(kHostId).has_value());
  EXPECT_TRUE(ids().empty());

  // Removing a connection that was never saved is no error, so a repeated removal does no harm. A
  // malformed identity is an error in both functions.
  EXPECT_TRUE(remove_host(kOtherHostId).has_value());
  EXPECT_FALSE(remove_host("not-a-uuid").has_value());
  EXPECT_FALSE(resolve_pending("not-a-uuid", kRequestId).has_value());
  EXPECT_FALSE(resolve_pending(kHostId, "not-a-uuid").has_value());
}

}  // namespace
}  // namespace corvandel::remote::hosts
