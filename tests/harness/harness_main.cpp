// corvandel-harness: the desktop application's commands without a display.
// It builds the same builder, registered state, permission table and setup
// as the window (the main window is a page of JSON lines), reads one
// request per line on standard input and writes one line per answer,
// channel message and window event on standard output; the app log's lines
// go to standard error. Like corvandel-desktop it also takes the worker
// roles (the terminal daemon, an attach bridge), so that what the commands
// start from the running executable works under the harness too. With
// --roles-from, the commands start the roles from that executable instead
// (corvandel-desktop, as the window does), so that a tab's start is timed
// as users meet it and not with the whole window library loaded per role.
//
//   corvandel-harness [--project <folder>] [--roles-from <executable>]
//   corvandel-harness --corvandel-daemon | --corvandel-attach <id>
//   {"id":1,"window":"main","cmd":"preview_token","args":{}}
//   {"id":1,"ok":true,"result":"…"}
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/base/util/paths.h"
#include "src/entry/desktop.h"
#include "src/entry/first_project.h"
#include "src/launcher/corvandel_home.h"
#include "src/launcher/workers.h"
#include "src/shell/headless.h"
#include "src/state/executable.h"

namespace entry = corvandel::entry;
namespace launcher = corvandel::launcher;
namespace shell = corvandel::shell;

namespace {

// The executable named after --roles-from, if the option is there.
corvandel::Result<std::optional<std::filesystem::path>> roles_executable(const std::vector<std::string>& args) {
  auto option = std::find(args.begin(), args.end(), "--roles-from");
  if (option == args.end()) return std::nullopt;
  std::filesystem::path named = std::next(option) == args.end() ? "" : *std::next(option);
  if (!named.is_absolute() || ::access(named.c_str(), X_OK) != 0) {
    return corvandel::fail("--roles-from needs the absolute path of an executable");
  }
  return named;
}

}  // namespace

int main(int argc, char** argv) {
  if (std::optional<int> refused = launcher::settle_home()) return *refused;
  std::vector<std::string> args(argv + 1, argv + argc);
  if (std::optional<int> status = launcher::run_worker_role(args)) return *status;
  auto roles = roles_executable(args);
  if (!roles) {
    std::cerr << roles.error().message() << "\n";
    return 2;
  }
  if (*roles) corvandel::state::start_roles_from(std::move(**roles));
  std::error_code ec;
  std::filesystem::path current = std::filesystem::current_path(ec);
  std::filesystem::path project =
      entry::first_project(args, ec ? std::nullopt : std::optional(current), corvandel::util::home_dir());

  shell::AppBuilder builder;
  entry::configure_builder(builder, project, entry::explicit_project(args));
  auto app = shell::HeadlessApp::build(std::move(builder), entry::build_context(), std::cout);
  if (!app) {
    std::cerr << "error while building Corvandel: " << app.error().full_message() << "\n";
    return 1;
  }
  if (auto setup = (*app)->setup(); !setup) {
    std::cerr << "Failed to setup app: " << setup.error().full_message() << "\n";
    return 1;
  }
  return (*app)->run(STDIN_FILENO, entry::on_run_event);
}
