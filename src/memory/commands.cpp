/*
 * Runs the memory page's commands: status, connecting, previewing, installing and removing a
 * memory tool, and reading or saving the bridge settings. Each handler gathers its arguments into
 * a value, moves that into a closure and passes it to `blocking`, which waits for the pool's
 * result and turns it into the command's answer. Errors thus reach the page in two forms, the
 * message of a returned error or a fixed sentence when the work threw. The handlers share no state
 * of their own: settings are loaded from configuration and the secret store is opened anew for
 * each install.
 */
#include "src/memory/commands.h"

#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/base/secret_store/secret_store.h"
#include "core/base/util/paths.h"
#include "core/dot/storage/storage.h"
#include "core/memory/bridge/bridge.h"
#include "core/memory/memory_connect/cli/cli.h"
#include "core/memory/memory_connect/engine/records.h"
#include "core/memory/memory_connect/secrets/secrets.h"
#include "core/memory/status/report.h"
#include "core/memory/status/status.h"
#include "core/setup/config/config.h"
#include "src/shell/command_args.h"

namespace corvandel::desktop_memory {

namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using shell::Failure;
using shell::Outcome;
namespace connect_cli = memory_connect::cli;

// One fallback sentence per command, used when its work throws; a returned error brings its own
// message instead.
constexpr std::string_view kStatusFailed = "Could not read memory status.";
constexpr std::string_view kBridgeGetFailed = "Could not read the memory bridge.";
constexpr std::string_view kBridgeSetFailed = "Could not save the memory bridge.";
constexpr std::string_view kConnectFailed = "Could not connect the memory tool.";
constexpr std::string_view kInstallFailed = "Could not install the memory tool.";
constexpr std::string_view kPreviewFailed = "Could not preview the memory connection.";
constexpr std::string_view kUninstallFailed = "Could not uninstall the memory tool.";

// Runs `work` (giving Result<ordered_json>) on the blocking pool. Work that
// ends without an answer (it threw, or the pool dropped it at shutdown)
// answers the command's own sentence; an error answers its outermost
// message.
template <class Work>
Outcome<ordered_json> blocking(shell::App& app, std::string_view unanswered, Work work) {
  // The try covers both the work and the handing over to the pool. A returned error does not pass
  // through the catch, so its message is kept.
  try {
    Result<ordered_json> answer = app.runtime().run_blocking(std::move(work));
    if (!answer) return Failure(answer.error().message());
    return std::move(*answer);
  } catch (const std::exception&) {
    return Failure(std::string(unanswered));
  }
}

// The error_code form does not throw when the working folder cannot be read, for instance because
// it was deleted; "." stands in for it then.
fs::path current_folder() {
  std::error_code failed;
  fs::path folder = fs::current_path(failed);
  return failed ? fs::path(".") : folder;
}

// The keys equal the argument names of memory_bridge_set, so the page can send back what it has
// read.
ordered_json settings_json(const BridgeSettings& settings) {
  return {{"backend", settings.backend},
          {"nativeCapture", settings.native_capture},
          {"noteModel", settings.note_model}};
}

// Reads the settings that result from loading with both dot::home() and the current folder,
// whereas memory_bridge_set writes to a single file, config.toml under dot::home().
Result<ordered_json> effective_settings() {
  config::Loaded loaded = config::load(dot::home(), current_folder());
  if (!loaded) return fail(Error::msg(loaded.error().text()));
  const config::Settings settings = loaded->settings();
  return settings_json({settings.memory_backend, settings.memory_native_capture, settings.memory_note_model});
}

// The receipt in its compact form, keys in their written order.
Result<ordered_json> receipt_json(Result<memory_connect::engine::Receipt> receipt) {
  // Takes the whole Result, so that callers can pass an execute call's answer straight in and a
  // failure goes through with its error intact.
  if (!receipt) return fail(std::move(receipt).error());
  // Parsing into ordered_json keeps the order of the text, where plain json would sort the keys.
  // Text that is not JSON would throw here and end as the command's fallback sentence.
  return ordered_json::parse(memory_connect::engine::compact(*receipt));
}

}  // namespace

// Stands outside the unnamed namespace and takes the file as a parameter, so it can be called
// apart from the command and with another config file.
Result<void> save_bridge_settings(const fs::path& config_file, const memory::bridge::BridgeAssignment& settings) {
  return memory::bridge::save_config(config_file, settings);
}

