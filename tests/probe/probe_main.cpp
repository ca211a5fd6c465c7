// corvandel-probe: drives one subsystem of the core from JSON lines, for
// whole-process tests that need real processes racing on one store.
// One executable, one subcommand per subsystem:
//
//   corvandel-probe jobs --home <folder>
//   corvandel-probe ledger list <project> [limit]
//   corvandel-probe memory status <project> [--check]
//   corvandel-probe memory augment|save-handoff|session-end|notice …
//   corvandel-probe relay post <channel>   (the text on standard input)
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "tests/probe/jobs_probe.h"
#include "tests/probe/ledger_probe.h"
#include "tests/probe/memory_probe.h"
#include "tests/probe/relay_probe.h"

namespace {

struct Subcommand {
  std::string_view name;
  int (*run)(const std::vector<std::string>& args);
};

constexpr Subcommand kSubcommands[] = {
    {"jobs", corvandel::probe::run_jobs},
    {"ledger", corvandel::probe::run_ledger},
    {"memory", corvandel::probe::run_memory},
    {"relay", corvandel::probe::run_relay},
};

int usage() {
  std::fputs("usage: corvandel-probe <subsystem> [arguments]\nsubsystems:", stderr);
  for (const auto& sub : kSubcommands) std::fprintf(stderr, " %.*s", static_cast<int>(sub.name.size()), sub.name.data());
  std::fputs("\n", stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const std::string_view name = argv[1];
  for (const auto& sub : kSubcommands) {
    if (sub.name == name) return sub.run(std::vector<std::string>(argv + 2, argv + argc));
  }
  return usage();
}
