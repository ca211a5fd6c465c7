#include "src/entry/setup.h"
#include "src/entry/entry_internal.h"

#include <chrono>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>

#include "core/base/process_group/process_group.h"
#include "core/base/secret_store/secret_store.h"
#include "core/base/util/paths.h"
#include "core/base/util/private_write.h"
#include "core/base/util/set_aside.h"
#include "core/control/chats/chats.h"
#include "core/memory/memory_bridge/install.h"
#include "core/work/recent/recent.h"
#include "core/work/workflow_storage/workflow_storage.h"
#include "core/workspace/machine/machine.h"
#include "core/workspace/machine/usage.h"
#include "core/workspace/workspace_files/workspace_files.h"
#include "src/applog/applog.h"
#include "src/chat/acp_run.h"
#include "src/chat/chat.h"
#include "src/chat/claude_profile.h"
#include "src/chat/codex_run.h"
#include "src/chat/mcp_secrets.h"
#include "src/chat_files/chat_files.h"
#include "src/chat_files/drafts.h"
#include "src/control/control.h"
#include "src/dot/dot.h"
#include "src/engine/engine.h"
#include "src/machine/endpoint_commands.h"
#include "src/navigation/navigation.h"
#include "src/onboarding/onboarding.h"
#include "src/remote/pairing_service.h"
#include "src/state/desktop_state.h"
#include "src/state/executable.h"
#include "src/usage/usage_analytics_commands.h"
#include "src/workspace/trash.h"

