/*
 * Runs one Codex app server for each chat turn and reports its course to the window as events. The
 * seams lead to run, which starts the process, enters a Handle under the run id so that cancels
 * and answers can find it, and gathers the rest in a shared CodexRun. run_task then drives the
 * conversation on a blocking thread. Its teardown has a fixed order: approvals and questions
 * expire, the handle leaves the table, the process is stopped, the helper threads are joined, and
 * the exit event goes out last.
 */
#include "src/chat/codex_run.h"

#include <exception>
#include <memory>
#include <system_error>
#include <thread>
#include <utility>

#include "core/base/process_group/process_group.h"
#include "core/base/util/json.h"
#include "core/base/util/paths.h"
#include "src/chat/claude_profile.h"
#include "src/chat/codex_run_internal.h"
#include "src/chat/cost_watch.h"
#include "src/chat/run_watch.h"
#include "src/chat/runs.h"
#include "src/control/control.h"

namespace corvandel::chat {

namespace {

namespace fs = std::filesystem;
using codex_run::Handle;
using codex_run::json;
using Failure = tl::unexpected<std::string>;

// Takes the run out of the registry, stops what is left of its group and
// reaps the app server. The window's exit code: 0 when the turn completed
// (or was interrupted), 1 otherwise.
int finish_protocol_run(const std::string& run_id, bool completed) {
  stop_and_finish_run(run_id);
  return completed ? 0 : 1;
}

// Erases the entry only while it still holds this very handle: a later run with the same id may
// have replaced it, and that run must stay reachable.
void forget_handle(const std::string& run_id, const std::shared_ptr<Handle>& handle) {
  std::lock_guard lock(codex_run::handles().mutex);
  auto found = codex_run::handles().by_run.find(run_id);
  if (found != codex_run::handles().by_run.end() && found->second == handle) codex_run::handles().by_run.erase(found);
}

// What the run task needs, shared with the command's body that waits for
// it.
struct CodexRun {
  explicit CodexRun(shell::Channel events) : channel(std::move(events)) {}

  ChatTurn turn;
  // The turn's folder as the window gave it (empty: none), for the limit
  // history.
  std::string own_cwd;
  shell::Channel channel;
  std::shared_ptr<Handle> handle;
  // Moved into the line reader when run_task begins, so a CodexRun can be run only once.
  util::UniqueFd stdout_pipe;
  // Shared with the stderr reader, so the limit verdict can draw on both streams.
  std::shared_ptr<SharedWatch> watch;
  std::unique_ptr<CostWatch> cost;
  std::thread stderr_reader;
  // May be empty, so it is tested before each call.
  std::function<void(const std::string&, std::string_view)> observe_stdout;
  // Set when the run could not be set up whole: the turn ends with it.
  std::optional<std::string> broken;

  // Goes straight to the window, past the limit watch and the stdout observer: it carries lines
  // made here after the conversation ended.
  void send_line(const json& line) const { channel.send_json(events::line(util::to_compact(line))); }

