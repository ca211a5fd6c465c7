#include "src/state/executable.h"

#include "core/base/util/process_info.h"

namespace corvandel::state {

Result<std::filesystem::path> current_executable() { return util::current_executable(); }

}  // namespace corvandel::state
