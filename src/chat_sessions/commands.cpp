/*
 * Puts the session list and the session history within the front end's reach as two asynchronous
 * commands. Each handler packs its arguments into a Request, moves it into a closure for the
 * blocking pool, and has as_json_array turn the vector or the error text into the answer.
 */
#include <utility>

#include "src/chat_sessions/chat_sessions.h"
#include "src/shell/blocking.h"
#include "src/shell/command_args.h"

namespace corvandel::chat_sessions {

namespace {

template <class T>
Outcome<nlohmann::ordered_json> as_json_array(Outcome<std::vector<T>> items) {
  // An error passes through unchanged. An empty vector is a success and answers [], because the
  // array is created before the loop.
  if (!items) return tl::unexpected(std::move(items).error());
  nlohmann::ordered_json array = nlohmann::ordered_json::array();
  // The overload of to_json follows from T, so another element type needs its own to_json.
  for (const T& item : *items) array.push_back(to_json(item));
  return array;
}

}  // namespace

void register_chat_session_commands(shell::CommandTable& table, ProfileFolder profile_folder) {
  // Both handlers hold their own copy of profile_folder, because the parameter ends with this call
  // while the handlers stay in the table.
  shell::add_async(table, "chat_native_sessions",
                   shell::params(shell::app(), shell::arg<std::string>("agent"), shell::path_arg("cwd"),
                                 shell::optional_arg("claudeProfile", &chat::read_claude_profile)),
                   [profile_folder](shell::App& app, std::string agent, std::string cwd,
                                    std::optional<chat::ClaudeProfile> profile) {
                     Request request{std::move(agent), std::move(cwd), std::move(profile)};
                     return shell::on_blocking_pool(app, [request = std::move(request), profile_folder] {
                       return as_json_array(list(request, profile_folder));
                     });
                   });
  shell::add_async(table, "chat_native_history",
                   shell::params(shell::app(), shell::arg<std::string>("agent"), shell::path_arg("cwd"),
                                 shell::arg<std::string>("sessionId"),
                                 shell::optional_arg("claudeProfile", &chat::read_claude_profile)),
                   [profile_folder](shell::App& app, std::string agent, std::string cwd, std::string session_id,
                                    std::optional<chat::ClaudeProfile> profile) {
                     Request request{std::move(agent), std::move(cwd), std::move(profile)};
                     // The closure owns session_id, which keeps the string_view that history takes
                     // valid for the whole read.
                     return shell::on_blocking_pool(
                         app, [request = std::move(request), session_id = std::move(session_id), profile_folder] {
                           return as_json_array(history(request, session_id, profile_folder));
                         });
                   });
}

}  // namespace corvandel::chat_sessions
