// git and gh commands on a user's project: a fixed non-interactive
// environment, captured output within time and byte limits, and one way to
// turn a failure into a message.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>

#include "core/base/util/error.h"
#include "core/base/util/process.h"

namespace corvandel::workspace_process {

struct ProcessOutput {
  std::string out;  // standard output bytes
  std::string err;  // standard error bytes
  int32_t code = 0;  // exit status, or -1 when a signal ended the process

  // Standard output as text, trailing white space removed.
  std::string text() const;
  // The output itself when the command succeeded, else a redacted message.
  Result<ProcessOutput> checked() &&;
};

// A prepared command for `program` in `folder`; the caller adds arguments.
util::Command command(const std::string& program, const std::filesystem::path& folder);

// Sets PWD to the folder made absolute against the current folder.
util::Command& pin_pwd(util::Command& command, const std::filesystem::path& folder);

// Runs the command as the leader of a new process group.
Result<ProcessOutput> run(util::Command command, std::chrono::nanoseconds limit, size_t byte_limit);

}  // namespace corvandel::workspace_process
