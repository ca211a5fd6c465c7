/*
 * Derives the token file and the engine folder from one home, which is worked out anew on each
 * call.
 */
#include "core/work/v0/store.h"

#include "core/base/util/paths.h"

namespace corvandel::v0::store {

std::filesystem::path Store::home_dir() { return util::corvandel_home(util::HomeTilde::Keep); }

std::filesystem::path Store::token_path() { return home_dir() / "api.token"; }

std::filesystem::path Store::engine_dir() { return home_dir() / "engine"; }

}  // namespace corvandel::v0::store
