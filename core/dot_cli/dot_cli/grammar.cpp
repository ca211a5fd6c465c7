/*
 * Turns the words after "do" into filled arguments, a help request or a usage error. One Parser
 * serves one call: it moves a single index forward through the borrowed words, reading options
 * until a word that is not one, or "--", hands the remainder over as task text. The first mistake
 * ends the parse, so a message describes one problem.
 */
#include <fmt/format.h>

#include "core/agents/model/agent_name_parse.h"
#include "core/dot_cli/dot_cli/dot_cli_internal.h"

namespace corvandel::dot_cli {

namespace {

constexpr std::string_view kUsage = "Usage: corvandel do [OPTIONS] <TASK>...";

struct ValueOption {
  std::string_view name;
  std::string_view value_name;
};

constexpr ValueOption kProject{"--project", "PROJECT"};
constexpr ValueOption kAgent{"--agent", "AGENT"};
constexpr ValueOption kBrain{"--brain", "BRAIN"};

std::string shown(const ValueOption& option) { return fmt::format("{} <{}>", option.name, option.value_name); }

UsageError usage_error(std::string_view message) {
  return UsageError{fmt::format("error: {}\n\n{}\n\nFor more information, try '--help'.\n", message, kUsage)};
}

UsageError given_twice(std::string_view shown_name) {
  return usage_error(fmt::format("the argument '{}' cannot be used multiple times", shown_name));
}

// Reads the parse state word by word; options stop at the first task word.
class Parser {
 public:
  explicit Parser(const std::vector<std::string>& args) : args_(args) {}

  Parsed parse() {
    while (next_ < args_.size()) {
      const std::string& word = args_[next_++];
      if (word == "--") {
        // The "--" itself is dropped, and words after it are task text even when they look like
        // options.
        take_task_from(next_);
        break;
      }
      // Help counts only where the parse reaches it: "--bogus --help" is a usage error, and in
      // "fix --help" it is part of the task.
      if (word == "-h" || word == "--help") return HelpRequested{};
      // A lone "-" fails the length test and so starts the task.
      if (word.size() > 1 && word[0] == '-') {
        if (std::optional<UsageError> error = option(word)) return *error;
        continue;
      }
      // The index has already moved past this word, so step back one. With {"--json", "fix",
      // "--dry-run"} it is 2 here, and the task becomes {"fix", "--dry-run"}.
      take_task_from(next_ - 1);
      break;
    }
    if (parsed_.task.empty()) {
      return usage_error("the following required arguments were not provided:\n  <TASK>...");
    }
    return parsed_;
  }

 private:
  void take_task_from(std::size_t first) {
    parsed_.task.assign(args_.begin() + static_cast<std::ptrdiff_t>(first), args_.end());
    next_ = args_.size();
  }

  std::optional<UsageError> option(const std::string& word) {
    // Only the first "=" splits, so "--project=a=b" has the value "a=b". Without one, substr up to
    // npos keeps the whole word as the name. "--agent=" supplies an empty value, which is
    // different from none.
    const std::size_t equals = word.find('=');
    const std::string name = word.substr(0, equals);
    std::optional<std::string> inline_value;
    if (equals != std::string::npos) inline_value = word.substr(equals + 1);
    if (name == "--dry-run" || name == "--json") {
      bool& flag = name == "--json" ? parsed_.json : parsed_.dry_run;
      if (inline_value) return usage_error(fmt::format("unexpected value '{}' for '{}' found; no more were expected", *inline_value, name));
      if (flag) return given_twice(name);
      flag = true;
      return std::nullopt;
    }
    for (const ValueOption* known : {&kProject, &kAgent, &kBrain}) {
      if (name == known->name) return value_option(*known, inline_value);
    }
    return usage_error(fmt::format("unexpected argument '{}' found", word));
  }

  std::optional<UsageError> value_option(const ValueOption& option, std::optional<std::string> value) {
    if (!value) {
      // A following word that begins with "--" is left unread, so "--agent --json" reports a
      // missing value. A single-dash word is taken, and "--project=--x" can still pass a double
      // dash.
      if (next_ >= args_.size() || args_[next_].starts_with("--")) {
        return usage_error(fmt::format("a value is required for '{}' but none was supplied", shown(option)));
      }
      value = args_[next_++];
    }
    if (option.name == kProject.name) {
      if (parsed_.project) return given_twice(shown(option));
      parsed_.project = std::filesystem::path(*value);
      return std::nullopt;
    }
    std::optional<model::AgentName>& slot = option.name == kAgent.name ? parsed_.agent : parsed_.brain;
    // Checked before the value is parsed, so a repeated option is reported as repeated even when
    // its second value is also invalid.
    if (slot) return given_twice(shown(option));
    Result<model::AgentName> agent = parse_agent(*value);
    if (!agent) {
      return usage_error(
          fmt::format("invalid value '{}' for '{}': {}", *value, shown(option), agent.error().full_message()));
    }
    slot = *agent;
    return std::nullopt;
  }

  // Borrowed, so the words must outlive the parser. The result holds its own copies.
  const std::vector<std::string>& args_;
  // Index of the next unread word; it never passes args_.size().
  std::size_t next_ = 0;
  DoArgs parsed_;
};

}  // namespace

Result<model::AgentName> parse_agent(std::string_view text) { return model::agent_name_from_str(text); }

Parsed parse_do(const std::vector<std::string>& args) { return Parser(args).parse(); }

std::string help_text() {
  return fmt::format(
      "Give dot a task: it picks the project and agent, runs the agent in a worktree, verifies and reports in "
      "plain words\n"
      "\n"
      "{}\n"
      "\n"
      "Arguments:\n"
      "  <TASK>...  The task, in one sentence\n"
      "\n"
      "Options:\n"
      "      --project <PROJECT>  Project path. Defaults to the current repository, or global mode\n"
      "      --agent <AGENT>      Coding agent to use instead of letting dot pick\n"
      "      --brain <BRAIN>      Brain to plan with: claude, codex, copilot, kilo or opencode\n"
      "      --dry-run            Print the plan and the exact command, run nothing\n"
      "      --json               Print the report as JSON (used by the global dot for its children)\n"
      "  -h, --help               Print help\n",
      kUsage);
}

}  // namespace corvandel::dot_cli
