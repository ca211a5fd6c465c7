// A launch's outcome recorded in the project's real handoff ledger.
#include "core/work/desktop_handoff/outcome.h"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/work/ledger/ledger.h"
#include "tests/support/test_support.h"

namespace corvandel::desktop_handoff {
namespace {

namespace fs = std::filesystem;
using ledger::LedgerStatus;
using corvandel::testing::TempDir;

TEST(HandoffOutcome, SetsLaunchedOrFailedWithItsReason) {
  struct Case {
    bool launched;
    std::optional<std::string> error;
    LedgerStatus recorded;
  };
  // An error passed along with a successful launch is ignored. A failure without an error still
  // needs a reason, and gets "Launch interrupted".
  const std::vector<Case> cases = {
      {true, std::nullopt, LedgerStatus::launched()},
      {true, "ignored", LedgerStatus::launched()},
      {false, std::nullopt, LedgerStatus::failed("Launch interrupted")},
      {false, "codex is not installed", LedgerStatus::failed("codex is not installed")},
  };
  TempDir dir;
  for (const Case& c : cases) {
    ledger::LedgerEntry entry = ledger::LedgerEntry::prepared("claude", "s", "codex", dir.path().string(),
                                                              std::nullopt, std::nullopt, "", std::string(64, '0'),
                                                              "full", {}, {}, false);
    // The outcome is recorded against an entry found by its id, so the prepared entry must be in
    // the ledger first.
    ASSERT_TRUE(ledger::append(dir.path(), entry));
    ASSERT_TRUE(record_handoff_outcome(dir.path(), entry.id, c.launched, c.error));
    auto entries = ledger::list(dir.path(), std::nullopt);
    ASSERT_TRUE(entries) << entries.error().full_message();
    // All cases share one ledger, so entries of earlier cases are listed too and the present one
    // has to be picked by id. The listing holds the latest version of each entry, which is the one
    // with the outcome.
    auto found = std::find_if(entries->begin(), entries->end(),
                              [&](const ledger::LedgerEntry& listed) { return listed.id == entry.id; });
    ASSERT_NE(found, entries->end());
    EXPECT_EQ(found->status, c.recorded) << c.error.value_or("no error");
  }
}

TEST(HandoffOutcome, ReturnsTheLedgersErrorAndCreatesNothing) {
  TempDir dir;
  const fs::path project = dir / "project";
  // The project exists but has no ledger folder, so the last check can show that a refused outcome
  // does not create one.
  fs::create_directories(project);
  auto missing = record_handoff_outcome(project, "missing", true, std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "no ledger entry with id missing");
  EXPECT_FALSE(fs::exists(project / ".corvandel"));
}

}  // namespace
}  // namespace corvandel::desktop_handoff
