#include "src/state/desktop_state.h"

namespace corvandel::state {

tl::expected<std::shared_ptr<TerminalManager>, std::string> DesktopState::manager(const shell::Window& window) const {
  std::shared_ptr<TerminalManager> found = windows.find(window.label());
  if (!found) return tl::unexpected<std::string>("Unknown or closed project window");
  return found;
}

}  // namespace corvandel::state
