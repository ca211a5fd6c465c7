/*
 * Binds the names of the chat commands to the functions that do the work. Each registration lists
 * what to read from the call, in the same order as the parameters of its lambda, so the two must
 * be changed together. Starting a turn and testing a profile are registered as async commands,
 * cancelling and answering as sync ones.
 */
#include <exception>

#include "src/chat/agents.h"
#include "src/chat/chat.h"
#include "src/chat/claude_profile.h"
#include "src/shell/command_args.h"

namespace corvandel::chat {

void register_chat_commands(shell::CommandTable& table) {
  shell::add_async(table, "chat_run",
                   shell::params(shell::app(), shell::calling_window(), shell::arg("turn", &read_chat_turn),
                                 shell::channel("onEvent")),
                   [](shell::App& app, const shell::WindowPtr& window, ChatTurn turn, shell::Channel events) {
                     return chat_run(app, window, std::move(turn), std::move(events));
                   });
  shell::add_sync(table, "chat_cancel", shell::params(shell::arg<std::string>("runId")),
                  [](const std::string& run_id) { return chat_cancel(run_id); });
  // The window's "requestId" is passed on as the question id.
  shell::add_sync(table, "chat_answer",
                  shell::params(shell::arg<std::string>("runId"), shell::arg<std::string>("requestId"),
                                shell::arg<std::string>("answer")),
                  [](const std::string& run_id, const std::string& question_id, const std::string& answer) {
                    return chat_answer(run_id, question_id, answer);
                  });
  // Claude Code runs until it answers or the test's limit passes.
  shell::add_async(table, "chat_claude_profile_test",
                   shell::params(shell::app(), shell::arg("profile", &read_claude_profile)),
                   [](shell::App& app, const ClaudeProfile& profile) -> Outcome<std::string> {
                     try {
                       // Capturing the profile by reference relies on run_blocking returning only
                       // once the test has its result.
                       return app.runtime().run_blocking([&] { return test_claude_profile(profile); });
                     } catch (const std::exception& failure) {
                       // An exception becomes the command's error text instead of leaving the
                       // handler.
                       return tl::unexpected(std::string(failure.what()));
                     }
                   });
  register_chat_agents(table);
}

}  // namespace corvandel::chat
