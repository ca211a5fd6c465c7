// The memory connect engine's only way to the operating system's
// processes: run one plan command to its end, and tell whether a program
// is on PATH. Planning and applying take a Runner, so tests can put a
// recording one in its place.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/base/util/error.h"
#include "core/memory/memory_connect/engine/command.h"

namespace corvandel::memory_connect::engine {

struct RunOutput {
  std::string out;  // standard output as text, secrets scrubbed
  std::string err;  // standard error as text, secrets scrubbed
  std::int32_t code = 0;  // the exit status; 1 for a child ended by a signal
};

class Runner {
 public:
  virtual ~Runner() = default;
  // Blocks until the command has ended. A non-zero exit is no error here:
  // the caller decides.
  [[nodiscard]] virtual Result<RunOutput> run(const CommandSpec& request) = 0;
  // True when a regular file of that name lies in a folder of PATH.
  virtual bool which(std::string_view program) = 0;
};

// An installer that hangs must not hold a connection for ever, nor flood
// memory: each command runs at most this long, in a process group of its
// own that is killed when the command ends, and keeps at most
// kOutputCap bytes per stream (the bounded runner's cap).
inline constexpr std::chrono::minutes kCommandLimit{10};
inline constexpr std::size_t kOutputCap = 2 * 1024 * 1024;

// Errors of run, beyond "could not run {program}" around a start failure.
inline constexpr std::string_view kGlobalNpmRefused = "refusing to run npm with a global install flag";
// "{program} did not finish within 10 minutes and was stopped"
std::string timed_out_message(std::string_view program);
// "{program} printed more than 2 MiB of output and was stopped"
std::string output_cap_message(std::string_view program);

// Starts commands without a shell, standard input the null device, with
// this process's environment plus the request's env and then its secrets.
class ProcessRunner final : public Runner {
 public:
  // `limit` is kCommandLimit but in tests.
  explicit ProcessRunner(std::chrono::nanoseconds limit = kCommandLimit) : limit_(limit) {}

  [[nodiscard]] Result<RunOutput> run(const CommandSpec& request) override;
  bool which(std::string_view program) override;

 private:
  std::chrono::nanoseconds limit_;
};

}  // namespace corvandel::memory_connect::engine
