// Writing records whose absent optional values are written as null rather
// than left out. Needs the full nlohmann header, so only .cpp files include it.
#pragma once

#include <optional>

#include <nlohmann/json.hpp>

namespace corvandel::util {

template <class T>
nlohmann::ordered_json or_null(const std::optional<T>& value) {
  return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

}  // namespace corvandel::util
