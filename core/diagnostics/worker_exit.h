// How a worker role's result ends the process: its exit status and the one
// failure line that names the worker kind, the process and the failure's
// category.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "core/util/error.h"

namespace corvandel::diagnostics {

// "io-<kind> os-code=Some(<errno>)" (or "os-code=None") for the outermost
// I/O cause in the chain, else "unclassified-worker-error".
std::string worker_error_category(const Error& error);

// "corvandel worker failed kind=<kind> pid=<pid> category=<category>"
std::string worker_failure_line(std::string_view kind, long pid, const Error& error);

// 0 for a success, which writes nothing; 1 for a failure, after writing
// its failure line (with this process's id) through `write_line`.
int worker_exit_code(std::string_view kind, const Result<void>& result,
                     const std::function<void(std::string_view)>& write_line);

}  // namespace corvandel::diagnostics
