// One HTTP exchange with a WebKitWebDriver on the loopback address, for the
// window's tests and its start benchmark.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace corvandel::testing {

struct DriverReply {
  int status = 0;
  nlohmann::json body;
};

// Nothing when the driver cannot be reached or its answer is not HTTP.
std::optional<DriverReply> driver_request(int port, const std::string& method, const std::string& path,
                                          const std::optional<nlohmann::json>& body = std::nullopt);

}  // namespace corvandel::testing
