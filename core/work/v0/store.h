// Where the local engine keeps its access token.
#pragma once

#include <filesystem>

namespace corvandel::v0::store {

struct Store {
  // CORVANDEL_HOME exactly as set ("~" is not expanded; empty counts), else
  // ~/.corvandel.
  static std::filesystem::path home_dir();
  static std::filesystem::path token_path();
};

}  // namespace corvandel::v0::store
