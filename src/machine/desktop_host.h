// The desktop's host of the machine endpoint: project folders checked by
// the window's rule, chat turns run as the window's chat_run would run
// them, approvals through the control plane's queue, the file manager and
// GitHub links. It remembers which window sent each request in flight, so
// that a chat turn runs for the window that asked for it.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "core/workspace/machine/endpoint_session.h"
#include "src/shell/app.h"

namespace corvandel::desktop_machine {

class DesktopHost final : public machine::endpoint::Host {
 public:
  // `app` outlives the host.
  explicit DesktopHost(shell::App& app) : app_(app) {}

  // Remembers the window under the request's id until unbind; false when a
  // request with that id is still in flight.
  bool bind(const std::string& request_id, const shell::WindowPtr& window);
  void unbind(const std::string& request_id);

  Result<std::filesystem::path> check_root(const std::string& project_root) override;
  Result<void> run_turn(const std::string& request_id, const nlohmann::json& turn,
                        machine::endpoint::EventSink sink) override;
  Result<void> cancel(const std::string& chat_id) override;
  // Without the control plane there is nothing pending.
  Result<nlohmann::ordered_json> approvals_list() override;
  // Without the control plane every approval is not pending.
  Result<void> approvals_decide(const std::string& approval_id, bool allow, std::optional<std::string> reason,
                                bool remember) override;
  Result<void> reveal(const std::filesystem::path& path) override;
  Result<void> open_url(const std::string& address) override;

 private:
  shell::WindowPtr window_of(const std::string& request_id);

  shell::App& app_;
  std::mutex lock_;
  // Request id → label of the window that sent it.
  std::unordered_map<std::string, std::string> windows_;
};

}  // namespace corvandel::desktop_machine
