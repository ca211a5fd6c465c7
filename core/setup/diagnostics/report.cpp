// Rendering the troubleshooting report as Markdown.
#include "core/setup/diagnostics/report.h"

#include <algorithm>
#include <utility>

#include "core/agents/adapters/install.h"
#include "core/agents/provider_driver/health.h"
#include "core/base/obs/sanitize.h"
#include "core/base/redact/redact.h"
#include "core/base/util/paths.h"
#include "core/base/util/text.h"
#include "core/setup/diagnostics/diagnostics_internal.h"

namespace corvandel::diagnostics {

namespace {

using model::AgentName;

// How to sign the agent in; never asked for hermes.
std::string login_hint(AgentName agent) {
  auto run = [](std::string_view command) { return "run `" + std::string(command) + "`"; };
  switch (agent) {
    case AgentName::Claude: return run("corvandel auth login claude");
    case AgentName::Codex: return run("corvandel auth login codex");
    case AgentName::OpenCode:
      return "free models need no sign-in; for other models, sign in to OpenCode with its own CLI";
    case AgentName::Agy: return "sign in inside the agent";
    case AgentName::Pi: return run("pi login");
    case AgentName::Goose: return run("goose configure");
    case AgentName::Copilot: return run("copilot login");
    case AgentName::Muse: return run("muse login");
    case AgentName::Kilo: return run("corvandel auth login kilo");
    case AgentName::Kimi: return run("kimi login");
    case AgentName::Grok: return run("grok login");
    // Leaves the switch for the empty text below. next_steps_markdown skips the Hermes row before
    // a hint could be built, so this text does not reach the report.
    case AgentName::Hermes: break;
  }
  return {};
}

constexpr std::string_view kDash = "—";

// Collects the report's text. The section writers all append to one object, so the order in which
// to_markdown calls them is the order of the sections.
class Markdown {
 public:
  void line(std::string_view text = {}) {
    text_.append(text);
    text_ += '\n';
  }

  // The cells "OS" and "linux (x86_64)" become "| OS | linux (x86_64) |". The number of cells has
  // to match the header line that the calling section wrote.
  void row(const std::vector<std::string>& cells) {
    std::string joined = "| ";
    for (size_t i = 0; i < cells.size(); ++i) {
      if (i > 0) joined += " | ";
      joined += cells[i];
    }
    joined += " |";
    line(joined);
  }

  // Moves the text out, so it is called once, after the last section has been written.
  std::string take() { return std::move(text_); }

 private:
  std::string text_;
};

std::string or_dash(const std::optional<std::string>& value) { return value ? *value : std::string(kDash); }

std::string auth_cell(AuthState auth) {
  switch (auth) {
    case AuthState::SignedIn: return "ok";
    case AuthState::NotSignedIn: return "not ready";
    // Unknown shares the text after the switch. Without a default label, a compiler that checks
    // enum switches can point out a state added later.
    case AuthState::Unknown: break;
  }
  return "unknown";
}

// The dash stands only between two texts that are both there. Without a summary the cell is the
// sign-in detail alone, which may be empty.
std::string detail_cell(const AgentRow& row) {
  if (!row.summary) return row.auth_detail;
  if (row.auth_detail.empty()) return *row.summary;
  return *row.summary + " — " + row.auth_detail;
}

std::string gitignored_text(Gitignored state) {
  switch (state) {
    case Gitignored::Yes: return "yes";
    case Gitignored::No: return "NO — add it to .gitignore";
    // A project outside a git work tree has nothing to ignore, so it gets its own text and no
    // request to change .gitignore.
    case Gitignored::NotApplicable: break;
  }
  return "n/a — not in a git work tree";
}

std::string joined(const std::vector<std::string>& items, std::string_view separator) {
  std::string text;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) text.append(separator);
    text.append(items[i]);
  }
  return text;
}

// An agent whose id is "pi" gets "CORVANDEL_PI_BIN".
std::string override_variable(AgentName agent) {
  return "CORVANDEL_" + util::ascii_upper(model::id(agent)) + "_BIN";
}

// Lists what the user still has to do for one agent. An empty list means nothing is left, and
// next_steps_markdown then writes no line for the agent.
std::vector<std::string> next_step_items(const AgentRow& row) {
  std::vector<std::string> items;
  if (!row.installed) {
    if (auto command = provider_driver::health::install_command(row.agent)) {
      items.push_back("not installed — run `" + std::string(*command) + "`");
    } else {
      items.push_back("not installed — see " +
                      std::string(provider_driver::health::install_page(row.agent).value_or("")));
    }
    // Returns early because sign-in state and version only matter once the agent is installed, so
    // a missing agent has exactly one item.
    return items;
  }
  // Only a definite NotSignedIn gives a hint. With Unknown the agent may well be signed in, so
  // nothing is claimed here and only the Auth column shows "unknown".
  if (row.auth == AuthState::NotSignedIn) items.push_back("not logged in — " + login_hint(row.agent));
  // Runs whatever the sign-in state is, so one agent can have both items. A version that was not
  // found is passed as empty text.
  if (auto warning = adapters::install::version_compat_warning(row.agent, row.version.value_or(""))) {
    items.push_back(std::move(*warning));
  }
  return items;
}

