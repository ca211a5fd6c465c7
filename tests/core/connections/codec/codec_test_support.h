// Shared steps of the codec tests: read a text, change its document, edit.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/connections/codec/codec.h"

namespace corvandel::connections::codec::testing {

// The edited text, or "error: " and the outermost message.
inline std::string edited(ConfigFormat format, std::string_view text,
                          const std::function<void(nlohmann::json&)>& change) {
  auto before = parse(format, text);
  if (!before) return "parse error: " + before.error().message();
  nlohmann::json after = *before;
  change(after);
  auto result = edit(format, text, *before, after);
  return result ? *result : "error: " + result.error().message();
}

// The document, or the outermost message of the failure.
inline std::string parsed(ConfigFormat format, std::string_view text) {
  auto document = parse(format, text);
  return document ? document->dump() : document.error().message();
}

}  // namespace corvandel::connections::codec::testing
