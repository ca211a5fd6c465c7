/*
 * Answers a chat message to Dot and starts a task when the reply proposes one. converse records
 * the user's turn, gathers context from the chat log, task log and memory, asks a brain for a
 * reply, lets decide and act settle what happens, and records the answer last. The context is best
 * effort: a source that cannot be read is left empty, while a chat log that cannot be opened or
 * written fails the command. The rules in decide weigh the folder picked in the window against the
 * project the reply names.
 */
#include "src/dot/chat.h"

#include <chrono>
#include <cstdio>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/automation/mcp_server/dot_tasks.h"
#include "core/base/util/paths.h"
#include "core/base/util/text.h"
#include "core/base/util/uuid.h"
#include "core/dot/brain/cache.h"
#include "core/dot/global/global.h"
#include "core/dot/memory/memory.h"
#include "core/dot/report/report.h"
#include "core/dot/storage/storage.h"
#include "core/dot/task_log/task_log.h"
#include "src/dot/blocking.h"
#include "src/dot/dot.h"
#include "src/dot/task.h"
#include "src/shell/command_args.h"

namespace corvandel::desktop_dot::chat {
namespace {

using dot::chat_log::ChatLog;
using dot::chat_log::ChatTurn;

constexpr std::int64_t kDefaultTurns = 60;
constexpr std::int64_t kContextTurns = 8;
constexpr std::int64_t kContextTasks = 8;
constexpr std::chrono::seconds kProbeLimit{10};
constexpr std::chrono::seconds kBrainLimit{30};

const char* const kNotRepository = "That folder isn't a git repository yet, so I can't change anything in it.";
const char* const kQueued = "I'm still busy with the last task; I'll pick this up as soon as it finishes.";

// A blank project counts as none picked. A folder without a repository root is kept as a case of
// its own, because decide refuses a task there instead of starting it without a project.
decide::Choice choose(const std::optional<std::string>& project) {
  if (!project || util::trim(*project).empty()) return decide::NoProject{};
  auto root = repository_root(*project);
  if (!root) return decide::NotRepository{};
  return decide::Chosen{*root};
}

std::optional<std::filesystem::path> chosen_root(const decide::Choice& choice) {
  if (const auto* chosen = std::get_if<decide::Chosen>(&choice)) return chosen->root;
  return std::nullopt;
}

std::vector<dot::chat::KnownProject> known_projects(dot::task_log::TaskLog& log) {
  std::vector<dot::chat::KnownProject> projects;
  auto paths = dot::global::known_projects(log);
  if (!paths) return projects;
  // The name is taken before the path is moved: a braced list is evaluated from left to right.
  for (auto& path : *paths) projects.push_back({task::last_name(path), std::move(path)});
  return projects;
}

// Looks across all projects, as no project filter is passed. A failed read gives an empty list, so
// the chat still works.
std::vector<dot::chat::RecentTask> recent_tasks(dot::task_log::TaskLog& log) {
  std::vector<dot::chat::RecentTask> tasks;
  auto lines = log.recent(std::nullopt, kContextTasks);
  if (!lines) return tasks;
  for (const auto& line : *lines) {
    tasks.push_back({line.task, mcp_server::dot_tasks::status_word(line.result), task::last_name(line.project)});
  }
  return tasks;
}

// The turns before the one being answered, at most eight. Nine are read because the current
// message is already in the log: with it among them, eight remain after the filter; without it,
// nine remain and the first is erased.
std::vector<dot::chat::Turn> conversation(ChatLog& log, const std::string& answering) {
  std::vector<dot::chat::Turn> turns;
  auto recent = log.recent(kContextTurns + 1);
  if (!recent) return turns;
  for (const auto& turn : *recent) {
    if (turn.id != answering) turns.push_back({turn.role, turn.text});
  }
  if (turns.size() > static_cast<std::size_t>(kContextTurns)) {
    turns.erase(turns.begin(), turns.end() - kContextTurns);
  }
  return turns;
}

// Needs the user's turn to be recorded already; its text becomes the message, and its id keeps it
// from appearing again among the earlier turns.
dot::chat::ChatContext gather(ChatLog& chat_log, const ChatTurn& user, const decide::Choice& choice) {
  dot::chat::ChatContext context;
  context.message = user.text;
  // Without a readable task log, projects and tasks stay empty and the rest is still filled in.
  if (auto log = dot::task_log::TaskLog::open_default_for_reading()) {
    context.projects = known_projects(*log);
    context.tasks = recent_tasks(*log);
  }
  context.turns = conversation(chat_log, user.id);
  const auto root = chosen_root(choice);
  context.memory = dot::memory_read(root).value_or("");
  if (root) context.project = util::path_text(*root);
  return context;
}

// With no brain available the answer comes from the fixed fallback. Otherwise reply_with receives
// a function that sends a prompt to the chosen brain through with_fallback, with the project
// folder if there is one.
dot::chat::ChatReply reply(const dot::chat::ChatContext& context) {
  auto brain = dot::brain::cache::choose_cached(std::nullopt, kProbeLimit);
  if (!brain) return dot::chat::fallback(context);
  std::optional<std::filesystem::path> project;
  if (context.project) project = std::filesystem::path(*context.project);
  return dot::chat::reply_with(context, [&](const std::string& prompt) -> Result<std::string> {
    auto answered = dot::brain::with_fallback<std::string>(
        *brain, std::nullopt, kProbeLimit,
        [&](const dot::brain::Brain& asked) { return asked.call(project, prompt, kBrainLimit).answer; });
    // The failure goes back to reply_with as a Result, not straight to the user.
    if (!answered) return fail(std::move(answered).error());
    return std::move(answered->value);
  });
}

// Carries out the decision by editing the answer before it is recorded. A plain reply leaves it
// untouched, and a refusal or a failed start replaces the text and attaches no task id.
void act(const decide::Decision& decision, ChatTurn& answer) {
  if (std::holds_alternative<decide::ReplyOnly>(decision)) return;
  if (std::holds_alternative<decide::RefuseNotRepository>(decision)) {
    answer.text = kNotRepository;
    return;
  }
  const auto& start = std::get<decide::StartTask>(decision);
  const std::string id = util::new_uuid_v4();
  const std::filesystem::path home = dot::home();
  auto outcome =
      mcp_server::dot_tasks::start_or_queue(home, task_request(start.task, id, start.project, home), start.project);
  if (!outcome) {
    answer.text = decide::could_not_start(outcome.error().message);
    return;
  }
  // A queued task replaces the reply's text but still gets its id and project below, as a started
  // one does.
  if (*outcome == mcp_server::dot_tasks::StartOutcome::Queued) answer.text = kQueued;
  answer.task_id = id;
  // The task's project can differ from the one picked in the window, so it overwrites the turn's
  // project; a task without one clears it.
  answer.project = start.project ? util::path_text(*start.project) : "";
}

}  // namespace

// Without a task, taskId is written as null and not left out, so the key is present in each turn.
void to_json(nlohmann::ordered_json& out, const DotChatTurn& turn) {
  out = nlohmann::ordered_json{{"id", turn.id},
                               {"ts", turn.ts},
                               {"role", turn.role},
                               {"text", turn.text},
                               {"project", turn.project},
                               {"projectName", turn.project_name},
                               {"taskId", turn.task_id ? nlohmann::ordered_json(*turn.task_id) : nullptr}};
}

void to_json(nlohmann::ordered_json& out, const DotChatReply& reply) {
  out = nlohmann::ordered_json{{"user", reply.user}, {"dot", reply.dot}};
}

DotChatTurn to_wire(const ChatTurn& turn) {
  return DotChatTurn{turn.id,    turn.ts, turn.role, turn.text, turn.project, task::last_name(turn.project),
                     turn.task_id};
}

// The file and the cause; a lock another process holds is the one case
// its text asks to try again.
std::string unreadable(const Error& error) {
  std::fprintf(stderr, "corvandel dot: chat log: %s\n", error.full_message().c_str());
  return "Dot's chat history is unavailable: " + error.full_message();
}

// Adds the action and the log's path as context, then shares the logging and wording of
// unreadable.
std::string unwritable(const ChatLog& log, const Error& error) {
  return unreadable(error.context("could not write the chat log " + util::path_text(log.path())));
}

// The message is trimmed and checked before anything is opened, so a blank one leaves no trace in
// the log. Both turns carry the picked repository's root, or an empty project if there is none.
tl::expected<DotChatReply, std::string> converse(const std::string& message,
                                                 const std::optional<std::string>& project) {
  const std::string text(util::trim(message));
  if (text.empty()) return tl::unexpected(std::string("Say something first."));
  const decide::Choice choice = choose(project);
  const auto root = chosen_root(choice);
  const std::string project_text = root ? util::path_text(*root) : "";

  auto log = ChatLog::open_default();
  if (!log) return tl::unexpected(unreadable(log.error()));
  const ChatTurn user = ChatTurn::make("user", project_text, text);
  // Recorded before the brain is asked, so the message is in the log even if the reply never
  // comes.
  if (auto recorded = log->record(user); !recorded) return tl::unexpected(unwritable(*log, recorded.error()));

  const dot::chat::ChatReply replied = reply(gather(*log, user, choice));
  ChatTurn answer = ChatTurn::make("dot", project_text, replied.text);
  // Must come before the record below: act may change the text, task id and project, and the
  // stored turn has to match the one returned.
  act(decide::decide(user.text, choice, replied.start), answer);
  if (auto recorded = log->record(answer); !recorded) return tl::unexpected(unwritable(*log, recorded.error()));
  return DotChatReply{to_wire(user), to_wire(answer)};
}

tl::expected<std::vector<DotChatTurn>, std::string> history(std::int64_t limit) {
  auto log = ChatLog::open_default();
  if (!log) return tl::unexpected(unreadable(log.error()));
  auto turns = log->recent(limit);
  if (!turns) {
    const std::string doing = "could not read the chat log " + util::path_text(log->path());
    return tl::unexpected(unreadable(turns.error().context(doing)));
  }
  std::vector<DotChatTurn> wire;
  for (const auto& turn : *turns) wire.push_back(to_wire(turn));
  return wire;
}

namespace decide {

// The order of the tests is the rule. Without a proposed task nothing happens, whatever the
// folder; a picked folder that is no repository refuses even when the reply names another project;
// a picked repository wins over the named one. The task is the user's own message, not wording
// from the reply.
Decision decide(const std::string& message, const Choice& choice, const dot::chat::Start& proposal) {
  if (std::holds_alternative<dot::chat::NoTask>(proposal)) return ReplyOnly{};
  if (std::holds_alternative<NotRepository>(choice)) return RefuseNotRepository{};
  if (const auto* chosen = std::get_if<Chosen>(&choice)) return StartTask{message, chosen->root};
  if (const auto* named = std::get_if<dot::chat::TaskInProject>(&proposal)) {
    auto root = repository_root(util::path_text(named->project));
    // A named project without a repository root is dropped, and the task starts with no project.
    if (root) return StartTask{message, *root};
  }
  return StartTask{message, std::nullopt};
}

std::string could_not_start(std::string_view error) {
  std::string_view line = error.substr(0, error.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (auto cut = line.rfind(": "); cut != std::string_view::npos) line = line.substr(cut + 2);
  line = util::trim(line);
  while (!line.empty() && line.back() == '.') line.remove_suffix(1);
  // Either kind of slash counts as a path, so a reason such as "cannot open /tmp/x" is replaced by
  // the general one. The test runs after the cut, so a path in an earlier part does not matter.
  const bool shows_path = line.find('/') != std::string_view::npos || line.find('\\') != std::string_view::npos;
  const std::string reason = line.empty() || shows_path ? "something went wrong on this machine" : std::string(line);
  return "I couldn't start that one: " + reason + ".";
}

}  // namespace decide

void register_chat_commands(shell::CommandTable& table) {
  shell::add_async(table, "dot_chat",
                   shell::params(shell::app(), shell::arg<std::string>("message"),
                                 shell::optional_arg<std::string>("project")),
                   [](shell::App& app, std::string message, std::optional<std::string> project) {
                     // The work copies its arguments, so it does not depend on the handler's own
                     // variables. The return type is spelled out because TRY_ANSWER returns an
                     // error from this lambda, while the last line returns JSON.
                     return blocking(app, [=]() -> tl::expected<nlohmann::ordered_json, std::string> {
                       return nlohmann::ordered_json(TRY_ANSWER(converse(message, project)));
                     });
                   });
  shell::add_async(table, "dot_chat_log", shell::params(shell::app(), shell::optional_arg<std::uint32_t>("limit")),
                   [](shell::App& app, std::optional<std::uint32_t> limit) {
                     return blocking(app, [=]() -> tl::expected<nlohmann::ordered_json, std::string> {
                       nlohmann::ordered_json out = nlohmann::ordered_json::array();
                       // A request without a limit gets 60 turns; an empty history gives an empty
                       // array, not null.
                       for (const auto& turn : TRY_ANSWER(history(limit.value_or(kDefaultTurns)))) out.push_back(turn);
                       return out;
                     });
                   });
}

}  // namespace corvandel::desktop_dot::chat
