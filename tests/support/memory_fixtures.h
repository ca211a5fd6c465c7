// What the memory tests share: catalogue records built for catalogues of a
// test's own, and a private home and project folder to scan.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "core/memory/discover/discover.h"
#include "core/memory/registry/registry.h"
#include "tests/support/test_support.h"

namespace corvandel::testing {

inline memory::registry::ToolRecord tool_record(std::string id, std::string name, bool capture, bool recall) {
  memory::registry::ToolRecord record;
  record.id = std::move(id);
  record.name = std::move(name);
  record.capabilities = {capture, recall};
  return record;
}

inline memory::registry::NativeSetup native_setup(memory::registry::CliId cli,
                                                  std::optional<memory::registry::CliId> inherits = std::nullopt) {
  memory::registry::NativeSetup native;
  native.cli = cli;
  native.inherits = inherits;
  return native;
}

// A fresh home and project folder, side by side, and a scan of them.
class MemoryScanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(home());
    std::filesystem::create_directories(project());
    input_.home = home();
    input_.project = project();
  }
  std::filesystem::path home() const { return root_.path() / "home"; }
  std::filesystem::path project() const { return root_.path() / "project"; }

  TempDir root_;
  memory::discover::ScanInput input_;
};

}  // namespace corvandel::testing
