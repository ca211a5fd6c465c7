// The user's login-shell PATH, taken once per chain of processes: the first
// process probes the login shell and marks the environment it hands down,
// so that the workers it starts (the terminal daemon, one attach bridge per
// tab) use the inherited PATH as it is instead of probing again.
#pragma once

#include <string_view>

namespace corvandel::launcher {

// Set to "1" in the environment once a process has taken the login-shell
// PATH (or found the shell unusable, which a child would find too).
inline constexpr std::string_view kLoginPathMark = "CORVANDEL_LOGIN_PATH";

// Without the mark: gives the process the user's login-shell PATH merged
// with the inherited one (at most three seconds), then sets the mark. The
// probe's answer, a PATH or none, is kept for the login session in
// "corvandel/login-path.json" of $XDG_RUNTIME_DIR, for the same shell and
// home. With the mark: nothing.
void adopt_login_shell_path();

}  // namespace corvandel::launcher
