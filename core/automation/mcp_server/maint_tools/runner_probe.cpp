// Whether the run program takes `--provider-order`: its `maint run --help`
// is read once per program path, within a time and an output limit.
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "core/automation/mcp_server/maint_tools/runner.h"
#include "core/automation/mcp_server/maint_tools/runner_internal.h"
#include "core/base/child_env/child_env.h"
#include "core/base/process_group/process_group.h"
#include "core/base/util/process.h"
#include "core/base/util/text.h"

namespace corvandel::mcp_server::maint_tools::runner {

namespace {

namespace fs = std::filesystem;
namespace bounded = process_group::bounded;

struct ProgramAnswer {
  // Held while this one program is probed: a hanging program holds up
  // only the callers that ask about it.
  std::mutex lock;
  std::optional<bool> answer;
};

// Entries are never removed or refreshed while the process lives.
class Seen {
 public:
  ProgramAnswer& entry(const fs::path& program) {
    std::lock_guard guard(lock_);
    return entries_.try_emplace(program).first->second;
  }

 private:
  std::mutex lock_;
  std::map<fs::path, ProgramAnswer> entries_;
};

Seen& seen() {
  static auto* cache = new Seen;  // probes may still run while the process ends
  return *cache;
}

// The answer of the program's help, or none when the probe ran out of time.
std::optional<bool> probe(const fs::path& program, std::chrono::nanoseconds limit) {
  util::Command command(program.string());
  command.args({"maint", "run", "--help"});
  command.stdin_mode(util::Stdio::Null).stdout_mode(util::Stdio::Piped).stderr_mode(util::Stdio::Piped);
  child_env::scrub(command, child_env::ScrubLevel::OwnTokens);
  // Its own group, so that what a hanging help started goes with it.
  bounded::detach_session(command);
  auto child = util::spawn(command);
  if (!child) return false;
  auto collected = bounded::collect(std::move(*child), limit, kProbeByteLimit);
  if (!collected) return false;
  if (collected->end == bounded::End::TimedOut) return std::nullopt;
  return util::lossy_utf8(collected->out).find("--provider-order") != std::string::npos;
}

}  // namespace

bool pins_providers_within(const fs::path& program, std::chrono::nanoseconds limit) {
  ProgramAnswer& entry = seen().entry(program);
  std::lock_guard guard(entry.lock);
  if (entry.answer) return *entry.answer;
  const std::optional<bool> answer = probe(program, limit);
  // A slow machine or a stuck program is asked again next time.
  if (answer) entry.answer = answer;
  return answer.value_or(false);
}

bool pins_providers(const EngineConfig& config) {
  auto program = config.resolved_corvandel();
  if (!program) return false;
  return pins_providers_within(*program, kProbeTimeLimit);
}

}  // namespace corvandel::mcp_server::maint_tools::runner
