// What every kind of chat run does with its agent's output the same way:
// the limit watch both output readers observe, and the standard-error
// reader that sends each line as a "stderr" event.
#pragma once

#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <utility>

#include "core/base/util/fd.h"
#include "core/spend/chat_watch/chat_watch.h"
#include "src/chat/lines.h"
#include "src/chat/turn.h"
#include "src/shell/ipc.h"

namespace corvandel::chat {

// The limit watch, observed by both output readers one line at a time.
struct SharedWatch {
  explicit SharedWatch(std::string_view agent) : watch(agent) {}
  std::mutex mutex;
  limit_watch::LimitWatch watch;
  void observe(std::string_view line) {
    std::lock_guard lock(mutex);
    watch.observe(line);
  }
};

// Reads the agent's standard error to its end on a thread of its own: every
// line, blank ones too, goes to the watch and out as a "stderr" event.
inline std::thread read_stderr(std::shared_ptr<SharedWatch> watch, shell::Channel events, util::UniqueFd err) {
  return std::thread([watch = std::move(watch), events = std::move(events), err = std::move(err)]() {
    read_lines(err.get(), [&](std::string_view line) {
      watch->observe(line);
      events.send_json(events::stderr_line(line));
    });
  });
}

}  // namespace corvandel::chat
