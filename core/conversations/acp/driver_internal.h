// Internal to the driver: the event objects of the chat lines.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/conversations/acp/driver.h"

namespace corvandel::acp::events {

inline Output event(std::string_view kind, std::string_view key, nlohmann::json value) {
  return Output{Output::Event{nlohmann::json{{"acp", kind}, {key, std::move(value)}}}};
}
inline Output note(std::string text) { return event("note", "text", std::move(text)); }
inline Output error(std::string message) { return event("error", "message", std::move(message)); }

}  // namespace corvandel::acp::events
