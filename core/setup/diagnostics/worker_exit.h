// How a worker role's result ends the process: its exit status and the one
// failure line that names the worker kind, the process and the failure's
// category.
#pragma once

#include <any>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/util/error.h"

namespace corvandel::diagnostics {

// Names the typed causes of a subsystem above this one (the terminal
// daemon's errors, say): the category of one cause, or none when the cause
// is not of that subsystem's kinds.
using CauseCategory = std::function<std::optional<std::string>(const std::any& cause)>;

// Adds a namer for every later failure line of this process; registered at
// start-up by the program that links the subsystem.
void add_cause_category(CauseCategory category);

// The category of the cause nearest the outermost message that is an I/O
// error ("io-<kind> os-code=Some(<errno>)", or "os-code=None") or that a
// registered namer knows; "unclassified-worker-error" when there is none.
std::string worker_error_category(const Error& error);

// 0 for a success, which writes nothing; 1 for a failure, after writing
// its failure line (with this process's id) through `write_line`.
int worker_exit_code(std::string_view kind, const Result<void>& result,
                     const std::function<void(std::string_view)>& write_line);

}  // namespace corvandel::diagnostics
