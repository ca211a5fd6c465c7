// One command of a connect plan: what the runner starts.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "core/memory/memory_connect/secrets/secrets.h"

namespace corvandel::memory_connect::engine {

struct CommandSpec {
  std::string program;  // a name looked up on PATH, or a path
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  // Environment variables holding secrets: never an argument, a file or a
  // message; a name also in `env` ends with the secret's value.
  std::map<std::string, secrets::Secret> secrets;

  // `program` followed by `args`.
  std::vector<std::string> argv() const;
  // The secrets' values in variable-name order, for scrubbing texts.
  std::vector<secrets::Secret> secret_values() const;
};

}  // namespace corvandel::memory_connect::engine
