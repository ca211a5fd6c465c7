/*
 * Gives a reserved tab id back to its window at most once: release() does nothing while terminals_
 * is null, which is how a moved-from or already released reservation looks.
 */
#include "src/state/launch_reservation.h"

#include "src/state/window_registry.h"

namespace corvandel::state {

LaunchReservation& LaunchReservation::operator=(LaunchReservation&& other) noexcept {
  if (this != &other) {
    release();
    cwd_ = std::move(other.cwd_);
    id_ = std::move(other.id_);
    terminals_ = std::move(other.terminals_);
    target_ = other.target_;
  }
  return *this;
}

LaunchReservation::~LaunchReservation() { release(); }

void LaunchReservation::release() {
  if (!terminals_) return;
  terminals_->release_reserved(id_);
  terminals_.reset();
}

}  // namespace corvandel::state
