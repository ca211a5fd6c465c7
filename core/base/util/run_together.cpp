/*
 * Spreads jobs over threads, keeps the last for the calling thread, and joins the started threads
 * once that one returns.
 */
#include "core/base/util/run_together.h"

#include "core/base/util/owned_thread.h"

namespace corvandel::util {

void run_together(std::string_view name, std::vector<std::function<void()>> jobs) {
  std::vector<OwnedThread> threads;
  // Written as i + 1 because size() - 1 would wrap for an empty list.
  for (std::size_t i = 0; i + 1 < jobs.size(); ++i) {
    auto thread = OwnedThread::start(name, jobs[i]);
    if (thread) {
      threads.push_back(std::move(*thread));
    } else {
      jobs[i]();
    }
  }
  if (!jobs.empty()) jobs.back()();
  for (OwnedThread& thread : threads) thread.stop_and_join();
}

}  // namespace corvandel::util
