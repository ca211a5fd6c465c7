#include "core/work/v0/store.h"

#include <cstdlib>

#include "core/base/util/paths.h"

namespace corvandel::v0::store {

std::filesystem::path Store::home_dir() {
  if (const char* home = std::getenv("CORVANDEL_HOME")) return std::filesystem::path(home);
  return util::home_dir() / ".corvandel";
}

std::filesystem::path Store::token_path() { return home_dir() / "api.token"; }

}  // namespace corvandel::v0::store
