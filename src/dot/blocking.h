// Runs a dot command's work on the blocking pool; work that throws or that
// the pool drops answers "Dot stopped unexpectedly. Try again.".
#pragma once

#include <exception>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "src/shell/app.h"
#include "src/shell/runtime.h"

// Passes an Answer's failure text on from the enclosing function.
#define TRY_ANSWER(expr)                                                  \
  ({                                                                      \
    auto answer_ = (expr);                                                \
    if (!answer_) return tl::unexpected(std::move(answer_).error());      \
    std::move(*answer_);                                                  \
  })

namespace corvandel::desktop_dot {

template <class Work>
tl::expected<nlohmann::ordered_json, std::string> blocking(shell::App& app, Work work) {
  try {
    return app.runtime().run_blocking(std::move(work));
  } catch (const std::exception&) {
    return tl::unexpected(std::string("Dot stopped unexpectedly. Try again."));
  }
}

}  // namespace corvandel::desktop_dot
