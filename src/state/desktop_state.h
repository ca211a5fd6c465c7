// The desktop application's central registered state: what every project
// window shares. Built once by the setup hook; every command can take it.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "core/automation/background/background.h"
#include "core/base/secret_store/secret_store.h"
#include "core/base/util/error.h"
#include "core/base/util/owned_thread.h"
#include "core/work/desktop_handoff/desktop_handoff.h"
#include "core/work/recent/recent.h"
#include "src/onboarding/onboarding.h"
#include "src/shell/ipc.h"
#include "src/shell/window.h"
#include "src/state/window_registry.h"

namespace corvandel::state {

// The channel each window gave for its terminal events, by window label.
struct TerminalChannels {
  std::mutex mutex;
  std::map<std::string, shell::Channel, std::less<>> by_window;
};

// The provider session bindings of agent tabs launched here, by token. A
// closed binding stays, with its close time.
class RecordedBindings {
 public:
  // Stores the binding under its token, replacing an earlier one; a
  // replaced binding's close time carries over, so a closed binding stays
  // closed.
  void record(desktop_handoff::ProviderSessionBinding binding);
  // Stamps the close time of the binding with that token unless it has one.
  void mark_closed(const std::string& token);
  // Takes the binding out (a launch that failed).
  void remove(const std::string& token);
  std::optional<desktop_handoff::ProviderSessionBinding> find(const std::string& token) const;
  std::vector<desktop_handoff::ProviderSessionBinding> all() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, desktop_handoff::ProviderSessionBinding, std::less<>> by_token_;
};

class DesktopState {
 public:
  // The stores' files need not exist yet.
  DesktopState(automations::background::BackgroundScheduler scheduler, std::filesystem::path workflow_dir,
               std::filesystem::path recent_file, std::filesystem::path onboarding_file, bool explicit_project)
      : scheduler(std::move(scheduler)),
        workflow_dir(std::move(workflow_dir)),
        recent(std::move(recent_file)),
        onboarding(std::move(onboarding_file)),
        explicit_project(explicit_project) {}

  // The window's terminal manager (which knows its project folder), or
  // "Unknown or closed project window".
  tl::expected<std::shared_ptr<TerminalManager>, std::string> manager(const shell::Window& window) const;

  // Records the folder among the recent projects under the store's lock.
  [[nodiscard]] Result<void> record_project(const std::filesystem::path& folder) { return recent.record(folder); }

  void record_binding(desktop_handoff::ProviderSessionBinding binding) { bindings.record(std::move(binding)); }
  void mark_binding_closed(const std::string& token) { bindings.mark_closed(token); }

  // The background scheduler started (or found running) at setup; it
  // remembers why a start failed.
  automations::background::BackgroundScheduler scheduler;
  // The workflow store's folder (canonical), resolved at setup.
  const std::filesystem::path workflow_dir;
  WindowRegistry windows;
  recent::SharedRecentStore recent;
  onboarding::OnboardingStore onboarding;
  TerminalChannels terminal_channels;
  RecordedBindings bindings;
  // The command line named the project; onboarding is then not offered.
  const bool explicit_project;
  // The first project, when the setup recorded it into an empty list of
  // recent projects: the introduction is still due then.
  std::optional<std::filesystem::path> recorded_at_start;
  // The task runs' native-session watches, which outlive their commands;
  // stopped and joined at exit, after the windows' tabs.
  util::ThreadGroup task_watches;
  // The MCP servers' secrets, set by the setup hook.
  std::shared_ptr<secret_store::Store> mcp_secrets;
};

}  // namespace corvandel::state