void register_memory_commands(shell::CommandTable& table) {
  using shell::arg;
  using shell::optional_arg;
  shell::add_async(table, "memory_status",
                   shell::params(shell::app(), optional_arg<bool>("check"), optional_arg<std::string>("cwd")),
                   [](shell::App& app, std::optional<bool> check, std::optional<std::string> cwd) {
                     // Without a `cwd` argument the status is for the process's own working
                     // folder, not for the calling window's project. A missing `check` counts as
                     // false.
                     fs::path project = cwd ? fs::path(*cwd) : current_folder();
                     return blocking(app, kStatusFailed,
                                     [project = std::move(project), check = check.value_or(false)]()
                                         -> Result<ordered_json> {
                                       return memory::status::report_json(
                                           memory::status::status_at(util::home_dir(), project, check));
                                     });
                   });
  shell::add_async(table, "memory_connect",
                   shell::params(shell::app(), arg<std::string>("tool"), arg<std::vector<std::string>>("clis")),
                   [](shell::App& app, std::string tool, std::vector<std::string> clis) {
                     // The arguments are moved into the closure because the work runs on another
                     // thread; it then refers to nothing in the handler's frame.
                     return blocking(app, kConnectFailed, [args = connect_cli::ConnectArgs{std::move(tool), std::move(clis)}] {
                       return receipt_json(connect_cli::execute_connect(args));
                     });
                   });
  shell::add_async(table, "memory_preview",
                   shell::params(shell::app(), arg<std::string>("tool"), arg<std::vector<std::string>>("clis")),
                   [](shell::App& app, std::string tool, std::vector<std::string> clis) {
                     // The return type is spelled out because TRY may return an error while the
                     // last statement returns JSON, and both must become one Result.
                     return blocking(app, kPreviewFailed,
                                     [args = connect_cli::ConnectArgs{std::move(tool), std::move(clis)}]()
                                         -> Result<ordered_json> {
                                       nlohmann::json preview = TRY(connect_cli::execute_preview(args));
                                       // This changes only the type: the preview was already held
                                       // as plain json, so its keys stay in alphabetical order.
                                       return ordered_json(preview);
                                     });
                   });
  shell::add_async(table, "memory_install",
                   shell::params(shell::app(), arg<std::string>("tool"), arg<std::vector<std::string>>("clis"),
                                 arg<std::string>("provider"), optional_arg<std::string>("model")),
                   [](shell::App& app, std::string tool, std::vector<std::string> clis, const std::string& provider,
                      std::optional<std::string> model) -> Outcome<ordered_json> {
                     // An unknown provider word is refused before anything runs.
                     Result<connect_cli::ProviderArg> parsed = connect_cli::ProviderArg::parse(provider);
                     if (!parsed) return Failure(parsed.error().message());
                     // `provider` is a reference, but only its parsed value goes into the
                     // arguments, so the closure does not depend on the string.
                     connect_cli::InstallArgs args{std::move(tool), std::move(clis), std::move(model), *parsed};
                     return blocking(app, kInstallFailed, [args = std::move(args)] {
                       // The store is opened inside the work, so reaching the secret service
                       // happens on the pool, and an exception from it becomes the install
                       // sentence. It must outlive execute_install, which gets it by reference.
                       auto store = memory_connect::secrets::memory_store(
                           secret_store::secret_service(std::string(memory_connect::secrets::kService)));
                       return receipt_json(connect_cli::execute_install(args, *store));
                     });
                   });
  shell::add_async(table, "memory_uninstall", shell::params(shell::app(), arg<std::string>("receipt")),
                   [](shell::App& app, std::string receipt) {
                     return blocking(app, kUninstallFailed,
                                     [args = connect_cli::UninstallArgs{std::move(receipt)}]() -> Result<ordered_json> {
                                       return ordered_json(TRY(connect_cli::execute_uninstall(args)));
                                     });
                   });
  shell::add_async(table, "memory_bridge_get", shell::params(shell::app()), [](shell::App& app) {
    return blocking(app, kBridgeGetFailed, effective_settings);
  });
  shell::add_async(
      table, "memory_bridge_set",
      shell::params(shell::app(), arg<std::string>("backend"), arg<std::string>("nativeCapture"),
                    arg<std::string>("noteModel")),
      [](shell::App& app, std::string backend, std::string native_capture, std::string note_model) {
        // The page supplies three of the five values; the last two are written as false on each
        // save, whatever they were before.
        memory::bridge::BridgeAssignment settings{.backend = std::move(backend),
                                                  .native_capture = std::move(native_capture),
                                                  .note_model = std::move(note_model),
                                                  .native_setup = false,
                                                  .bridge_active = false};
        return blocking(app, kBridgeSetFailed, [settings = std::move(settings)]() -> Result<ordered_json> {
          TRY(save_bridge_settings(dot::home() / "config.toml", settings));
          // Success has nothing to report, but `blocking` needs a JSON value, so the answer is
          // null.
          return ordered_json(nullptr);
        });
      });
}

}  // namespace corvandel::desktop_memory
