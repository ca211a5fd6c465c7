/*
 * Works out where the CLI sidecar lies on Linux, from the process's own executable link and the
 * CORVANDEL_CLI variable. The public entry gathers both inputs and passes them to a second
 * function that reads neither itself, so the choice depends on its arguments alone.
 */
#include "core/control/control/control.h"

#include <system_error>

#include "core/base/util/env.h"
#include "core/base/util/paths.h"

namespace corvandel::control {
namespace {

namespace fs = std::filesystem;

constexpr const char* kSidecarName = "corvandel";

// The Linux counterpart of an application bundle's Contents/MacOS folder:
// the bin folder of an install prefix, into which the sidecar is installed
// beside the desktop program.
bool installed(const fs::path& folder) { return folder.filename() == "bin"; }

fs::path sidecar_path(const fs::path& executable, const std::optional<std::string>& cli_variable) {
  fs::path folder = executable.has_parent_path() ? executable.parent_path() : fs::path(".");
  // Comes before the variable: /opt/x/bin/desktop gives /opt/x/bin/corvandel even with
  // CORVANDEL_CLI set, while /home/u/build/desktop goes on to the later rules.
  if (installed(folder)) return folder / kSidecarName;
  if (executable.filename() == kSidecarName) return executable;
  if (cli_variable) return fs::path(*cli_variable);
  return folder / kSidecarName;
}

std::optional<fs::path> running_executable() {
  std::error_code error;
  fs::path self = fs::read_symlink("/proc/self/exe", error);
  // An unreadable link counts as an unknown path, not as a failure.
  if (error) return std::nullopt;
  return self;
}

}  // namespace

std::string cli_binary_for(const std::optional<fs::path>& executable, const std::optional<std::string>& cli_variable) {
  if (executable) return util::path_text(sidecar_path(*executable, cli_variable));
  if (cli_variable) return util::path_text(fs::path(*cli_variable));
  return util::path_text(fs::path("/") / "__corvandel_cli_unavailable__" / kSidecarName);
}

std::string cli_binary() {
  return cli_binary_for(running_executable(), util::env_var("CORVANDEL_CLI", util::EmptyVar::IsUnset));
}

}  // namespace corvandel::control
