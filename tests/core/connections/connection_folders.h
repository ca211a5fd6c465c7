// A temporary project folder and home directory, canonical, for the tests
// of the agents' configuration sources and their edits, with a Corvandel
// home of their own (edits take their turn in a lock file there).
#pragma once

#include <filesystem>

#include "tests/support/test_support.h"

namespace corvandel::connections::testing {

struct Folders {
  corvandel::testing::TempDir dir;
  std::filesystem::path project = std::filesystem::canonical(dir.path()) / "project";
  std::filesystem::path home = std::filesystem::canonical(dir.path()) / "home";
  corvandel::testing::ScopedEnv corvandel_home{"CORVANDEL_HOME", (dir.path() / "corvandel").string()};
  Folders() {
    std::filesystem::create_directories(project);
    std::filesystem::create_directories(home);
  }
};

}  // namespace corvandel::connections::testing
