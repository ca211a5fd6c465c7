// Shared steps of the codec tests: read a text, change its document, edit.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/connections/codec/codec.h"

namespace corvandel::connections::codec::testing {

// The edited text, or "error: " and the outermost message. An edit given
// the syntax kept from reading the text must write the same.
inline std::string edited(ConfigFormat format, std::string_view text,
                          const std::function<void(nlohmann::json&)>& change) {
  std::shared_ptr<const Syntax> syntax;
  auto before = parse(format, text, syntax);
  if (!before) return "parse error: " + before.error().message();
  nlohmann::json after = *before;
  change(after);
  auto outcome = [](const Result<std::string>& result) {
    return result ? *result : "error: " + result.error().message();
  };
  std::string written = outcome(edit(format, text, *before, after));
  EXPECT_EQ(outcome(edit(format, text, syntax, *before, after)), written) << text;
  return written;
}

// The document, or the outermost message of the failure.
inline std::string parsed(ConfigFormat format, std::string_view text) {
  auto document = parse(format, text);
  return document ? document->dump() : document.error().message();
}

}  // namespace corvandel::connections::codec::testing
