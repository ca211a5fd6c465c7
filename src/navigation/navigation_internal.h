// Internal to the navigation module (and its tests): the pieces the main
// window's hooks are made of.
#pragma once

#include "src/navigation/navigation.h"

namespace corvandel::navigation {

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

}  // namespace corvandel::navigation
