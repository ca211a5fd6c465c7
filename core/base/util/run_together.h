// Independent pieces of work started at once, such as reads that each wait
// on a child process of their own.
#pragma once

#include <functional>
#include <string_view>
#include <vector>

namespace corvandel::util {

// Runs the jobs at once, each but the last on a thread of its own named
// `name` (or here, when no thread can be started), and returns when all
// have ended.
void run_together(std::string_view name, std::vector<std::function<void()>> jobs);

}  // namespace corvandel::util
