// SIGTERM, SIGINT and SIGHUP as one orderly stop of the whole process, for
// the roles that own children or records (the window, the command harness,
// the do worker, the terminal daemon).
#pragma once

#include <signal.h>

#include <functional>
#include <memory>

#include "core/base/util/error.h"

namespace corvandel::util {

// The first of these signals runs `on_signal` once, on a thread of the
// watch's own; from then on they have their default action again, so a
// second one ends the process at once. A signal ignored when the watch
// starts stays ignored. One watch per process at a time; dropping it
// restores the actions it replaced and joins its thread.
class TerminationWatch {
 public:
  [[nodiscard]] static Result<std::unique_ptr<TerminationWatch>> start(std::function<void()> on_signal);
  ~TerminationWatch();
  TerminationWatch(const TerminationWatch&) = delete;
  TerminationWatch& operator=(const TerminationWatch&) = delete;

  struct State;

 private:
  explicit TerminationWatch(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace corvandel::util
