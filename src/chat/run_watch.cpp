/*
 * Sends a run's standard error to its limit watch and to the window from a separate thread, and
 * gives the watch's verdict once that thread has let go of it.
 */
#include "src/chat/run_watch.h"

#include <utility>

#include "src/chat/lines.h"
#include "src/chat/turn.h"

namespace corvandel::chat {

std::optional<limits::LimitEvent> take_verdict(const std::shared_ptr<SharedWatch>& watch, std::optional<int> code,
                                               bool cancelled) {
  // A count of 1 leaves the caller as the only holder, which is why the watch can be used below
  // without its mutex.
  if (!watch || watch.use_count() != 1) return std::nullopt;
  return std::move(watch->watch).verdict(code, cancelled);
}

std::thread start_stderr_reader(std::shared_ptr<SharedWatch> watch, shell::Channel events, util::UniqueFd pipe,
                                util::UniqueFd agent_exited) {
  return std::thread([watch = std::move(watch), events = std::move(events), pipe = std::move(pipe),
                      exited = std::move(agent_exited)]() {
    read_agent_lines(pipe.get(), exited, [&](std::string_view line) {
      watch->observe(line);
      events.send_json(events::stderr_line(line));
    }, [&] { events.send_json(events::notice(util::kCutLineNotice)); });
  });
}

}  // namespace corvandel::chat
