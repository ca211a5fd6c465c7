/*
 * Checks what a worker leaves behind when it ends: exit code 0 and no output on success, or 1 and
 * a single line with its kind, pid and error category.
 */
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/setup/diagnostics/diagnostics_internal.h"
#include "core/setup/diagnostics/worker_exit.h"

namespace corvandel::diagnostics {
namespace {

// Added context does not hide the cause: ENOENT under two layers is still `io-NotFound`. A code
// appears only when the error came from the system, so a timeout made from a kind and a text shows
// None.
TEST(WorkerExit, CategoryNamesTheOutermostIoCauseOrNone) {
  struct Case {
    Error error;
    std::string category;
  };
  const std::vector<Case> cases = {
      {Error::os(ENOENT).context("reading the run").context("automation worker"), "io-NotFound os-code=Some(2)"},
      {Error::os(EACCES), "io-PermissionDenied os-code=Some(13)"},
      {Error::io(IoKind::TimedOut, "no answer"), "io-TimedOut os-code=None"},
      {Error::msg("Invalid run ID"), "unclassified-worker-error"},
  };
  for (const Case& c : cases) EXPECT_EQ(worker_error_category(c.error), c.category) << c.error.full_message();
}

TEST(WorkerExit, SuccessWritesNothingAndAFailureOneLine) {
  std::vector<std::string> lines;
  auto write = [&](std::string_view line) { lines.emplace_back(line); };
  EXPECT_EQ(worker_exit_code("dot", Result<void>{}, write), 0);
  EXPECT_TRUE(lines.empty());
  EXPECT_EQ(worker_exit_code("scheduler", fail("Invalid scheduler invocation"), write), 1);
  // The expected line is built from a different message, `x`, so equality also shows that the
  // error's text stays out of the output.
  EXPECT_EQ(lines, std::vector<std::string>{worker_failure_line("scheduler", ::getpid(), Error::msg("x"))});
  EXPECT_EQ(worker_failure_line("daemon-or-attach", 42, Error::msg("x")),
            "corvandel worker failed kind=daemon-or-attach pid=42 category=unclassified-worker-error");
}

}  // namespace
}  // namespace corvandel::diagnostics
