// Blocking work awaited from an asynchronous command: it runs on the
// runtime's blocking pool, and when the pool fails the task (it threw, or
// it was dropped at shutdown) the command answers the runtime's own
// description of that failure.
#pragma once

#include <exception>
#include <string>
#include <type_traits>
#include <utility>

#include <tl/expected.hpp>

#include "src/shell/app.h"
#include "src/shell/runtime.h"

namespace corvandel::shell {

// `work` gives a tl::expected<…, std::string>.
template <class Work>
auto on_blocking_pool(App& app, Work work) -> std::invoke_result_t<Work&> {
  try {
    return app.runtime().run_blocking(std::move(work));
  } catch (const std::exception& failure) {
    return tl::unexpected<std::string>(failure.what());
  }
}

}  // namespace corvandel::shell
