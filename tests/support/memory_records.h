// Catalogue records built in tests, for catalogues of a test's own.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "core/memory/registry/registry.h"

namespace corvandel::testing {

// Sets only the id, name and capabilities; the other fields keep the record's own defaults.
inline memory::registry::ToolRecord tool_record(std::string id, std::string name, bool capture, bool recall) {
  memory::registry::ToolRecord record;
  record.id = std::move(id);
  record.name = std::move(name);
  // Filled by position: capture first, then recall. Swapping them would still compile.
  record.capabilities = {capture, recall};
  return record;
}

// Without a second argument, inherits stays empty, so the setup names no other CLI.
inline memory::registry::NativeSetup native_setup(memory::registry::CliId cli,
                                                  std::optional<memory::registry::CliId> inherits = std::nullopt) {
  memory::registry::NativeSetup native;
  native.cli = cli;
  native.inherits = inherits;
  return native;
}

}  // namespace corvandel::testing
