// The troubleshooting report: the program's version and platform, the
// developer tools it relies on, every agent with its install, version,
// sign-in state and newest session, the project's git state, the PATH as
// this process and the login shell see it, and the next steps to take.
// Gathering never fails; the rendered text is redacted and shows the home
// folder as "~".
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/agents/model/agent_name.h"

namespace corvandel::diagnostics {

// The program's own version, fixed at build time.
inline constexpr std::string_view kProgramVersion = "0.10.2";

struct ToolchainRow {
  std::string tool;
  std::optional<std::string> version;  // none: not found
  std::string fix;                     // what to do when it is missing
  bool ok = false;                     // a version was found
  bool operator==(const ToolchainRow&) const = default;
};

enum class AuthState { SignedIn, NotSignedIn, Unknown };

struct AgentRow {
  model::AgentName agent = model::AgentName::Claude;
  bool installed = false;
  std::optional<std::string> version;
  AuthState auth = AuthState::Unknown;
  std::string auth_detail;
  std::optional<std::string> summary;  // util::install_summary of the install
  std::optional<std::string> session;  // "<id> (<age>)" of the newest session
  bool operator==(const AgentRow&) const = default;
};

enum class Gitignored { Yes, No, NotApplicable };

struct Report {
  std::string version;
  std::string os;    // this machine's system, as uname names it, lower case
  std::string arch;  // this machine's architecture, as uname names it
  std::string shell;
  std::string path;
  std::optional<std::string> login_path;
  std::vector<std::string> missing_from_path;
  std::vector<ToolchainRow> toolchain;
  std::vector<AgentRow> agents;
  std::filesystem::path workspace;
  std::optional<std::string> git_branch;
  Gitignored corvandel_dir_gitignored = Gitignored::NotApplicable;

  // The finished Markdown: redacted, the home folder shown as "~".
  std::string to_markdown() const;
};

// Gathers the report of a project folder. Blocking (the login shell, the
// tool and agent probes and git run as child processes); never fails.
Report collect(const std::filesystem::path& project);

}  // namespace corvandel::diagnostics
