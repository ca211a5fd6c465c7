// A private Corvandel home for the daemon bridge's tests: no daemon of the
// user's is reached and nothing is left behind.
#pragma once

#include <filesystem>

#include <gtest/gtest.h>

#include "tests/support/test_support.h"

namespace corvandel::desktop_daemon {

class PrivateHome : public ::testing::Test {
 protected:
  corvandel::testing::TempDir dir_;
  corvandel::testing::ScopedEnv env_{"CORVANDEL_HOME", dir_.path().string()};
  const std::filesystem::path home_ = dir_.path();
};

}  // namespace corvandel::desktop_daemon
