#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/launcher/workers.h"

namespace corvandel::launcher {
namespace {

using Args = std::vector<std::string>;

TEST(WorkerDispatch, TheFirstClaimingDispatcherDecidesTheExitStatus) {
  std::vector<std::string> asked;
  auto dispatcher = [&](std::string_view kind, std::string_view marker, Result<void> outcome) {
    return WorkerDispatcher{kind, [&asked, kind, marker, outcome](const Args& args) -> std::optional<Result<void>> {
                              asked.emplace_back(kind);
                              if (args.empty() || args.front() != marker) return std::nullopt;
                              return outcome;
                            }};
  };
  const std::vector<WorkerDispatcher> dispatchers = {
      dispatcher("scheduler", "--corvandel-scheduler", {}),
      dispatcher("automation", "--corvandel-automation-worker", fail(Error::os(ENOENT).context("opening the run"))),
      dispatcher("dot", "do", fail("Invalid dot task")),
  };
  std::vector<std::string> written;
  auto write = [&](std::string_view line) { written.emplace_back(line); };

  EXPECT_EQ(dispatch_workers(dispatchers, {"--project", "x"}, write), std::nullopt);
  EXPECT_EQ(asked, (std::vector<std::string>{"scheduler", "automation", "dot"}));

  asked.clear();
  EXPECT_EQ(dispatch_workers(dispatchers, {"--corvandel-scheduler", "/w"}, write), 0);
  EXPECT_EQ(asked, std::vector<std::string>{"scheduler"});
  EXPECT_TRUE(written.empty());

  EXPECT_EQ(dispatch_workers(dispatchers, {"--corvandel-automation-worker"}, write), 1);
  EXPECT_EQ(dispatch_workers(dispatchers, {"do"}, write), 1);
  const std::string pid = std::to_string(::getpid());
  EXPECT_EQ(written, (std::vector<std::string>{
                         "corvandel worker failed kind=automation pid=" + pid + " category=io-NotFound os-code=Some(2)",
                         "corvandel worker failed kind=dot pid=" + pid + " category=unclassified-worker-error"}));
}

}  // namespace
}  // namespace corvandel::launcher
