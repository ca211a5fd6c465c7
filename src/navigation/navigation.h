// The main window and the rules that keep its web view inside the
// application: which page loads it may perform, and that a page never gets
// a new window.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/base/util/error.h"
#include "src/assets/app_config.h"
#include "src/shell/window.h"

namespace corvandel::shell {
class App;
}

namespace corvandel::navigation {

inline constexpr std::string_view kMainLabel = "main";

// What the rule reads of an address, as a URL parser gives it: the scheme
// in lower case, the host (lower case for http and https), and the path.
struct Destination {
  std::string scheme;
  std::optional<std::string> host;
  std::string path;
};

// Main thread: builds the window labelled "main" from the configured window
// of that label (the shell's defaults when there is none) with the rules
// above.
[[nodiscard]] Result<shell::WindowPtr> build_main_window(shell::App& app);

}  // namespace corvandel::navigation
