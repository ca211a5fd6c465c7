/*
 * Connects the front end's chat and draft commands to the stores that do the work, ChatFiles and
 * ChatDrafts. Each handler for a store wraps one store call in a lambda and passes it to on_store,
 * which runs it through the blocking pool and answers JSON or the store's error text. Remembering
 * a project is registered as synchronous instead and works on DesktopState directly. Nothing is
 * locked here; the stores hold their own mutexes.
 */
#include "src/chat_files/commands.h"

#include <memory>
#include <system_error>
#include <type_traits>
#include <utility>

#include "src/chat_files/chat_files.h"
#include "src/chat_files/drafts.h"
#include "src/shell/blocking.h"
#include "src/shell/command_args.h"
#include "src/state/desktop_state.h"

namespace corvandel::chat_files {

namespace {

// Runs one store operation on the blocking pool; its failure answers with
// the store's text.
template <class Store, class Operation>
shell::Outcome<nlohmann::json> on_store(shell::App& app, std::shared_ptr<Store> store, Operation operation) {
  // The closure shares ownership of the store, so the store lives until the operation is done even
  // if the handler has already returned.
  return shell::on_blocking_pool(app, [store = std::move(store), operation]() -> shell::Outcome<nlohmann::json> {
    auto done = operation(*store);
    if (!done) return shell::Failure(std::move(done).error().text);
    // A save or delete yields Stored<void>, which has no value to convert, so it answers null. The
    // branch must be `if constexpr`: for void, to_json(*done) would not compile.
    if constexpr (std::is_void_v<typename decltype(done)::value_type>) {
      return nlohmann::json(nullptr);
    } else {
      return to_json(*done);
    }
  });
}

}  // namespace

tl::expected<void, std::string> remember_project(state::DesktopState& desktop, const std::string& path) {
  std::error_code ec;
  // With the error code the check does not throw: a missing path, or one that cannot be examined,
  // yields false and gets the same answer as a plain file.
  if (!std::filesystem::is_directory(path, ec)) return tl::unexpected(path + " is not a folder");
  auto recorded = desktop.record_project(path);
  if (!recorded) return tl::unexpected(recorded.error().message());
  return {};
}

void register_chat_file_commands(shell::CommandTable& table) {
  shell::add_async(table, "simple_chats_load", shell::params(shell::app(), shell::state<ChatFiles>()),
                   [](shell::App& app, std::shared_ptr<ChatFiles> files) {
                     return on_store(app, std::move(files),
                                     [](ChatFiles& store) { return store.list(Reader::Window); });
                   });
  shell::add_async(table, "simple_chat_load",
                   shell::params(shell::app(), shell::state<ChatFiles>(), shell::arg<std::string>("id")),
                   [](shell::App& app, std::shared_ptr<ChatFiles> files, std::string id) {
                     // Opening as Reader::Window records the file's digest, which a later
                     // simple_chat_save compares with the disk. Without that record, saving over
                     // an existing file is refused as changed on disk.
                     return on_store(app, std::move(files),
                                     [id = std::move(id)](ChatFiles& store) { return store.open(id, Reader::Window); });
                   });
  shell::add_async(table, "simple_chat_save",
                   shell::params(shell::app(), shell::state<ChatFiles>(), shell::arg<nlohmann::json>("chat")),
                   [](shell::App& app, std::shared_ptr<ChatFiles> files, nlohmann::json chat) {
                     return on_store(app, std::move(files),
                                     [chat = std::move(chat)](ChatFiles& store) { return store.save(chat); });
                   });
  shell::add_async(table, "simple_chat_delete",
                   shell::params(shell::app(), shell::state<ChatFiles>(), shell::arg<std::string>("id")),
                   [](shell::App& app, std::shared_ptr<ChatFiles> files, std::string id) {
                     // A delete, unlike a save, compares no digest, so it also removes a chat that
                     // changed since the window saw it.
                     return on_store(app, std::move(files),
                                     [id = std::move(id)](ChatFiles& store) { return store.remove(id); });
                   });
  shell::add_async(table, "chat_drafts_load", shell::params(shell::app(), shell::state<ChatDrafts>()),
                   [](shell::App& app, std::shared_ptr<ChatDrafts> drafts) {
                     return on_store(app, std::move(drafts), [](ChatDrafts& store) { return store.load(); });
                   });
  shell::add_async(
      table, "chat_draft_save",
      shell::params(shell::app(), shell::state<ChatDrafts>(), shell::arg<std::string>("id"),
                    shell::arg<std::string>("text")),
      [](shell::App& app, std::shared_ptr<ChatDrafts> drafts, std::string id, std::string text) {
        return on_store(app, std::move(drafts),
                        [id = std::move(id), text = std::move(text)](ChatDrafts& store) { return store.save(id, text); });
      });
  shell::add_sync(
      table, "chat_remember_project", shell::params(shell::state<state::DesktopState>(), shell::path_arg("path")),
      [](state::DesktopState& desktop, const std::string& path) { return remember_project(desktop, path); });
}

}  // namespace corvandel::chat_files
