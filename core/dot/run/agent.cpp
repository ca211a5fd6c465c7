// The coding agent's run in the task worktree, its command line as shown
// to the user, and the usage-limit event read from its output.
#include <atomic>

#include "core/agents/adapters/install.h"
#include "core/agents/runner/runner.h"
#include "core/base/child_env/child_env.h"
#include "core/base/util/paths.h"
#include "core/base/util/text.h"
#include "core/base/util/time.h"
#include "core/dot/final_text/final_text.h"
#include "core/dot/run/run.h"
#include "core/dot/run/run_internal.h"
#include "core/dot/turn_usage/turn_usage.h"

namespace corvandel::dot::run {

namespace {

namespace runner = automations::runner;

// The strongest event of one stream, the later one among equals.
std::optional<limits::LimitEvent> strongest_in(model::AgentName agent, std::string_view stream) {
  // The detector keeps an unfinished line between calls, so each stream needs its own; sharing one
  // would join the end of stdout to the start of stderr.
  limits::LimitDetector detector(agent);
  std::optional<limits::LimitEvent> best;
  auto consider = [&](std::string_view line) {
    auto event = detector.feed_at(line, util::now_unix_secs_unsigned());
    // The >= lets a later event replace an equal one: with confidences 1, 3, 3, 2 the second 3 is
    // kept.
    if (event && (!best || event->confidence >= best->confidence)) best = std::move(event);
  };
  std::size_t from = 0;
  while (from < stream.size()) {
    std::size_t end = stream.find('\n', from);
    // Steps past the line break so that it is fed with its line. "a\nb" is fed as "a\n", then "b",
    // then the closing "\n" after the loop.
    end = end == std::string_view::npos ? stream.size() : end + 1;
    consider(stream.substr(from, end - from));
    from = end;
  }
  // Completes a last line that has no line break.
  consider("\n");
  return best;
}

// Reads code points, not bytes, so that white space outside ASCII, such as a no-break space, is
// found as well.
bool has_shell_breaking_char(std::string_view word) {
  std::size_t at = 0;
  while (at < word.size()) {
    const char32_t c = util::next_code_point(word, at);
    if (c == U'\'' || c == U'"' || util::is_unicode_whitespace(c)) return true;
  }
  return false;
}

// Limit and usage are parsed from the raw streams, while the texts kept in the result are scrubbed
// first. The final text is taken from the scrubbed stdout, so it cannot bring back what scrubbing
// removed.
AgentOutput read_output(model::AgentName agent, const runner::Captured& captured) {
  AgentOutput output;
  output.limit = limit_banner(agent, captured.out, captured.err);
  output.stdout_text = runner::scrub(captured.out);
  output.stderr_text = tail(runner::scrub(captured.err));
  output.final_text = final_text::final_text(agent, output.stdout_text);
  output.usage = turn_usage::parse(agent, captured.out);
  if (captured.stop_reason) output.stop_reason = std::string(runner::stop_word(*captured.stop_reason));
  output.exit_code = captured.exit_code;
  output.success = captured.clean();
  return output;
}

}  // namespace

// Also the base of the confined test command, which saves the environment set here, restricts the
// rest and then puts these settings back. A variable set here therefore reaches sandboxed tests
// too.
util::Command child(const std::filesystem::path& program, const std::filesystem::path& folder) {
  util::Command command = runner::child_command(program.string(), folder);
  // dot runs keep none of the program's own keys, MCP token or GitHub tokens.
  child_env::scrub(command, child_env::ScrubLevel::GitHubTokens);
  return command;
}

// Both run_agent and command_line build their words here, which keeps the command shown to the
// user equal to the one that runs. The launch must belong to route.engine: when present, it wraps
// the engine's own arguments, and otherwise the route supplies them.
std::vector<std::string> agent_args(const routing::Route& route, const std::string& prompt,
                                    const std::optional<opencode::Launch>& launch) {
  const std::string text = std::string(kPreamble) + "\n\n" + prompt;
  if (launch) return launch->argv(runner::provider_args(route.engine, text));
  return routing::agent_args(route, text);
}

Result<AgentOutput> run_agent(const routing::Route& route, const std::filesystem::path& program,
                              const std::filesystem::path& worktree, const std::string& prompt,
                              std::chrono::nanoseconds limit) {
  const std::optional<opencode::Launch> launch = TRY(opencode::launch(route.engine));
  util::Command command = child(program, worktree);
  command.args(agent_args(route, prompt, launch));
  command.env("CORVANDEL_DOT", "1");
  // The configuration travels in the environment, so it does not appear in the line command_line
  // builds from program and arguments.
  if (launch) command.env("OPENCODE_CONFIG_CONTENT", launch->configuration);
  // Nothing sets this flag, so no stop is requested from here; the limit is what bounds the run.
  const std::atomic<bool> never{false};
  const runner::Captured captured =
      TRY(runner::run_process_with_input(std::move(command), std::nullopt, limit, never, runner::no_progress()));
  // An agent that ran but ended badly is still a value, with success false. Only a launch or run
  // call that itself fails becomes an error.
  return read_output(route.engine, captured);
}

Result<std::filesystem::path> agent_binary(model::AgentName agent) {
  if (agent == model::AgentName::Hermes) {
    return fail("Hermes runs on a remote lane, not in a local worktree; pick a local agent");
  }
  auto install = adapters::install::detect(agent);
  if (!install) return fail(std::string(model::id(agent)) + " is not installed");
  return install->path;
}

// Quotes only where needed, so "--model" stays bare while a prompt with spaces becomes one quoted
// word.
std::string shown_word(std::string_view word) {
  if (!has_shell_breaking_char(word)) return std::string(word);
  return util::shell_quote(word);
}

Result<std::string> command_line(const std::filesystem::path& program, const routing::Route& route,
                                 const std::string& prompt) {
  const std::optional<opencode::Launch> launch = TRY(opencode::launch(route.engine));
  std::string line = shown_word(util::path_text(program));
  for (const std::string& word : agent_args(route, prompt, launch)) {
    line += ' ';
    line += shown_word(word);
  }
  return line;
}

// Puts the model the launch really names into the route, so that turns recorded from it carry that
// model. Without a launch, or without a "--model" in it, the route comes back unchanged.
Result<routing::Route> on_endpoint(const routing::Route& route) {
  routing::Route resolved = route;
  const std::optional<opencode::Launch> launch = TRY(opencode::launch(route.engine));
  if (!launch) return resolved;
  const std::vector<std::string>& words = launch->arguments;
  // Written as i + 1 < size so that a trailing "--model" has no value read past the end, and an
  // empty list does not underflow. The first match wins.
  for (std::size_t i = 0; i + 1 < words.size(); ++i) {
    if (words[i] == "--model") {
      resolved.model = words[i + 1];
      break;
    }
  }
  return resolved;
}

std::optional<limits::LimitEvent> limit_banner(model::AgentName agent, std::string_view out, std::string_view err) {
  std::optional<limits::LimitEvent> from_out = strongest_in(agent, out);
  std::optional<limits::LimitEvent> from_err = strongest_in(agent, err);
  // On equal confidence the stderr event wins.
  if (from_err && (!from_out || from_err->confidence >= from_out->confidence)) return from_err;
  return from_out;
}

}  // namespace corvandel::dot::run