  void run_task() {
    util::LineReader reader(std::move(stdout_pipe));
    const codex_run::LineSink sink = [this](const json& line) {
      // The line is serialized once, so the watch, the observer and the window get the same text.
      const std::string text = util::to_compact(line);
      watch->observe(text);
      if (observe_stdout) observe_stdout(turn.run_id, text);
      channel.send_json(events::line(text));
    };
    const auto on_cut = [this] { channel.send_json(events::notice(util::kCutLineNotice)); };
    // A broken setup skips the conversation but not the teardown below, which still has to release
    // the process and the table entry.
    const Outcome<bool> driven =
        broken ? Outcome<bool>(Failure(*broken)) : codex_run::drive(handle, reader, turn, sink, on_cut);
    reader.close();
    if (!driven) send_line(codex_run::failed_line(driven.error()));
    // Must come before join_deciders, or a decider could wait on for a user's decision.
    handle->expire_approvals();
    for (const json& line : handle->expire_questions(nullptr)) send_line(line);
    forget_handle(turn.run_id, handle);
    // Only signals the cost thread; it is joined when the CodexRun is destroyed.
    cost->stop();
    // Both an error and a reported failure give code 1; only a turn driven to true gives 0.
    const int code = finish_protocol_run(turn.run_id, driven && *driven);
    handle->join_deciders();
    // Joined before the verdict is taken, so that the stderr output has been read by then.
    if (stderr_reader.joinable()) stderr_reader.join();
    const bool was_cancelled = take_cancelled(turn.run_id);
    std::optional<limits::LimitEvent> limit = take_verdict(watch, code, was_cancelled);
    // Uses the folder as the window gave it, because turn.cwd has been overwritten with the
    // resolved one.
    if (limit) limit_watch::record(own_cwd, "codex", turn.resume, *limit);
    channel.send_json(events::exit(code, was_cancelled, limit));
  }
};

Outcome<void> run(shell::App& app, const shell::WindowPtr& window, ChatTurn turn, const fs::path& cwd,
                  shell::Channel events) {
  std::optional<fs::path> executable = binary_for("codex");
  if (!executable) return Failure("Codex is not installed");
  util::Command command(util::path_text(*executable));
  command.args({"app-server", "--listen", "stdio://"});
  command.current_dir(cwd);
  // The resolved folder goes to Codex while the original is kept: an empty turn.cwd leaves own_cwd
  // empty, yet thread_request still gets a real path.
  const std::string own_cwd = std::exchange(turn.cwd, util::path_text(cwd));

  auto started = start_run(turn.run_id, window->label(), {"codex"}, std::move(command), StdinSetting::Piped);
  if (!started) return Failure(started.error().text);
  if (!started->stdin_pipe) {
    // The process already runs and is registered, so it has to be stopped before returning.
    finish_protocol_run(turn.run_id, false);
    return Failure("Codex did not accept protocol input");
  }
  std::shared_ptr<control::approvals::Queue> queue;
  // Without a control state the queue stays null, and the handle is built with that.
  if (auto control = app.state<control::ControlState>()) queue = control->context.queue;
  auto handle = std::make_shared<Handle>(turn.run_id, turn.chat_id, std::move(started->stdin_pipe), queue);
  {
    std::lock_guard lock(codex_run::handles().mutex);
    // Entered before the started event goes out, so a cancel or answer sent in response to it
    // finds the handle.
    codex_run::handles().by_run.insert_or_assign(turn.run_id, handle);
  }
  events.send_json(events::started(started->pid, turn.model));

  auto context = std::make_shared<CodexRun>(events);
  context->own_cwd = own_cwd;
  context->handle = handle;
  context->stdout_pipe = std::move(started->stdout_pipe);
  context->watch = std::make_shared<SharedWatch>("codex");
  context->cost = std::make_unique<CostWatch>(window, agent_name("codex"), cwd, started->pid, turn.run_id);
  context->observe_stdout = seams().observe_stdout;
  // Moved last, since the lines above still read the run id and model from turn.
  context->turn = std::move(turn);
  try {
    context->stderr_reader = start_stderr_reader(context->watch, events, std::move(started->stderr_pipe));
  } catch (const std::system_error&) {
    context->broken = "failed to spawn thread";
  }
  try {
    // The task holds its own share of the context, which therefore lives as long as the task does.
    app.runtime().run_blocking([context] { context->run_task(); });
  } catch (const std::exception& failure) {
    return Failure(failure.what());
  }
  // Success here only means that the task ran; a failed turn is told through its events.
  return {};
}

}  // namespace

void install_codex_run(shell::App& app) {
  // Starts from a copy of the current seams, because set_seams replaces the whole set.
  Seams installed = seams();
  // The app is captured by reference and so must outlive the installed seams.
  installed.run_codex = [&app](const shell::WindowPtr& window, const ChatTurn& turn, const fs::path& cwd,
                               shell::Channel events) { return run(app, window, turn, cwd, std::move(events)); };
  installed.cancel_codex = [](const std::string& run_id) { return codex_run::cancel(run_id); };
  installed.answer_codex = [](const std::string& run_id, const std::string& question_id, const std::string& text) {
    return codex_run::answer(run_id, question_id, text);
  };
  set_seams(std::move(installed));
}

}  // namespace corvandel::chat
