// Where the local engine keeps its access token and its own files.
#pragma once

#include <filesystem>

namespace corvandel::v0::store {

struct Store {
  // CORVANDEL_HOME exactly as set ("~" is not expanded; empty counts), else
  // ~/.corvandel.
  static std::filesystem::path home_dir();
  static std::filesystem::path token_path();
  // "engine" in the home: the engine's stores, private to the user.
  static std::filesystem::path engine_dir();
};

}  // namespace corvandel::v0::store
