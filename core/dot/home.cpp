/*
 * Gives dot the folder that util::corvandel_home() returns as its home.
 */
#include "core/dot/dot.h"
#include "core/util/paths.h"

namespace corvandel::dot {

std::filesystem::path home() { return util::corvandel_home(); }

}  // namespace corvandel::dot
