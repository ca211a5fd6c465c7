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

// None when the text is no URL.
std::optional<Destination> parse_destination(std::string_view url);

// Whether the main window's web view may load the address (top page or
// frame): local http(s) servers, the preview scheme, the front end's own
// scheme on localhost, about:blank and about:srcdoc.
bool navigation_allowed(std::string_view url);

// The main window's web-view rules; refusals are written to the app's log.
// New windows are always refused: nothing opens, neither a window nor the
// system browser.
shell::WindowHooks main_window_hooks(shell::App& app);

// Main thread: builds the window labelled "main" from the configured window
// of that label (the shell's defaults when there is none) with the rules
// above.
[[nodiscard]] Result<shell::WindowPtr> build_main_window(shell::App& app);

}  // namespace corvandel::navigation
