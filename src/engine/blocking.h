// Internal to the engine's commands: blocking work awaited from an
// asynchronous command, with one fixed sentence when the pool itself fails.
#pragma once

#include <exception>
#include <string>
#include <type_traits>
#include <utility>

#include <tl/expected.hpp>

#include "src/shell/app.h"
#include "src/shell/runtime.h"

namespace corvandel::engine {

// `work` gives a tl::expected<…, std::string>; a task that threw or was
// dropped by the pool answers `failure`.
template <class Work>
auto on_blocking_pool(shell::App& app, const char* failure, Work work) -> std::invoke_result_t<Work&> {
  try {
    return app.runtime().run_blocking(std::move(work));
  } catch (const std::exception&) {
    return tl::unexpected<std::string>(failure);
  }
}

}  // namespace corvandel::engine
