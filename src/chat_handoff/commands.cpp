/*
 * Registers the three handoff commands and gives them one way to answer. Each handler moves or
 * copies its decoded arguments into a closure, and answer_chain_on_blocking_pool runs that closure
 * and turns its result into JSON or a Failure. Preview and prepare both work for Reader::Window,
 * while outcome files its report under a project folder and a ledger id.
 */
#include "src/chat_handoff/commands.h"

#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "core/work/chat_handoff/chat_handoff.h"
#include "core/work/desktop_handoff/outcome.h"
#include "src/shell/command_args.h"

namespace corvandel::desktop_chat_handoff {

namespace {

using nlohmann::ordered_json;
using shell::Failure;
using shell::Outcome;

// Runs `work` on the blocking pool. A failure answers with its whole
// chain of messages; a task that dies, with the runtime's description.
template <class Work>
Outcome<ordered_json> answer_chain_on_blocking_pool(shell::App& app, Work work) {
  // The try spans the work and the conversion to JSON, so a standard exception from either becomes
  // a Failure instead of leaving the handler.
  try {
    auto result = app.runtime().run_blocking(std::move(work));
    if (!result) return Failure(result.error().full_message());
    // Decided at compile time, since a Result<void> such as record_outcome returns has no value to
    // call to_json on; success then answers null.
    if constexpr (std::is_void_v<typename decltype(result)::value_type>) {
      return ordered_json(nullptr);
    } else {
      return result->to_json();
    }
  } catch (const std::exception& failure) {
    return Failure(failure.what());
  }
}

// Refuses a relative or empty project before anything is recorded, since such a path would depend
// on the process's working directory.
Result<void> record_outcome(const std::string& project, const std::string& ledger_id, bool launched,
                            const std::optional<std::string>& error) {
  const std::filesystem::path folder(project);
  if (!folder.is_absolute()) return fail("project folder must be absolute");
  return desktop_handoff::record_handoff_outcome(folder, ledger_id, launched, error);
}

}  // namespace

void register_chat_handoff_commands(shell::CommandTable& table) {
  using chat_handoff::TranscriptHandoff;
  using shell::arg;
  using shell::optional_arg;
  // In each registration the params stand in the order of the lambda's parameters; a new argument
  // goes into both at the same place.
  shell::add_async(table, "chat_handoff_preview",
                   shell::params(shell::app(), arg("request", &TranscriptHandoff::from_json)),
                   [](shell::App& app, TranscriptHandoff request) {
                     return answer_chain_on_blocking_pool(app, [request = std::move(request)] {
                       return chat_handoff::preview(request, handoff::Reader::Window);
                     });
                   });
  shell::add_async(table, "chat_handoff_prepare",
                   shell::params(shell::app(), arg("request", &TranscriptHandoff::from_json),
                                 arg<std::string>("target"), optional_arg<bool>("auto"),
                                 optional_arg<std::string>("chainId")),
                   [](shell::App& app, TranscriptHandoff request, std::string target, std::optional<bool> automatic,
                      std::optional<std::string> chain_id) {
                     // Filled by position: chain id, automatic, reader. An "auto" that was not
                     // sent counts as false.
                     chat_handoff::PrepareOptions options{std::move(chain_id), automatic.value_or(false),
                                                          handoff::Reader::Window};
                     return answer_chain_on_blocking_pool(app, [request = std::move(request), target = std::move(target),
                                                   options = std::move(options)] {
                       return chat_handoff::prepare_with(request, target, options);
                     });
                   });
  shell::add_async(table, "chat_handoff_outcome",
                   shell::params(shell::app(), shell::path_arg("project"), arg<std::string>("ledgerId"),
                                 arg<bool>("launched"), optional_arg<std::string>("error")),
                   [](shell::App& app, std::string project, std::string ledger_id, bool launched,
                      std::optional<std::string> error) {
                     // The closure copies all four values, so the references record_outcome takes
                     // point into the closure and not at the handler's parameters.
                     return answer_chain_on_blocking_pool(app, [=] { return record_outcome(project, ledger_id, launched, error); });
                   });
}

}  // namespace corvandel::desktop_chat_handoff
