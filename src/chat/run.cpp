/*
 * Takes one chat turn from the window to its agent. chat_run checks the prompt and the folder,
 * settles the model and may add recalled memory, then gives the turn to the ACP driver, to the
 * Codex driver or to run_by_arguments. That last path builds a Launch, starts it with start_run
 * and leaves the output to pump, which sends the lines and then ends the run in a fixed order,
 * "exit" being its last event. RunContext is the state that pump shares with the code that started
 * the agent.
 */
#include <sys/stat.h>

#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "core/agents/memory_bridge/memory_bridge.h"
#include "core/base/util/env.h"
#include "core/base/util/paths.h"
#include "core/base/util/text.h"
#include "core/dot/pipeline/pipeline.h"
#include "core/spend/chat_watch/chat_watch.h"
#include "src/chat/chat.h"
#include "src/chat/claude_profile.h"
#include "src/chat/cost_watch.h"
#include "src/chat/lines.h"
#include "src/chat/run_watch.h"
#include "src/chat/runs.h"

namespace corvandel::chat {

namespace {

namespace fs = std::filesystem;
using model::AgentName;
using Failure = tl::unexpected<std::string>;

bool is_blank_text(std::string_view text) { return util::trim_unicode(text).empty(); }

// stat follows symbolic links, so a link to a folder passes. Any failure, such as a missing path
// or a parent that may not be searched, counts as no folder.
bool names_directory(const fs::path& folder) {
  struct stat st;
  return ::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Claude Code and OpenCode can take the prompt on standard input.
bool reads_prompt_on_stdin(const std::string& agent) { return agent == "claude" || agent == "opencode"; }

// Whether chat_run may put recalled memory into the prompt. Copilot qualifies only in mode "ask",
// which goes over ACP; in its other modes the prompt would travel as a command argument, so it
// stays as typed.
bool recalls_memory(const Seams& seams, const ChatTurn& turn) {
  if (seams.acp_entry && seams.acp_entry(turn.agent)) return true;
  if (turn.agent == "codex" || reads_prompt_on_stdin(turn.agent)) return true;
  return turn.agent == "copilot" && turn.mode == "ask";
}

// How to start an agent by its command line. When stdin_text is set, the prompt is no longer among
// the arguments and the run must be started with piped input; when it is not, the agent gets a
// null input.
struct Launch {
  util::Command command;
  std::optional<std::string> stdin_text;
};

// Each step uses the installed seam if there is one, else the function of claude_profile.h. The
// configuration folder comes last because that step may create it: a profile whose arguments or
// executable are refused leaves no folder behind.
Outcome<util::Command> claude_command(const Seams& seams, const ChatTurn& turn, std::vector<std::string> args) {
  if (!turn.claude_profile) {
    return Failure("Choose a Claude profile in Settings → General before starting this chat");
  }
  const ClaudeProfile& profile = *turn.claude_profile;
  auto full_args = seams.claude_profile_args ? seams.claude_profile_args(profile, std::move(args))
                                             : claude_profile_args(profile, std::move(args));
  if (!full_args) return Failure(std::move(full_args).error());
  auto executable = seams.profile_executable ? seams.profile_executable(profile) : profile_executable(profile);
  if (!executable) return Failure(std::move(executable).error());
  auto config = seams.ensure_profile_config ? seams.ensure_profile_config(profile) : ensure_profile_config(profile);
  if (!config) return Failure(std::move(config).error());
  util::Command command = profile_command(*executable, *config);
  command.args(*full_args);
  return command;
}

// Turns the turn into a command without starting anything, so a failure here leaves no process and
// no registered run to undo.
Outcome<Launch> argument_launch(const Seams& seams, const ChatTurn& turn, const std::string& typed_prompt,
                                const fs::path& cwd) {
  // Refused before any argument is built: in this mode Claude's permission questions go through
  // the broker, and without its configuration they would have nowhere to go.
  if (turn.agent == "claude" && turn.mode == "ask" && !seams.broker_mcp_config) {
    return Failure("Ask me needs Corvandel's permission broker for Claude, which this build does not have yet. "
                   "Choose another mode.");
  }
  auto args = chat_args(turn.args(), seams.broker_mcp_config);
  if (!args) return Failure(std::move(args).error());
  Launch launch{util::Command(""), std::nullopt};
  // Only a prompt that memory has changed moves to standard input, which keeps the recalled text
  // out of the process arguments; a prompt as typed stays where chat_args put it. This relies on
  // chat_args ending with the two arguments that carry the prompt: a list of 8 is cut to 6. A
  // change to that order must be matched here.
  if (reads_prompt_on_stdin(turn.agent) && turn.prompt != typed_prompt && args->size() >= 2) {
    args->resize(args->size() - 2);
    launch.stdin_text = turn.prompt;
  }
  if (turn.agent == "claude") {
    auto command = claude_command(seams, turn, std::move(*args));
    if (!command) return Failure(std::move(command).error());
    launch.command = std::move(*command);
  } else {
    std::optional<fs::path> executable = binary_for(turn.agent);
    if (!executable) return Failure(turn.agent + " is not installed");
    launch.command = util::Command(util::path_text(*executable));
    launch.command.args(*args);
  }
  // Set after both branches, since each of them replaces the placeholder command as a whole.
  launch.command.current_dir(cwd);
  return launch;
}

// Holds copies of the turn's fields rather than references, because the task that runs pump shares
// this context and must not depend on the caller's locals.
struct RunContext {
  std::string run_id;
  std::string agent;
  // The turn's own folder (empty: none) and session, for the limit history.
  std::string turn_cwd;
  std::optional<std::string> resume;
  shell::Channel events;
  std::shared_ptr<SharedWatch> watch;
  std::function<void(const std::string&, std::string_view)> observe_stdout;
  std::function<void(const std::string&)> end_run_approvals;
  std::jthread prompt_writer;  // joined when the context goes, at the latest
};

// The prompt goes in from its own thread: an agent that reads only part of
// it before answering must not stall the output pump. The run joins it once
// the agent has exited, when the write has ended one way or the other.
std::jthread write_prompt(util::UniqueFd pipe, std::string text) {
  // The thread owns the pipe, so the write end closes when the thread is done with it. That close
  // is how the agent learns that the prompt is complete.
  return std::jthread([pipe = std::move(pipe), text = std::move(text)] {
    // An agent that closes its input early turns the write into a SIGPIPE, which by default ends
    // the whole process; the signal is held while this thread writes.
    util::PipeSignalHeld held;
    (void)util::write_all(pipe.get(), text.data(), text.size());
  });
}

// The output ends with the agent: a process that left its group may keep
// the pipes open long after.
void pump(RunContext& run, util::UniqueFd out, const util::UniqueFd& agent_exited, std::thread& stderr_reader,
          CostWatch& cost) {
  // Blank lines are dropped here, though the standard-error reader passes them on. A question is
  // remembered before its line is sent, so that the window cannot answer one that is not pending
  // yet.
  read_agent_lines(out.get(), agent_exited, [&](std::string_view line) {
    if (is_blank_text(line)) return;
    run.watch->observe(line);
    if (auto question = questions::parse(line)) remember_question(run.run_id, std::move(*question));
    if (run.observe_stdout) run.observe_stdout(run.run_id, line);
    run.events.send_json(events::line(line));
  }, [&] { run.events.send_json(events::notice(util::kCutLineNotice)); });
  // Closing the read end now means that a process which outlived the agent gets an error on its
  // next write instead of blocking on a full pipe.
  out.reset();
  cost.stop();
  // Must come before take_verdict: the reader thread holds a share of the watch, and there is no
  // verdict while it does. It also puts every "stderr" event before "exit".
  stderr_reader.join();
  forget_run(run.run_id);
  const std::optional<int> code = finish_run(run.run_id);
  if (run.prompt_writer.joinable()) run.prompt_writer.join();
  if (run.end_run_approvals) run.end_run_approvals(run.run_id);
  // Read once the run has left the registry. Taking the id out also keeps a later run with the
  // same id from starting out as cancelled.
  const bool was_cancelled = take_cancelled(run.run_id);
  std::optional<limits::LimitEvent> limit = take_verdict(run.watch, code, was_cancelled);
  if (limit) limit_watch::record(run.turn_cwd, run.agent, run.resume, *limit);
  run.events.send_json(events::exit(code, was_cancelled, limit));
}

Outcome<void> run_by_arguments(shell::App& app, const shell::WindowPtr& window, const Seams& seams,
                               const ChatTurn& turn, const std::string& typed_prompt, const fs::path& cwd,
                               shell::Channel events) {
  auto launch = argument_launch(seams, turn, typed_prompt, cwd);
  if (!launch) return Failure(std::move(launch).error());
  const StdinSetting stdin_setting = launch->stdin_text ? StdinSetting::Piped : StdinSetting::Null;
  auto started = start_run(turn.run_id, window->label(), {turn.agent}, std::move(launch->command), stdin_setting);
  if (!started) {
    // Only a start failure needs the agent's name in front, as in "Could not start opencode:
    // engine is shutting down". The other errors are whole sentences already, such as "Chat run r1
    // is already running".
    if (started.error().kind == ChatRunError::Kind::StartFailure) {
      return Failure("Could not start " + turn.agent + ": " + started.error().text);
    }
    return Failure(started.error().text);
  }
  // Sent before either output reader exists, so the window sees "started" ahead of any output.
  events.send_json(events::started(started->pid, turn.model));
  if (!reads_prompt_on_stdin(turn.agent)) {
    if (auto notice = memory_bridge::argv_fallback_notice(turn.agent)) events.send_json(events::stderr_line(*notice));
  }
  auto run = std::make_shared<RunContext>(RunContext{turn.run_id, turn.agent, turn.cwd, turn.resume, events,
                                                     std::make_shared<SharedWatch>(turn.agent),
                                                     seams.observe_stdout, seams.end_run_approvals});
  if (started->stdin_pipe && launch->stdin_text) {
    run->prompt_writer = write_prompt(std::move(started->stdin_pipe), *launch->stdin_text);
  }
  started->stdin_pipe.reset();
  auto cost = std::make_shared<CostWatch>(window, agent_name(turn.agent), cwd, started->pid, turn.run_id);
  // Taken before the pump reaps the agent, whose id may then be reused.
  util::UniqueFd stdout_exit = watch_exit(static_cast<pid_t>(started->pid));
  // The reader thread gets an exit watch of its own, since it and pump each own and close the one
  // they use.
  auto stderr_reader = std::make_shared<std::thread>(start_stderr_reader(
      run->watch, events, std::move(started->stderr_pipe), watch_exit(static_cast<pid_t>(started->pid))));
  try {
    app.runtime().run_blocking([run, out = std::move(started->stdout_pipe), exited = std::move(stdout_exit),
                                stderr_reader, cost]() mutable {
      pump(*run, std::move(out), exited, *stderr_reader, *cost);
    });
  } catch (const std::exception& failure) {
    return Failure(failure.what());
  }
  // Gets the prompt as typed, so that text recalled for this turn does not count as something the
  // user wrote.
  memory_bridge::on_session_end(turn.agent, cwd, typed_prompt);
  return {};
}

// An empty folder means the home folder. The check runs on either choice, so a deleted project is
// reported by its path here and not as a failed start later.
Outcome<fs::path> working_folder(const std::string& cwd) {
  fs::path folder;
  if (!cwd.empty()) {
    folder = cwd;
  } else {
    auto home = util::env_var("HOME");
    if (!home) return Failure("HOME is not set");
    folder = *home;
  }
  if (!names_directory(folder)) return Failure("Project folder " + util::path_text(folder) + " does not exist");
  return folder;
}

}  // namespace

// A picked model is returned as it stands, untrimmed. A missing or blank one, such as "  ", is
// looked up in the routing settings for the four agents named here, at the default tier. Other
// agents get an empty optional, which is a success and means that no model was named; only
// unreadable routing is a failure.
Outcome<std::optional<std::string>> turn_model(const std::optional<std::string>& model, const std::string& agent_id,
                                               const fs::path& cwd) {
  if (model && !is_blank_text(*model)) return model;
  std::optional<AgentName> agent = agent_name(agent_id);
  if (!agent || !(*agent == AgentName::Claude || *agent == AgentName::Codex || *agent == AgentName::OpenCode ||
                  *agent == AgentName::Copilot)) {
    return std::optional<std::string>();
  }
  auto settings = dot::routing_settings(cwd);
  // Unreadable settings and a tier without a usable model end up in the same Result, so both reach
  // the one error message below.
  Result<std::string> routed =
      settings ? settings->model(*agent, settings->default_tier) : Result<std::string>(tl::unexpected(settings.error()));
  if (!routed) {
    return Failure("No model was picked, and the routed one could not be read: " + routed.error().full_message());
  }
  return std::optional<std::string>(std::move(*routed));
}

Outcome<void> chat_run(shell::App& app, const shell::WindowPtr& window, ChatTurn turn, shell::Channel events) {
  if (is_blank_text(turn.prompt)) return Failure("Type a message first");
  // Kept because turn.prompt may change below: argument_launch compares the two to see whether
  // memory was added, and the memory bridge gets this one at the end.
  const std::string typed_prompt = turn.prompt;
  auto cwd = working_folder(turn.cwd);
  if (!cwd) return Failure(std::move(cwd).error());
  auto model = turn_model(turn.model, turn.agent, *cwd);
  if (!model) return Failure(std::move(model).error());
  // Stored back into the turn, so that the arguments, the drivers and the "started" event all use
  // the same settled model.
  turn.model = std::move(*model);

  // One copy serves the whole turn, so a set_seams call in the meantime cannot mix two sets of
  // functions.
  const Seams installed = seams();
  if (recalls_memory(installed, turn)) {
    // Passes the turn's own folder, not the resolved one: a turn without a project gives an empty
    // path here, even though its agent runs in the home folder.
    turn.prompt = memory_bridge::augment_prompt(turn.agent, turn.cwd.empty() ? fs::path() : fs::path(turn.cwd),
                                                turn.prompt);
  }
  const std::optional<AcpEntry> acp = installed.acp_entry ? installed.acp_entry(turn.agent) : std::nullopt;
  const bool copilot_over_acp = turn.agent == "copilot" && turn.mode == "ask";
  // An "acp:" agent that the catalogue does not know enters this branch too, so it is refused
  // below instead of being tried as a plain command.
  if (acp || turn.agent.starts_with("acp:") || copilot_over_acp) {
    if (!installed.run_acp) return Failure("Agent Client Protocol chats are not available in this build yet.");
    util::Command command("");
    if (acp) {
      // An entry with an empty command counts as not installed. That check also protects front()
      // here and begin() + 1 below, which need at least one element.
      std::optional<fs::path> executable = acp->command.empty() ? std::nullopt : on_path(acp->command.front());
      if (!executable) return Failure(acp->label + " is not installed. " + acp->install_hint);
      command = util::Command(util::path_text(*executable));
      command.args(std::vector<std::string>(acp->command.begin() + 1, acp->command.end()));
      for (const auto& [name, value] : acp->env) command.env(name, value);
    } else if (copilot_over_acp) {
      std::optional<fs::path> executable = binary_for("copilot");
      if (!executable) return Failure("GitHub Copilot is not installed");
      auto args = chat_args(turn.args(), installed.broker_mcp_config);
      if (!args) return Failure(std::move(args).error());
      command = util::Command(util::path_text(*executable));
      command.args(*args);
    } else {
      return Failure(turn.agent + " does not support chat yet");
    }
    command.current_dir(*cwd);
    auto result = installed.run_acp(window, turn, *cwd, std::move(command), events);
    // Runs whether the driver succeeded or failed; the driver's result is returned unchanged.
    memory_bridge::on_session_end(turn.agent, *cwd, typed_prompt);
    return result;
  }
  if (turn.agent == "codex") {
    auto result = installed.run_codex(window, turn, *cwd, events);
    memory_bridge::on_session_end(turn.agent, *cwd, typed_prompt);
    return result;
  }
  return run_by_arguments(app, window, installed, turn, typed_prompt, *cwd, std::move(events));
}

}  // namespace corvandel::chat
