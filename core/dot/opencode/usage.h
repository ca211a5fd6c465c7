// Where the token usage of one agent call was read from.
#pragma once

#include <string_view>

namespace corvandel::dot::opencode::usage {

enum class UsageSource { SessionFile, Stdout, None };

// "session_file", "stdout" or "none": the word turn records store.
constexpr std::string_view usage_source_word(UsageSource source) {
  switch (source) {
    case UsageSource::SessionFile: return "session_file";
    case UsageSource::Stdout: return "stdout";
    case UsageSource::None: break;
  }
  return "none";
}

}  // namespace corvandel::dot::opencode::usage
