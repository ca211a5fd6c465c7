// corvandel-probe as a whole process, from a test's side: what a run
// printed and how it ended.
#pragma once

#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "core/base/process_group/process_group.h"
#include "core/base/util/process.h"
#include "tests/support/test_support.h"

namespace corvandel::testing::probe_e2e {

struct ProbeRun {
  int exit_code = -1;
  std::string out;
  std::string err;
};

// Waits for a probe started in a process group of its own to end, keeping
// up to a MiB of each of its outputs.
inline ProbeRun finish_probe(util::Child child) {
  auto collected = process_group::bounded::collect(std::move(child), kUnhurried, 1 << 20);
  EXPECT_TRUE(collected.has_value());
  return ProbeRun{util::exit_code(collected->status), collected->out, collected->err};
}

}  // namespace corvandel::testing::probe_e2e