void write_environment(Markdown& md, const Report& report) {
  md.line("## Environment");
  md.line();
  md.line("| Field | Value |");
  md.line("| --- | --- |");
  md.row({"Corvandel version", report.version});
  md.row({"OS", report.os + " (" + report.arch + ")"});
  md.row({"Shell", report.shell});
}

void write_toolchain(Markdown& md, const Report& report) {
  md.line();
  md.line("## Toolchain");
  md.line();
  md.line("| Tool | Status | Version | Fix |");
  md.line("| --- | --- | --- | --- |");
  for (const ToolchainRow& row : report.toolchain) {
    // The fix is printed in each row, also when the tool was found; the Status column tells
    // whether it is needed.
    md.row({row.tool, row.ok ? "ok" : "missing", or_dash(row.version), "`" + row.fix + "`"});
  }
}

void write_agents(Markdown& md, const Report& report) {
  md.line();
  md.line("## Agents");
  md.line();
  md.line("| Agent | Status | Version | Auth | Detail | Session |");
  md.line("| --- | --- | --- | --- | --- | --- |");
  for (const AgentRow& row : report.agents) {
    // The cells follow the six columns of the header above. A missing version shows as a dash, a
    // missing session as "none".
    md.row({std::string(model::id(row.agent)), row.installed ? "installed" : "not installed", or_dash(row.version),
            auth_cell(row.auth), detail_cell(row), row.session.value_or("none")});
  }
}

void write_workspace(Markdown& md, const Report& report) {
  md.line();
  md.line("## Workspace");
  md.line();
  md.line("- Path: " + util::path_text(report.workspace));
  // Shows a dash when the report holds no branch.
  md.line("- Git branch: " + or_dash(report.git_branch));
  md.line("- `.corvandel/` gitignored: " + gitignored_text(report.corvandel_dir_gitignored));
}

void write_path(Markdown& md, const Report& report) {
  md.line();
  md.line("## PATH");
  md.line();
  md.line("- Current: `" + report.path + "`");
  if (report.login_path) {
    md.line("- Login shell: `" + *report.login_path + "`");
  } else {
    md.line("- Login shell: unavailable (timed out or shell not detected)");
  }
  if (report.missing_from_path.empty()) {
    md.line("- Nothing missing from the current PATH.");
  } else {
    md.line("- Missing from current PATH: " + joined(report.missing_from_path, ", "));
  }
}

void write_onboarding(Markdown& md, const Report& report) {
  md.line();
  md.line("## Onboarding");
  md.line();
  // Works from the same rows as the Agents table, so the advice and the table describe the same
  // state.
  for (const std::string& line : next_steps_markdown(report.agents)) md.line(line);
}

}  // namespace

// Builds the whole text first and cleans it once at the end, so each section passes through
// redaction without having to ask for it. Redaction comes first, and the home folder is shortened
// in its result.
std::string Report::to_markdown() const {
  Markdown md;
  md.line("# Corvandel Troubleshooting Report");
  md.line();
  write_environment(md, *this);
  write_toolchain(md, *this);
  write_agents(md, *this);
  write_workspace(md, *this);
  write_path(md, *this);
  write_onboarding(md, *this);
  // Only the home folder is shortened, and only where a path name ends: a
  // plain text replacement would also cut into longer names beside it
  // (/home/al inside /home/alice).
  return obs::sanitize::paths_with(redact::redact(md.take()), util::home_dir(), std::filesystem::path());
}

// Gives at most one line per agent, in row order, with its items joined by "; ". The closing line
// or the free-engine note follows after the agents.
std::vector<std::string> next_steps_markdown(const std::vector<AgentRow>& rows) {
  std::vector<std::string> lines;
  for (const AgentRow& row : rows) {
    // Hermes has no sign-in hint, and this skip is what keeps login_hint from being asked for one.
    if (row.agent == AgentName::Hermes) continue;
    std::vector<std::string> items = next_step_items(row);
    if (items.empty()) continue;
    lines.push_back("- " + std::string(model::id(row.agent)) + ": " + joined(items, "; ") +
                    " (override binary via `" + override_variable(row.agent) + "`)");
  }
  // Tested before the free-engine note is added, since the note would make the list non-empty and
  // suppress this line. An empty list of rows ends here too.
  if (lines.empty()) {
    lines.emplace_back(
        "All provider CLIs that are installed look ready. Missing one? See `docs/user/install.md`.");
  }
  std::vector<AgentName> installed;
  for (const AgentRow& row : rows) {
    // Counts each installed agent whatever its sign-in state, including those that got no line
    // above.
    if (row.installed) installed.push_back(row.agent);
  }
  if (auto note = free_engine_note(installed)) lines.push_back("- " + *note);
  return lines;
}

std::optional<std::string> free_engine_note(const std::vector<AgentName>& installed) {
  auto has = [&installed](AgentName agent) {
    return std::find(installed.begin(), installed.end(), agent) != installed.end();
  };
  const bool copilot = has(AgentName::Copilot);
  const bool opencode = has(AgentName::OpenCode);
  // The pair has to be tested first: either single test below would also match and name only one
  // of the two.
  if (copilot && opencode) {
    return "Copilot and OpenCode are installed, so tasks can run without Claude or Codex credits.";
  }
  if (opencode) return "OpenCode is installed, so its free models can run without Claude or Codex credits.";
  if (copilot) return "Copilot is installed, so tasks can run without Claude or Codex credits.";
  return std::nullopt;
}

}  // namespace corvandel::diagnostics
