// The readers of a machine request's params, shared by the endpoint's
// method groups, and the conversion of service errors to the one sentence
// the client sees.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/base/util/error.h"
#include "core/workspace/machine/endpoint.h"

namespace corvandel::machine::endpoint::params {

// A string under `key`, empty accepted; else "params.<key> is required".
Outcome<std::string> text(const nlohmann::json& params, std::string_view key);
// A string under `key`, else none.
std::optional<std::string> optional_text(const nlohmann::json& params, std::string_view key);
// True only for the JSON value true.
bool flag(const nlohmann::json& params, std::string_view key);
// A non-negative whole JSON number under `key`; else "params.<key> is required".
Outcome<std::uint64_t> whole_number(const nlohmann::json& params, std::string_view key);
// A client UUID under "request_id", returned as given.
Outcome<std::string> request_id(const nlohmann::json& params);

// "params.<key> is required" when absent; "params.<key> is not valid: "
// and the reader's message when it does not read.
template <class T>
Outcome<T> enumeration(const nlohmann::json& params, std::string_view key, Result<T> (*read)(const nlohmann::json&)) {
  const std::string name(key);
  if (!params.is_object() || !params.contains(name)) return tl::unexpected("params." + name + " is required");
  Result<T> value = read(params.at(name));
  if (!value) return tl::unexpected("params." + name + " is not valid: " + value.error().full_message());
  return *value;
}

// A service's failure as the client sees it: its outermost message only.
inline tl::unexpected<std::string> outermost(const Error& error) { return tl::unexpected(error.message()); }

inline tl::unexpected<std::string> refuse(std::string message) { return tl::unexpected(std::move(message)); }

// An empty object.
inline nlohmann::ordered_json empty() { return nlohmann::ordered_json::object(); }

// The empty object, or the failure's outermost message.
inline Answer nothing_or(const Result<void>& done) {
  if (!done) return outermost(done.error());
  return empty();
}

// A record written by its own writer, or the failure's outermost message.
template <class Record>
Answer record_of(const Result<Record>& record) {
  if (!record) return outermost(record.error());
  nlohmann::ordered_json out;
  to_json(out, *record);
  return out;
}

}  // namespace corvandel::machine::endpoint::params

namespace corvandel::machine::endpoint {

// The one listener, replaced by every subscribe; shared with the chat
// forwarders so that a turn's late events still find it.
struct Endpoint::Slot {
  std::mutex lock;
  std::shared_ptr<const Listener> listener;

  void send(const MachineEvent& event) {
    std::shared_ptr<const Listener> current;
    {
      std::lock_guard guard(lock);
      current = listener;
    }
    if (current && *current) (*current)(event);
  }
};

// The request's projectRoot as the host checked it; "projectRoot is
// required" when it is absent or empty.
Outcome<std::filesystem::path> checked_root(Host& host, const Request& request);

}  // namespace corvandel::machine::endpoint