namespace corvandel::entry {

[[noreturn]] void panic(const std::string& message) {
  try {
    throw std::runtime_error(message);
  } catch (...) {
    std::terminate();
  }
}

namespace {

namespace fs = std::filesystem;

std::string started_line(const std::string& version, const Result<fs::path>& log_file) {
  std::string line = "corvandel " + version + " started";
  if (log_file) return line + ", log at " + util::path_text(*log_file);
  return line + " without a log file: " + log_file.error().full_message();
}

// The state folder that holds the logs is the user's alone, as the logs
// are, also where an older version made it open to others.
void protect_state_folder(const fs::path& folder) {
  if (auto narrowed = util::set_mode_nofollow(folder, 0700); !narrowed) {
    applog::write("could not protect " + util::path_text(folder) + ": " + narrowed.error().full_message());
  }
}

Result<std::shared_ptr<state::DesktopState>> desktop_state(shell::App& app,
                                                           automations::background::BackgroundScheduler scheduler,
                                                           fs::path workflow_dir, bool explicit_project) {
  // The data folder is asked for at each use.
  fs::path recent_file = TRY(app.data_dir()) / recent::kFileName;
  fs::path onboarding_file = TRY(app.data_dir()) / onboarding::kFileName;
  return std::make_shared<state::DesktopState>(std::move(scheduler), std::move(workflow_dir), std::move(recent_file),
                                               std::move(onboarding_file), explicit_project);
}

// As a chat run gets between SIGTERM and SIGKILL.
constexpr std::chrono::milliseconds kChildGrace{1500};

bool is_root(const fs::path& folder) { return folder == folder.root_path(); }


// The engine service, registered, with a thread that makes sure the local
// engine runs; its outcome is in the app log.
void start_engine_service(shell::App& app) {
  auto engine = std::make_shared<engine::EngineService>();
  app.manage(engine);
  if (!engine->start_in_background()) panic("failed to spawn thread");
}

}  // namespace

void open_log(shell::App& app) {
  Result<fs::path> log_dir = app.log_dir();
  Result<fs::path> log_file = log_dir ? applog::init(*log_dir) : log_dir;
  applog::write(started_line(app.info().version, log_file));
  if (log_file) protect_state_folder(log_dir->parent_path());
  applog::install_panic_hook();
  // A store that sets a damaged file aside tells where it went; the log is
  // where the user (and the troubleshooting report) finds it.
  util::set_notice_sink([](const std::string& text) { applog::write(text); });
}

Result<void> setup(shell::App& app, const SetupValues& values) {
  open_log(app);
  // The window first: its page loads in the web process while the rest is
  // set up. No call of the page is handled before setup returns.
  TRY(navigation::build_main_window(app));
  // The workflow store's location, importing once what older versions kept
  // in the data folder's "tasks". A store that cannot be opened (a
  // read-only home, say) leaves tasks and automations unavailable, each
  // saying why, and the window opens all the same.
  fs::path workflow_dir = workflow_storage::shared_directory();
  if (auto resolved = workflow_storage::resolve(TRY(app.data_dir()) / "tasks")) {
    workflow_dir = std::move(*resolved);
  } else {
    applog::write(resolved.error().full_message());
  }
  // Every role starts again from this executable, the background
  // scheduler first: started here unless it runs already, it outlives the
  // window. A start that fails is only remembered for the window to show.
  fs::path executable = TRY(state::current_executable());
  auto scheduler = automations::background::BackgroundScheduler::start(workflow_dir, std::move(executable));

  auto desktop = TRY(desktop_state(app, std::move(scheduler), std::move(workflow_dir), values.explicit_project));
  desktop->mcp_secrets = secret_store::secret_service(std::string(secret_store::kMcpService));
  auto registered = desktop->windows.register_window(std::string(navigation::kMainLabel), values.first_project);
  if (!registered) return fail(Error::io(IoKind::Other, std::move(registered).error()));
  if (!is_root(values.first_project)) {
    // The project a first start records is not one the user opened: the
    // introduction stays due.
    auto before = desktop->recent.listing();
    if (auto recorded = desktop->record_project(values.first_project); !recorded) {
      applog::write(recorded.error().full_message());
    } else if (before && before->empty()) {
      desktop->recorded_at_start = values.first_project;
    }
  }
  app.manage(desktop);
  start_engine_service(app);

  // Idle until the user starts pairing a phone.
  app.manage(std::make_shared<desktop_remote::RemotePairService>());
  app.manage(std::make_shared<chat_files::ChatFiles>(control::chats::store_dir(), chat_files::listed_file()));
  app.manage(std::make_shared<chat_files::ChatDrafts>(chat_files::drafts_file()));
  chat::install_claude_seams(app);
  chat::install_codex_run(app);
  TRY(usage::manage(app));
  workspace_files::set_trash(workspace::move_to_trash);
  if (auto hours = machine::usage::install(TRY(app.data_dir())); !hours) {
    applog::write("machine hours storage unavailable: " + hours.error().message());
  }
  chat::install_acp_runs(app);
  chat::install_mcp_secrets(desktop->mcp_secrets);
  // Chat runs and terminal launches of the window recall memory from here on.
  memory_bridge::hooks::install();
  // Approvals and gate results reach the machine session from here on.
  machine::connect_control_plane();
  desktop_machine::install(app);
  desktop_dot::install_pipeline();

  app.manage(values.preview);
  if (auto root = preview::set_project_root(*values.preview, values.first_project); !root) {
    applog::write("Preview root not set to " + util::path_text(values.first_project) + ": " + root.error());
  }
  // Without the control plane (another Corvandel serves this home, say)
  // the window runs on, with no approvals queue; the app log says why.
  if (auto control = control::start(app); !control) {
    applog::write("corvandel control socket unavailable: " + control.error().full_message());
  }
  return {};
}

void on_window_event(shell::App& app, shell::WindowEvent& event) {
  if (event.kind() != shell::WindowEventKind::Destroyed) return;
  auto desktop = app.state<state::DesktopState>();
  if (!desktop) return;
  const std::string& label = event.window()->label();
  chat::cancel_window_runs(label);
  desktop->windows.remove(label);
  std::lock_guard lock(desktop->terminal_channels.mutex);
  desktop->terminal_channels.by_window.erase(label);
}

void on_run_event(shell::App& app, const shell::RunEvent& event) {
  if (event.kind != shell::RunEvent::Kind::Exit) return;
  // The agents, tests and git runs this process started (dot tasks, the
  // agent tools' handlers) end first, and none starts any more, so that
  // nothing below waits for one.
  process_group::engine_shutdown::stop_all(kChildGrace);
  control::shutdown(app);
  // The pairing token is cancelled and the phone service killed before the
  // engine goes.
  if (auto pairing = app.state<desktop_remote::RemotePairService>()) pairing->shutdown();
  if (auto engine = app.state<engine::EngineService>()) engine->shutdown();
  chat::shutdown_all();
  desktop_dot::stop_tasks();
  if (auto desktop = app.state<state::DesktopState>()) {
    desktop->windows.shutdown_all();
    // A tab that ended during the shutdown may have started a last capture.
    desktop->task_watches.stop_and_join();
  }
}

}  // namespace corvandel::entry
