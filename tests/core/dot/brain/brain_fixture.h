// A machine for brain tests: its own HOME, Corvandel home and PATH, and
// fake brain tools (small /bin/sh scripts) that behave as files beside them
// say. No real agent is ever found: PATH holds only the fakes' folder and
// the system's, and the login shell is not asked.
#pragma once

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "core/agents/model/agent_name.h"
#include "tests/support/test_support.h"

namespace corvandel::dot::brain::testing {

using corvandel::testing::ScopedEnv;
using corvandel::testing::TempDir;

// A run other than "--version", "models" or "debug": writes its arguments
// (each ended by NUL), its environment and its folder beside itself, reads
// its standard input unless told not to, sleeps as long as NAME.sleep says, changes the files named in
// NAME.touch (one a line), prints NAME.out and NAME.err and exits with NAME.code.
inline constexpr const char* kFakeTool = R"sh(
here=$(dirname "$0"); name=$(basename "$0")
case "$1" in
  --version) echo "$name 1.0.0"; exit 0 ;;
  models) [ -f "$here/$name.models" ] && cat "$here/$name.models"; exit 0 ;;
  debug) exit 1 ;;
esac
for arg in "$@"; do printf '%s\0' "$arg"; done > "$here/$name.argv"
env > "$here/$name.env"
pwd > "$here/$name.cwd"
if [ -f "$here/$name.sleep" ]; then sleep "$(cat "$here/$name.sleep")"; fi
if [ -f "$here/$name.noread" ]; then :; else cat > "$here/$name.stdin"; fi
if [ -f "$here/$name.touch" ]; then
  while IFS= read -r touched || [ -n "$touched" ]; do printf -- '- touched: yes\n' >> "$touched"; done < "$here/$name.touch"
fi
if [ -f "$here/$name.remove" ]; then rm -f "$(cat "$here/$name.remove")"; fi
[ -f "$here/$name.out" ] && cat "$here/$name.out"
[ -f "$here/$name.err" ] && cat "$here/$name.err" >&2
code=0; [ -f "$here/$name.code" ] && code=$(cat "$here/$name.code")
exit "$code"
)sh";

class BrainMachine {
 public:
  BrainMachine()
      : home_("HOME", (dir_.path() / "home").string()),
        corvandel_home_("CORVANDEL_HOME", (dir_.path() / "home" / ".corvandel").string()),
        path_("PATH", bin().string() + ":/usr/bin:/bin"),
        shell_("SHELL", "/bin/sh"),
        model_("CORVANDEL_DOT_MODEL", std::nullopt),
        xdg_("XDG_DATA_HOME", (dir_.path() / "home" / "data").string()) {
    std::filesystem::create_directories(bin());
    std::filesystem::create_directories(corvandel_home());
    for (const char* variable : {"CORVANDEL_OPENCODE_BIN", "CORVANDEL_KILO_BIN", "CORVANDEL_CLAUDE_BIN",
                                 "CORVANDEL_CODEX_BIN", "CORVANDEL_COPILOT_BIN"}) {
      overrides_.push_back(std::make_unique<ScopedEnv>(variable, std::nullopt));
    }
  }

  std::filesystem::path bin() const { return dir_.path() / "bin"; }
  std::filesystem::path home() const { return dir_.path() / "home"; }
  std::filesystem::path corvandel_home() const { return home() / ".corvandel"; }
  std::filesystem::path root() const { return dir_.path(); }

  // Installs the fake for the agent; `answer` is what it prints.
  std::filesystem::path install(corvandel::model::AgentName agent, const std::string& answer = {}) {
    const std::string name(corvandel::model::id(agent));
    corvandel::testing::write_script(bin() / name, kFakeTool);
    if (!answer.empty()) beside(agent, "out", answer);
    return bin() / name;
  }

  void beside(corvandel::model::AgentName agent, const std::string& suffix, const std::string& content) {
    corvandel::testing::write_file(bin() / (std::string(corvandel::model::id(agent)) + "." + suffix), content);
  }

  std::string recorded(corvandel::model::AgentName agent, const std::string& suffix) const {
    std::ifstream in(bin() / (std::string(corvandel::model::id(agent)) + "." + suffix), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  std::vector<std::string> argv(corvandel::model::AgentName agent) const {
    std::vector<std::string> args;
    std::string all = recorded(agent, "argv");
    for (size_t start = 0; start < all.size();) {
      size_t end = all.find('\0', start);
      args.push_back(all.substr(start, end - start));
      start = end + 1;
    }
    return args;
  }

 private:
  TempDir dir_;
  ScopedEnv home_;
  ScopedEnv corvandel_home_;
  ScopedEnv path_;
  ScopedEnv shell_;
  ScopedEnv model_;
  ScopedEnv xdg_;
  std::vector<std::unique_ptr<ScopedEnv>> overrides_;
};

// What each tool prints as its answer, in its own format.
inline std::string answer_of(corvandel::model::AgentName agent, const std::string& text) {
  switch (agent) {
    case corvandel::model::AgentName::Claude: return R"({"type":"result","subtype":"success","is_error":false,"result":")" + text + "\"}\n";
    case corvandel::model::AgentName::Codex:
      return R"({"type":"item.completed","item":{"type":"agent_message","text":")" + text + "\"}}\n";
    case corvandel::model::AgentName::OpenCode:
    case corvandel::model::AgentName::Kilo: return R"({"type":"text","part":{"text":")" + text + "\"}}\n";
    default: return R"({"result":")" + text + "\"}\n";
  }
}

}  // namespace corvandel::dot::brain::testing
