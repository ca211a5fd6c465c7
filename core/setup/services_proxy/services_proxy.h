// A project's registry of local development services (name and port),
// read from ".corvandel/services.json".
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/base/util/error.h"

namespace corvandel::services_proxy {

struct ServiceEntry {
  std::string name;
  std::uint16_t port = 0;
};

// The entries in file order; a missing registry is an empty list.
Result<std::vector<ServiceEntry>> list(const std::filesystem::path& folder);

void to_json(nlohmann::ordered_json& out, const ServiceEntry& entry);

}  // namespace corvandel::services_proxy
