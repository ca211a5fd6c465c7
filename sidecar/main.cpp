// `corvandel`, the command-line program beside the desktop: a stand-in that
// serves what the desktop relies on of its local engine (`api`), the
// approval broker of Claude chats (`mcp --broker`) and the agents' tools
// (`mcp`). `maint run` checks its arguments and says that maintenance runs
// are not part of this build. Its other roles belong to subsystems that
// have not landed; each says so and exits with status 2, as an unknown
// command line does.
#include <algorithm>
#include <csignal>
#include <iostream>
#include <span>
#include <string_view>
#include <vector>

#include "sidecar/agent_tools.h"
#include "sidecar/api.h"
#include "sidecar/broker.h"
#include "sidecar/maint_run.h"

namespace {

constexpr int kUsageStatus = 2;

constexpr std::string_view kUsage =
    "usage: corvandel api | mcp [--broker <run id> ...] | serve --i-understand-lan-exposure | maint run ... | "
    "remote helper";

struct Unavailable {
  std::vector<std::string_view> words;  // the role's leading arguments
  std::string_view sentence;
};

const Unavailable kUnavailable[] = {
    {{"serve"},
     "corvandel serve: the phone service comes with remote hosts and device pairing and is not available in this "
     "build."},
    {{"remote", "helper"},
     "corvandel remote helper: the remote helper comes with remote hosts and device pairing and is not available "
     "in this build."},
};

bool claims(const Unavailable& role, std::span<const std::string_view> args) {
  return args.size() >= role.words.size() && std::equal(role.words.begin(), role.words.end(), args.begin());
}

int say(std::string_view sentence) {
  std::cerr << sentence << std::endl;
  return kUsageStatus;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv + 1, argv + argc);
  if (args.size() == 1 && args[0] == "api") {
    // A peer that hangs up mid-answer must not end the engine.
    std::signal(SIGPIPE, SIG_IGN);
    return corvandel::sidecar::run_api();
  }
  if (!args.empty() && args[0] == "mcp" && std::find(args.begin(), args.end(), "--broker") != args.end()) {
    auto broker = corvandel::sidecar::read_broker_args(std::span(args).subspan(1));
    if (!broker) return say(kUsage);
    // Claude Code may go while a prompt waits: its answer is then dropped.
    std::signal(SIGPIPE, SIG_IGN);
    return corvandel::sidecar::run_broker(*broker);
  }
  if (args.size() == 1 && args[0] == "mcp") {
    // An agent may go while a call is under way: its answer is then dropped.
    std::signal(SIGPIPE, SIG_IGN);
    return corvandel::sidecar::run_agent_tools();
  }
  if (args.size() >= 2 && args[0] == "maint" && args[1] == "run") {
    return corvandel::sidecar::run_maint(std::span(args).subspan(2));
  }
  for (const Unavailable& role : kUnavailable) {
    if (claims(role, args)) return say(role.sentence);
  }
  return say(kUsage);
}
