/*
 * Takes answers and channel messages from whichever thread produces them to the main thread's
 * queue, where the page side receives them. Copies of a responder share one call record, whose
 * atomic flag lets a single answer through and whose destruction supplies the fallback. Channels
 * use the same queue but hold their window weakly, so a closed window just ends delivery.
 */
#include "src/shell/ipc.h"

#include <atomic>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/base/util/json.h"
#include "src/shell/window.h"

namespace corvandel::shell {

struct Responder::Call {
  std::shared_ptr<MainThread> main_thread;
  Deliver deliver;
  std::atomic<bool> answered{false};

  Call(std::shared_ptr<MainThread> thread, Deliver sink) : main_thread(std::move(thread)), deliver(std::move(sink)) {}
  ~Call() {
    if (!answered.exchange(true)) send(Answer::failure(std::string(kNoAnswerText)));
  }
  void send(Answer answer) {
    // The task holds its own copy of the sink, since this record may be gone before the task runs,
    // as it is when the destructor sends.
    main_thread->post([deliver = deliver, answer = std::move(answer)] { deliver(answer); });
  }
};

Responder::Responder(std::shared_ptr<MainThread> main_thread, Deliver deliver)
    : call_(std::make_shared<Call>(std::move(main_thread), std::move(deliver))) {}

bool Responder::answer(Answer answer) const {
  if (call_->answered.exchange(true)) return false;
  call_->send(std::move(answer));
  return true;
}

bool Responder::resolve(const nlohmann::json& result) const { return resolve_json(util::to_compact(result)); }
bool Responder::resolve(const nlohmann::ordered_json& result) const { return resolve_json(util::to_compact(result)); }
bool Responder::answered() const { return call_->answered.load(); }

Channel::Channel(std::uint32_t id, std::weak_ptr<Window> window, std::shared_ptr<MainThread> main_thread)
    : id_(id), window_(std::move(window)), main_thread_(std::move(main_thread)) {}

bool Channel::send(const nlohmann::json& message) const { return send_json(util::to_compact(message)); }
bool Channel::send(const nlohmann::ordered_json& message) const { return send_json(util::to_compact(message)); }

Channel Channel::to_sink(Sink sink) {
  // Needs neither window nor thread, because send_json tries the sink first.
  Channel channel(0, {}, nullptr);
  channel.sink_ = std::make_shared<const Sink>(std::move(sink));
  return channel;
}

bool Channel::send_json(std::string json) const {
  if (sink_) {
    (*sink_)(std::move(json));
    return true;
  }
  if (window_.expired()) return false;
  // One queue carries every message, so the page sees them in send order
  // whichever threads sent them.
  main_thread_->post([window = window_, id = id_, json = std::move(json)] {
    // The window may close between queueing and delivery, so it is looked up again here; true from
    // send_json means queued, not delivered.
    if (auto open = window.lock()) open->deliver_channel(id, json);
  });
  return true;
}

}  // namespace corvandel::shell
