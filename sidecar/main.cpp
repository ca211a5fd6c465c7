// `corvandel`, the command-line program beside the desktop: a stand-in that
// serves what the desktop relies on of its local engine (`api`), the
// approval broker of Claude chats (`mcp --broker`) and the agents' tools
// (`mcp`), the remote helper a desktop on another machine runs over SSH
// (`remote helper`) and the phone service of pairing (`serve`). `maint run`
// checks its arguments and says that maintenance runs are not part of this
// build. An unknown command line exits with status 2.
#include <algorithm>
#include <csignal>
#include <functional>
#include <iostream>
#include <span>
#include <string_view>
#include <vector>

#include "core/base/util/paths.h"
#include "sidecar/agent_tools.h"
#include "sidecar/api.h"
#include "sidecar/broker.h"
#include "sidecar/maint_run.h"
#include "sidecar/phone_service.h"
#include "sidecar/remote_helper.h"
#include "sidecar/role_error.h"

namespace {

constexpr int kCommandLineStatus = 2;

constexpr std::string_view kCommandLineUsage =
    "usage: corvandel api | mcp [--broker <run id> ...] | serve --host <address> --port <port> "
    "--i-understand-lan-exposure | maint run ... | remote helper";

int refuse_command_line(std::string_view sentence) {
  std::cerr << sentence << std::endl;
  return kCommandLineStatus;
}

// Every role checks the homes before it makes any folder.
int run_role(std::string_view role, const std::function<int()>& body) {
  if (auto checked = corvandel::util::check_home(); !checked) {
    return corvandel::sidecar::role_error(role, checked.error().message(), 1);
  }
  return body();
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv + 1, argv + argc);
  if (args.size() == 1 && args[0] == "api") {
    return run_role("api", [] {
      // A peer that hangs up mid-answer must not end the engine.
      std::signal(SIGPIPE, SIG_IGN);
      return corvandel::sidecar::run_api();
    });
  }
  if (!args.empty() && args[0] == "mcp" && std::find(args.begin(), args.end(), "--broker") != args.end()) {
    auto broker = corvandel::sidecar::read_broker_args(std::span(args).subspan(1));
    if (!broker) return refuse_command_line(kCommandLineUsage);
    return run_role("mcp", [&] {
      // Claude Code may go while a prompt waits: its answer is then dropped.
      std::signal(SIGPIPE, SIG_IGN);
      return corvandel::sidecar::run_broker(*broker);
    });
  }
  if (args.size() == 1 && args[0] == "mcp") {
    return run_role("mcp", [] {
      // An agent may go while a call is under way: its answer is then dropped.
      std::signal(SIGPIPE, SIG_IGN);
      return corvandel::sidecar::run_agent_tools();
    });
  }
  if (args.size() >= 2 && args[0] == "maint" && args[1] == "run") {
    return run_role("maint run", [&] { return corvandel::sidecar::run_maint(std::span(args).subspan(2)); });
  }
  if (args.size() == 2 && args[0] == "remote" && args[1] == "helper") {
    return run_role("remote helper", [] {
      // A desktop whose SSH connection dropped gets no reply either way.
      std::signal(SIGPIPE, SIG_IGN);
      return corvandel::sidecar::run_remote_helper();
    });
  }
  if (!args.empty() && args[0] == "serve") {
    return run_role("serve", [&] {
      // A phone that hangs up mid-refusal, or a desktop that stops reading,
      // must not end the service.
      std::signal(SIGPIPE, SIG_IGN);
      return corvandel::sidecar::run_phone_service(std::span(args).subspan(1));
    });
  }
  return refuse_command_line(kCommandLineUsage);
}
