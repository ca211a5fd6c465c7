// corvandel-probe ledger list as a whole process on a project's ledger.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/base/util/json.h"
#include "core/base/util/process.h"
#include "core/work/ledger/ledger.h"
#include "tests/e2e/probe_run.h"
#include "tests/support/test_support.h"

namespace corvandel {
namespace {

namespace fs = std::filesystem;
using testing::probe_e2e::finish_probe;
using testing::probe_e2e::ProbeRun;

// Runs the probe's ledger command as a child process and compares its exit code and output with
// ledgers the tests write through the library. probe_ledger puts the given arguments after the
// word ledger, gives the child no input and pipes both output streams, which finish_probe
// collects. Entries have to be appended before the probe starts, since it shares nothing with the
// test but the files on disk.
ProbeRun probe_ledger(const std::vector<std::string>& args) {
  util::Command command(CORVANDEL_PROBE_BINARY);
  command.arg("ledger").args(args);
  command.stdout_mode(util::Stdio::Piped).stderr_mode(util::Stdio::Piped).stdin_mode(util::Stdio::Null);
  command.process_group(0);
  return finish_probe(util::spawn(command).value());
}

// Fixed values let a test spell out the expected text. The time is set after prepared, so the
// order rests on the given ts and not on the clock; the id is left as it was made.
ledger::LedgerEntry entry(const fs::path& project, std::uint64_t ts) {
  auto out = ledger::LedgerEntry::prepared("claude", "s", "codex", project.string(), "main", std::nullopt, "h.md",
                                           std::string(64, 'f'), "full", {"one"}, {}, false);
  out.ts = ts;
  return out;
}

TEST(LedgerProbe, PrintsTheEntriesNewestFirstInTheValueForm) {
  corvandel::testing::TempDir dir;
  const fs::path project = dir / "project";
  ledger::LedgerEntry older = entry(project, 10);
  ledger::LedgerEntry newer = entry(project, 20);
  newer.status = ledger::LedgerStatus::failed("target launch failed");
  newer.redactions.add("token", 2);
  newer.memory_fingerprint = "abc";
  newer.memory_saved_chars = 40;
  // The older entry is appended first, so output in the order of writing would fail the
  // newest-first check.
  ASSERT_TRUE(ledger::append(project, older));
  ASSERT_TRUE(ledger::append(project, newer));

  const std::string project_text = project.string();
  // Keys stand in alphabetical order, as nlohmann's default objects sort them. Empty fields such
  // as chain_id are expected as null, not left out.
  const std::string newer_value =
      R"({"auto":false,"chain_id":null,"fidelity":"full","git_branch":"main","git_head":null,"handoff_path":"h.md",)"
      R"("id":")" + newer.id + R"(","kind":"handoff","limitations":["one"],"memory_fingerprint":"abc",)"
      R"("memory_saved_chars":40,"note_present":false,"prompt_sha256":")" + std::string(64, 'f') +
      R"(","redactions":{"token":2},"source_agent":"claude","source_session":"s",)"
      R"("status":{"reason":"target launch failed","state":"failed"},"target_agent":"codex","ts":20,)"
      R"("workspace":")" + project_text + R"("})";
  // With a limit of 1 only the entry with ts 20 remains.
  const ProbeRun one = probe_ledger({"list", project_text, "1"});
  ASSERT_EQ(one.exit_code, 0) << one.err;
  EXPECT_EQ(one.out, "[" + newer_value + "]\n");

  const ProbeRun all = probe_ledger({"list", project_text});
  ASSERT_EQ(all.exit_code, 0) << all.err;
  // The form was already checked by hand for the newer entry, so the older one may come from
  // to_value.
  EXPECT_EQ(all.out, "[" + newer_value + "," + util::to_compact(ledger::to_value(older)) + "]\n");
}

TEST(LedgerProbe, ListsNothingWithoutALedgerAndRefusesBadArguments) {
  corvandel::testing::TempDir dir;
  const ProbeRun none = probe_ledger({"list", (dir / "bare").string()});
  EXPECT_EQ(none.exit_code, 0) << none.err;
  EXPECT_EQ(none.out, "[]\n");
  // Listing a project that does not exist must not create its folder.
  EXPECT_FALSE(fs::exists(dir / "bare"));

  // In turn: no project, a negative limit and a subcommand other than list.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"list"}, {"list", dir.path().string(), "-1"}, {"show", dir.path().string()}}) {
    const ProbeRun refused = probe_ledger(args);
    EXPECT_EQ(refused.exit_code, 1) << args.back();
    EXPECT_TRUE(refused.out.empty());
    EXPECT_FALSE(refused.err.empty());
  }
  // An empty regular file takes the place where the ledger's folder would be, so the probe has to
  // refuse instead of listing nothing.
  corvandel::testing::write_file(dir / "linked/.corvandel", "");
  const ProbeRun broken = probe_ledger({"list", (dir / "linked").string()});
  EXPECT_EQ(broken.exit_code, 1);
  EXPECT_EQ(broken.err, "Ledger storage must be a real directory\n");
}

}  // namespace
}  // namespace corvandel
