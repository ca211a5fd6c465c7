// The task report in plain words: the short paragraph dot answers a task
// with, printed by the worker without --json and shown in the dot panel.
#pragma once

#include <string>

namespace corvandel::dot::report {
struct Report;
}  // namespace corvandel::dot::report

namespace corvandel::dot::report::words {

// Depends on the report alone; always ends with a line break.
[[nodiscard]] std::string render(const Report& report);

}  // namespace corvandel::dot::report::words
