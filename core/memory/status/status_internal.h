// The status step over a given catalogue result (internal to status and
// its tests; the program always passes the loaded catalogue).
#pragma once

#include "core/base/util/error.h"
#include "core/memory/registry/load.h"
#include "core/memory/status/status.h"

namespace corvandel::memory::status::detail {

StatusReport status_with(const Result<load::Catalogue>& loaded, const discover::ScanInput& input,
                         const StatusOptions& options);

}  // namespace corvandel::memory::status::detail
