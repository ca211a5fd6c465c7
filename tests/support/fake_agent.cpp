/*
 * Stands in for an agent's program with a shell script steered by small files next to it. The
 * constructor writes the script and a default version, and the setters write or replace those
 * files, which the script reads afresh on each run, so a test can change the behaviour between
 * runs. A normal run records its arguments, copies the staged session, prints its lines and exits
 * with the set code, in that order.
 */
#include "tests/support/fake_agent.h"

#include <fstream>
#include <stdexcept>

#include "core/base/util/base64.h"
#include "core/base/util/text.h"
#include "tests/support/test_support.h"

namespace corvandel::testing {

namespace fs = std::filesystem;
using model::AgentName;

namespace {

// Arguments go in base64, one a line, so that any bytes (a prompt's line
// feeds included) come back exactly; "end" closes a run. The session's
// files get the time of the run from `date`, whose clock is finer than
// the one the kernel stamps files with.
constexpr const char* kScript = R"sh(here=$(dirname "$0")
if [ "$#" -eq 1 ] && [ "$1" = --version ]; then
  cat "$here/version"
  exit 0
fi
if [ -f "$here/argv-file" ]; then
  {
    for arg in "$@"; do printf 'arg:'; printf '%s' "$arg" | base64 -w0; printf '\n'; done
    printf 'end\n'
  } >> "$(cat "$here/argv-file")"
fi
if [ -d "$here/session" ]; then
  store=$(cat "$here/session-store")
  mkdir -p "$store" && cp -R "$here/session/." "$store/"
  now=$(date +%s.%N)
  (cd "$here/session" && find . -type f -exec touch -d "@$now" "$store/{}" \;)
fi
[ -f "$here/lines" ] && cat "$here/lines"
exit "$(cat "$here/code" 2>/dev/null || echo 0)"
)sh";

}  // namespace

// The script finds its files through its own folder and their names are fixed, so each fake needs
// a folder to itself.
FakeAgent::FakeAgent(AgentName agent, fs::path folder) : agent_(agent), path_(folder / model::id(agent)) {
  if (agent == AgentName::Hermes) throw std::invalid_argument("Hermes is not found through a binary override");
  write_script(path_, kScript);
  version_line(version_line_for(agent, "1.2.3"));
}

// An id of "codex", for example, gives CORVANDEL_CODEX_BIN.
std::string FakeAgent::override_variable() const {
  return "CORVANDEL_" + util::ascii_upper(model::id(agent_)) + "_BIN";
}

std::string FakeAgent::version_line_for(AgentName agent, const std::string& version) {
  switch (agent) {
    case AgentName::Claude: return version + " (Claude Code)\n";  // the first word
    case AgentName::OpenCode: return version + "\n";               // the whole text
    default: return std::string(model::id(agent)) + " " + version + "\n";
  }
}

// Written as given, so the line has to bring its own line feed, as those of version_line_for() do.
FakeAgent& FakeAgent::version_line(const std::string& line) {
  write_file(beside("version"), line);
  return *this;
}

// The script appends to this file, so runs add up. A run whose sole argument is --version exits
// earlier and leaves no record.
FakeAgent& FakeAgent::records_argv_to(const fs::path& file) {
  write_file(beside("argv-file"), file.string());
  return *this;
}

FakeAgent& FakeAgent::prints(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) text += line + "\n";
  write_file(beside("lines"), text);
  return *this;
}

FakeAgent& FakeAgent::exits_with(int code) {
  write_file(beside("code"), std::to_string(code));
  return *this;
}

// Emptied first, so files of a session staged earlier do not mix with the new one. The folder's
// existence is what makes the script copy; nothing reaches the store until the fake runs.
fs::path FakeAgent::stage_session(const fs::path& store) {
  const fs::path staging = beside("session");
  fs::remove_all(staging);
  fs::create_directories(staging);
  write_file(beside("session-store"), store.string());
  return staging;
}

// The transcript is written as if the staging folder were the config folder, so the script can
// copy the tree over unchanged.
FakeAgent& FakeAgent::writes_session(const ClaudeTranscript& transcript, const fs::path& claude_config_dir) {
  transcript.write(stage_session(claude_config_dir));
  return *this;
}

FakeAgent& FakeAgent::writes_session(const CodexRollout& rollout, const fs::path& codex_home) {
  rollout.write(stage_session(codex_home));
  return *this;
}

std::vector<std::vector<std::string>> FakeAgent::recorded_runs(const fs::path& file) {
  std::vector<std::vector<std::string>> runs;
  std::vector<std::string> run;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    // Cannot be confused with an argument, since those lines start with "arg:". A run is added
    // only here, so one still being written is left out.
    if (line == "end") {
      runs.push_back(std::move(run));
      run.clear();
    } else if (line.starts_with("arg:")) {
      // Undecodable text becomes a visible marker, which keeps the later arguments at their
      // positions.
      auto bytes = util::base64_decode(std::string_view(line).substr(4));
      run.push_back(bytes ? std::string(bytes->begin(), bytes->end()) : "<bad base64>");
    }
  }
  return runs;
}

}  // namespace corvandel::testing
