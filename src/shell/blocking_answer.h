// Blocking work whose Result becomes a command's JSON answer. Needs the
// full nlohmann header, so only the .cpp files that register commands
// include it.
#pragma once

#include <functional>
#include <string>
#include <type_traits>
#include <utility>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "src/shell/blocking.h"

namespace corvandel::shell {

// `work` gives a Result<T>: its failure answers the outermost message
// alone, a value answers `to_json(value)`, and a Result<void> null.
template <class Work, class ToJson = std::identity>
auto answer_on_blocking_pool(App& app, Work work, ToJson to_json = {})
    -> tl::expected<nlohmann::ordered_json, std::string> {
  using Answer = tl::expected<nlohmann::ordered_json, std::string>;
  auto answered = [work = std::move(work), to_json]() -> Answer {
    auto result = work();
    if (!result) return tl::unexpected<std::string>(result.error().message());
    if constexpr (std::is_void_v<typename decltype(result)::value_type>) {
      return nlohmann::ordered_json(nullptr);
    } else {
      return nlohmann::ordered_json(to_json(*result));
    }
  };
  return on_blocking_pool(app, std::move(answered));
}

}  // namespace corvandel::shell
