// Window commands whose work runs on the blocking pool: with the folder
// the window works on and the user's home folder, or for any open project
// window. The work's failure answers its outermost message alone; no lock
// is held while it runs. Needs the full nlohmann header (through
// command_args.h), so only the .cpp files that register commands include
// it.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <utility>

#include "core/base/util/paths.h"
#include "src/shell/blocking_answer.h"
#include "src/shell/command_args.h"
#include "src/state/desktop_state.h"

namespace corvandel::state {

// The folder a window's command works on (given the home folder), or the
// text that refuses the call.
using WindowFolder = shell::Outcome<std::filesystem::path> (*)(const shell::Window& window, const DesktopState& desktop,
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
    return shell::answer_on_blocking_pool(app, [work, folder = std::move(*folder), home = std::move(home), args...] {
      return work(folder, home, args...);
    });
  };
}

// For commands an open project window may call: the window's terminal
// manager is only that proof and is let go at once; then `work` runs as
// `shell::answer_on_blocking_pool` runs it.
template <class Work, class ToJson = std::identity>
shell::Outcome<nlohmann::ordered_json> in_project_window(shell::App& app, const shell::WindowPtr& window,
                                                         const DesktopState& desktop, Work work, ToJson to_json = {}) {
  if (auto manager = desktop.manager(*window); !manager) return shell::Failure(std::move(manager).error());
  return shell::answer_on_blocking_pool(app, std::move(work), std::move(to_json));
}

// The parameters `window_scoped` bodies take first, then the command's own.
inline auto window_params(auto... args) {
  return shell::params(shell::app(), shell::calling_window(), shell::state<DesktopState>(), std::move(args)...);
}

}  // namespace corvandel::state
