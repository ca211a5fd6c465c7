// Claude profiles: the checks that make a profile fit to run Claude Code
// (its arguments, its executable, its configuration folder), the test that
// asks Claude Code whether the profile is signed in, and the inline MCP
// configuration that binds a chat in mode "ask" to the permission broker.
// Every failure is one sentence for the user that says where to fix it.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/chat/seams.h"
#include "src/shell/app.h"

namespace corvandel::chat {

// "~" and "~/…" name the home folder ("HOME is not set; use an absolute
// path" without HOME); any other text is a path as it stands.
Outcome<std::filesystem::path> expand_home(const std::string& text);

// The profile's configuration folder, absolute; none when configDir is
// absent or blank.
Outcome<std::optional<std::filesystem::path>> profile_config_dir(const ClaudeProfile& profile);
// The same, created when missing; every folder made here is private (0700),
// since it will hold the account's sign-in.
Outcome<std::optional<std::filesystem::path>> ensure_profile_config(const ClaudeProfile& profile);
// The profile's executable: "claude" found on PATH or by install detection,
// or a path; it must be absolute, named `claude`, exist, be no shell or
// interpreter, be a regular file and be executable. The path as checked
// (after "~" expansion, not resolved).
Outcome<std::filesystem::path> profile_executable(const ClaudeProfile& profile);
// The profile's arguments followed by the chat's, after refusing a blank
// identity or executable, credential-like or control-character arguments,
// and options that start programs or bypass the chat's permission mode.
Outcome<std::vector<std::string>> claude_profile_args(const ClaudeProfile& profile,
                                                      std::vector<std::string> chat_args);

// The profile's executable with CLAUDE_CONFIG_DIR taken out of the
// inherited environment and set to the profile's folder when it has one.
util::Command profile_command(const std::filesystem::path& executable,
                              const std::optional<std::filesystem::path>& config);

// Claude Code's "auth status" under the profile waits this long at most;
// then its group is stopped and sign-in counts as not confirmed.
inline constexpr std::chrono::seconds kProfileTestLimit{10};
// Runs "<executable> <profile args> auth status" under the profile's
// environment and judges its exit status and words: the success sentence,
// or the sentence that says what to do.
Outcome<std::string> test_claude_profile(const ClaudeProfile& profile,
                                         std::chrono::nanoseconds limit = kProfileTestLimit);

// {"mcpServers":{"corvandel":{"args":["mcp","--broker",<run>,"--client",
// "claude-code"(,"--chat",<chat>)],"command":<sidecar>,"type":"stdio"}}},
// compact with its keys sorted; the sidecar is looked up at each call.
std::string broker_mcp_config(const std::string& run_id, const std::optional<std::string>& chat_id);

// The executable of a chat agent id: install detection for the six chat
// agents, else the id looked up on PATH.
std::optional<std::filesystem::path> binary_for(std::string_view agent_id);

// Denies the approvals of the run still waiting in the control plane's
// queue; nothing without the control plane.
void deny_run_approvals(shell::App& app, const std::string& run_id);

// Puts the profile checks, the broker configuration and the end of a run's
// approvals into the chat run's seams, keeping the others installed. The
// app outlives every run.
void install_claude_seams(shell::App& app);

}  // namespace corvandel::chat
