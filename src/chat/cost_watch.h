// The cost watch of a chat run: a thread that checks the run's spend every
// 15 s and tells the window once when the cost guard paused the agent
// ("cost-cap-paused") or cannot do its work ("cost-guard-degraded").
#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "core/agents/model/agent_name.h"
#include "src/shell/window.h"

namespace corvandel::chat {

class CostWatch {
 public:
  // No thread without an agent (an id outside the six chat agents).
  CostWatch(shell::WindowPtr window, std::optional<model::AgentName> agent, std::filesystem::path cwd,
            std::uint32_t pid, std::string run_id);
  // Stops the watch and joins its thread; a check under way finishes first.
  ~CostWatch();
  CostWatch(const CostWatch&) = delete;
  CostWatch& operator=(const CostWatch&) = delete;

  void stop();

 private:
  void watch(shell::WindowPtr window, model::AgentName agent, std::filesystem::path cwd, std::uint32_t pid,
             std::string run_id);

  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopped_ = false;
  std::thread thread_;
};

}  // namespace corvandel::chat
