// A second process on one project's handoff ledger, for the lock tests.
//
//   ledger_worker append <project> <id prefix> <count> <padding bytes>
//   ledger_worker hold <project> <id>    holds the lock, prints "locked",
//       and once its standard input ends appends entry <id> and exits
//   ledger_worker list <project>         prints the listed ids, one a line
//   ledger_worker update <project> <id>  sets the entry to "launched"
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/base/util/fd.h"
#include "core/work/ledger/ledger.h"
#include "tests/support/helper_program.h"

namespace {

using namespace corvandel;
using corvandel::testing::check;

ledger::LedgerEntry entry(const std::string& project, const std::string& id, std::size_t padding) {
  ledger::LedgerEntry out = ledger::LedgerEntry::prepared("claude", "s", "codex", project, std::nullopt,
                                                          std::nullopt, "", std::string(64, 'a'), "full",
                                                          {std::string(padding, 'x')}, {}, false);
  out.id = id;
  return out;
}

int usage(const char* program) {
  std::fprintf(stderr, "usage: %s append|hold|list|update <project> …\n", program);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return usage(argv[0]);
  const std::string verb = argv[1];
  const std::string project = argv[2];
  if (verb == "append" && argc == 6) {
    const int count = std::atoi(argv[4]);
    const auto padding = static_cast<std::size_t>(std::atoi(argv[5]));
    for (int i = 0; i < count; ++i) {
      check(ledger::append(project, entry(project, std::string(argv[3]) + "-" + std::to_string(i), padding)),
            "append");
    }
    return 0;
  }
  if (verb == "hold" && argc == 4) {
    auto lock = check(ledger::LedgerLock::acquire(project), "lock");
    std::printf("locked\n");
    std::fflush(stdout);
    check(util::read_all(STDIN_FILENO), "wait for the end of input");
    check(ledger::append_unlocked(project, entry(project, argv[3], 0)), "append while holding the lock");
    return 0;
  }
  if (verb == "list" && argc == 3) {
    for (const auto& listed : check(ledger::list(project, std::nullopt), "list")) {
      std::printf("%s\n", listed.id.c_str());
    }
    return 0;
  }
  if (verb == "update" && argc == 4) {
    check(ledger::update_status(project, argv[3], ledger::LedgerStatus::launched()), "update");
    return 0;
  }
  return usage(argv[0]);
}
