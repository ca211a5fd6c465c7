// A window's command whose work runs on the blocking pool with the folder
// the window works on and the user's home folder. The work's failure
// answers its outermost message alone; no lock is held while it runs.
// Needs the full nlohmann header (through command_args.h), so only the
// .cpp files that register commands include it.
#pragma once

#include <filesystem>
#include <memory>
#include <utility>

#include "core/base/util/paths.h"
#include "src/shell/blocking.h"
#include "src/shell/command_args.h"
#include "src/state/desktop_state.h"

namespace corvandel::state {

// The folder a window's command works on (given the home folder), or the
// text that refuses the call.
using WindowFolder = shell::Outcome<std::filesystem::path> (*)(const shell::Window& window,
                                                               const DesktopState& desktop,
                                                               const std::filesystem::path& home);

// The command body for `window_params(args...)`: `work(folder, home,
// args...)` gives a Result<ordered_json>.
template <class Work>
auto window_scoped(WindowFolder folder_of, Work work) {
  return [folder_of, work = std::move(work)](shell::App& app, const shell::WindowPtr& window,
                                             const std::shared_ptr<DesktopState>& desktop,
                                             auto&&... args) -> shell::Outcome<nlohmann::ordered_json> {
    std::filesystem::path home = util::home_dir();
    auto folder = folder_of(*window, *desktop, home);
    if (!folder) return shell::Failure(std::move(folder).error());
    return shell::on_blocking_pool(app, [work, folder = std::move(*folder), home = std::move(home),
                                         args...]() -> shell::Outcome<nlohmann::ordered_json> {
      Result<nlohmann::ordered_json> answer = work(folder, home, args...);
      if (!answer) return shell::Failure(answer.error().message());
      return std::move(*answer);
    });
  };
}

// The parameters `window_scoped` bodies take first, then the command's own.
inline auto window_params(auto... args) {
  return shell::params(shell::app(), shell::calling_window(), shell::state<DesktopState>(), std::move(args)...);
}

}  // namespace corvandel::state
