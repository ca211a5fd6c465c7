// The shell's own commands, reached by the page under their keys
// (app.h, shell_command::…) after the permission check, like application
// commands:
//   "app|version"      {}                                  → the version text
//   "event|listen"     {"event": text}                     → subscription id
//   "event|unlisten"   {"event": text, "id": id}           → null
//   "process|restart"  {}                                  → null; the application restarts
//   "updater|check"    {}                                  → null, or {"version", "date", "notes"}
//   "updater|download_and_install"
//                      {"update": {"version", "date", "notes"}, "onEvent": channel}
//                      → null once installed; the channel gets {"received": n, "total": n|null}
// A listen subscription lasts until unlisten or until the page loads anew.
#include "src/shell/shell_commands.h"

#include <cstdint>
#include <optional>
#include <string>

#include "src/shell/command_args.h"

namespace corvandel::shell {
namespace {

nlohmann::ordered_json update_json(const UpdateInfo& update) {
  return {{"version", update.version}, {"date", update.date}, {"notes", update.notes}};
}

Result<UpdateInfo> read_update(const nlohmann::json& value) {
  auto reader = TRY(util::ObjectReader::open(value, "an update"));
  UpdateInfo update;
  update.version = TRY(reader.required<std::string>("version"));
  update.date = TRY(reader.optional<std::string>("date")).value_or("");
  update.notes = TRY(reader.optional<std::string>("notes")).value_or("");
  return update;
}

void add_updater_commands(CommandTable& table, std::shared_ptr<Updater> updater) {
  add_async(table, std::string(shell_command::kUpdaterCheck), params(app()),
            [updater](App& app) -> Outcome<nlohmann::ordered_json> {
              auto found = app.runtime().run_blocking([&] { return updater->check(); });
              if (!found) return Failure(found.error().message());
              if (!*found) return nlohmann::ordered_json(nullptr);
              return update_json(**found);
            });
  add_async(table, std::string(shell_command::kUpdaterDownloadAndInstall),
            params(app(), arg("update", read_update), channel("onEvent")),
            [updater](App& app, UpdateInfo update, Channel progress) -> Outcome<void> {
              auto installed = app.runtime().run_blocking([&] {
                return updater->download_and_install(
                    update, [&](std::uint64_t received, std::optional<std::uint64_t> total) {
                      nlohmann::ordered_json message = {{"received", received}, {"total", nullptr}};
                      if (total) message["total"] = *total;
                      progress.send(message);
                    });
              });
              if (!installed) return Failure(installed.error().message());
              return {};
            });
}

}  // namespace

void add_core_shell_commands(App& shell_app, CommandTable& table) {
  add_sync(table, std::string(shell_command::kAppVersion), params(app()),
           [](App& app) { return app.info().version; });
  add_sync(table, std::string(shell_command::kEventListen), params(calling_window(), arg<std::string>("event")),
           [](const WindowPtr& window, const std::string& event) { return window->listen(event); });
  add_sync(table, std::string(shell_command::kEventUnlisten),
           params(calling_window(), arg<std::string>("event"), arg<std::uint32_t>("id")),
           [](const WindowPtr& window, const std::string& event, std::uint32_t id) { window->unlisten(event, id); });
  if (shell_app.has_plugin(Plugin::Process)) {
    add_sync(table, std::string(shell_command::kProcessRestart), params(app()), [](App& app) { app.restart(); });
  }
  if (shell_app.updater()) add_updater_commands(table, shell_app.updater());
}

}  // namespace corvandel::shell
