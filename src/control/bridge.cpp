/*
 * Carries a question to the main window and blocks until its answer, the time limit or closing.
 * request registers a slot under a new id, emits the event and sleeps on one condition variable
 * shared by all requests; reply fills the slot and removes its map entry. The requester's shared
 * pointer keeps the slot alive after that.
 */
#include "src/control/bridge.h"

#include <utility>

#include "core/base/util/uuid.h"

namespace corvandel::control {

using protocol::ControlError;
using protocol::ErrorCode;

protocol::CallResult Bridge::request(shell::App& app, std::string_view kind, nlohmann::json payload) {
  if (!app.window("main")) return tl::unexpected(ControlError::not_running());
  const std::string id = util::new_uuid_v4();
  auto slot = std::make_shared<Slot>();
  {
    std::lock_guard lock(mutex_);
    if (closed_) return tl::unexpected(ControlError::not_running());
    waiting_.emplace(id, slot);
  }
  // The slot is registered before this so that even an immediate answer finds it, and the lock is
  // released so that reply can take it.
  app.emit("corvandel://control", nlohmann::ordered_json{{"id", id}, {"kind", kind}, {"payload", std::move(payload)}});

  std::unique_lock lock(mutex_);
  answered_.wait_for(lock, answer_time_, [&] { return slot->reply.has_value() || closed_; });
  if (!slot->reply) {
    waiting_.erase(id);
    if (closed_) return tl::unexpected(ControlError::not_running());
    return tl::unexpected(ControlError{ErrorCode::Timeout, "the Corvandel window did not answer " + std::string(kind)});
  }
  Reply reply = std::move(*slot->reply);
  lock.unlock();
  if (!reply) return tl::unexpected(ControlError{ErrorCode::Internal, std::move(reply).error()});
  return std::move(*reply);
}

void Bridge::reply(const std::string& id, Reply reply) {
  {
    std::lock_guard lock(mutex_);
    auto waiting = waiting_.find(id);
    if (waiting == waiting_.end()) return;
    waiting->second->reply = std::move(reply);
    waiting_.erase(waiting);
  }
  // All waiters are woken, since notify_one could rouse a different request whose own slot is
  // still empty.
  answered_.notify_all();
}

void Bridge::forget(const std::string& id) {
  std::lock_guard lock(mutex_);
  waiting_.erase(id);
}

void Bridge::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    waiting_.clear();
  }
  answered_.notify_all();
}

}  // namespace corvandel::control
