// Continuing a task run's confirmed native session in a new terminal.
#include "core/agents/adapters/commands.h"
#include "core/terminal/terminal/launch.h"
#include "core/work/desktop_handoff/desktop_handoff.h"
#include "core/work/workflows/native_runs.h"

namespace corvandel::workflows {

// Checks project and agent first, then rebuilds a reference from the stored id, folder and native
// path and has the binding resolve it again. The command takes the session id from that resolved
// result, not from the stored field, and without an exact origin no launch is made.
Result<terminal::TerminalLaunch> NativeTaskSession::prepare_resume(const std::filesystem::path& project,
                                                                   model::AgentName expected_agent,
                                                                   model::AgentInstall install) const {
  TRY(validate(project, expected_agent));
  model::SessionRef reference;
  reference.id = id;
  reference.cwd = cwd;
  reference.native_path = native_path;
  auto binding = desktop_handoff::ProviderSessionBinding::resumed(expected_agent, install, std::move(reference));
  auto resolved = TRY(binding.resolve({}));
  const auto* exact = resolved.origin.exact();
  if (exact == nullptr) return fail("Native session could not be revalidated");
  auto argv = adapters::commands::native_resume_command(expected_agent, install, exact->session.id, std::nullopt);
  auto launch = TRY(terminal::TerminalLaunch::agent(expected_agent, std::move(argv), true));
  // Moved only now: exact was obtained from resolved.origin, so its id has to be read before this.
  launch.provider = std::move(resolved);
  return launch;
}

}  // namespace corvandel::workflows
