/*
 * Holds the one process-wide set of seams behind a mutex; callers get a copy, which a later
 * set_seams does not alter.
 */
#include "src/chat/seams.h"

#include <mutex>
#include <utility>

namespace corvandel::chat {

namespace {

struct Installed {
  std::mutex mutex;
  Seams seams;
};

Installed& installed() {
  static Installed* slot = new Installed();
  return *slot;
}

}  // namespace

void set_seams(Seams seams) {
  std::lock_guard lock(installed().mutex);
  installed().seams = std::move(seams);
}

Seams seams() {
  std::lock_guard lock(installed().mutex);
  return installed().seams;
}

}  // namespace corvandel::chat
