/*
 * Answers the services_list command by reading the registry for a folder on the runtime's blocking
 * pool.
 */
#include "src/services/services.h"

#include <system_error>

#include "core/setup/services_proxy/services_proxy.h"
#include "src/shell/command_args.h"

namespace corvandel::services {

std::filesystem::path folder_or_current(const std::optional<std::string>& cwd) {
  // A given folder is used unchanged, without a check that it exists.
  if (cwd) return *cwd;
  std::error_code error;
  // The error code form avoids an exception when, for example, the current folder has been
  // deleted.
  std::filesystem::path current = std::filesystem::current_path(error);
  return error ? std::filesystem::path("/") : current;
}

void register_services_list(shell::CommandTable& table) {
  shell::add_async(table, "services_list",
                   shell::params(shell::app(), shell::optional_path_arg("cwd")),
                   [](shell::App& app, const std::optional<std::string>& cwd) {
                     return app.runtime().run_blocking([&] { return services_proxy::list(folder_or_current(cwd)); });
                   });
}

}  // namespace corvandel::services
