// What every kind of chat run does with its agent's standard error: each
// line goes to the run's limit watch, then to the window as "stderr".
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

#include "core/base/util/fd.h"
#include "core/spend/chat_watch/chat_watch.h"
#include "src/shell/ipc.h"

namespace corvandel::chat {

// The limit watch of a run, observed by its output readers one line at a
// time.
struct SharedWatch {
  explicit SharedWatch(std::string_view agent) : watch(agent) {}
  std::mutex mutex;
  limit_watch::LimitWatch watch;

  void observe(std::string_view line) {
    std::lock_guard lock(mutex);
    watch.observe(line);
  }
};

// The verdict once the readers are done with the watch (the caller holds
// the last share); none while another holder still shares it.
std::optional<limits::LimitEvent> take_verdict(const std::shared_ptr<SharedWatch>& watch, std::optional<int> code,
                                               bool cancelled);

// A thread that reads the pipe to its end, or, given the agent's exit
// watch (watch_exit), until the agent has exited and the pipe is quiet;
// the caller joins it.
std::thread start_stderr_reader(std::shared_ptr<SharedWatch> watch, shell::Channel events, util::UniqueFd pipe,
                                util::UniqueFd agent_exited = {});

}  // namespace corvandel::chat
