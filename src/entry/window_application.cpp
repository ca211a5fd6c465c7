#include <algorithm>
#include <exception>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/base/util/paths.h"
#include "src/entry/desktop.h"
#include "src/entry/entry_internal.h"
#include "src/entry/first_project.h"
#include "src/shell/gtk_app.h"

// Apart from the rest of the entry, so that what links the shared
// configuration without a window (the command harness) loads no toolkit.
namespace corvandel::entry {
namespace {

namespace fs = std::filesystem;


std::optional<fs::path> current_folder() {
  std::error_code ec;
  fs::path folder = fs::current_path(ec);
  if (ec) return std::nullopt;
  return folder;
}

}  // namespace

int run_window_application(const std::vector<std::string>& args) {
  fs::path first = first_project(args, current_folder(), util::home_dir());
  shell::AppBuilder builder;
  configure_builder(builder, first, explicit_project(args));
  shell::GtkOptions options;
  options.automation = std::find(args.begin(), args.end(), kAutomationFlag) != args.end();
  auto app = shell::GtkApp::build(std::move(builder), build_context(), options);
  if (!app) panic("error while building Corvandel: " + app.error().full_message());
  auto status = (*app)->run(on_run_event);
  if (!status) panic(status.error().full_message());
  return *status;
}

}  // namespace corvandel::entry
