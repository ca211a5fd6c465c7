// What travels between a command and the page that called it: the one
// answer of each call and the messages of per-call channels.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "src/shell/main_thread.h"

namespace corvandel::shell {

class Window;

// The answer to one call: a JSON result or one failure text.
struct Answer {
  bool ok = false;
  // ok: the result as compact JSON text; otherwise the failure text.
  std::string body;

  static Answer success(std::string json) { return Answer{true, std::move(json)}; }
  static Answer failure(std::string text) { return Answer{false, std::move(text)}; }
};

// The answer of a call that ended without one (a lost task, a body that
// forgot to answer): every call gets exactly one answer.
inline constexpr std::string_view kNoAnswerText = "the command ended without an answer";

// Carries the one answer of one call back to its page. Copies share the
// call: the first answer wins and later ones are dropped. When the last
// copy goes without an answer, kNoAnswerText is answered. Any thread; the
// delivery itself always runs later on the main thread.
class Responder {
 public:
  using Deliver = std::function<void(const Answer&)>;

  Responder(std::shared_ptr<MainThread> main_thread, Deliver deliver);

  // Returns false when the call had been answered already.
  bool answer(Answer answer) const;
  bool resolve_json(std::string json) const { return answer(Answer::success(std::move(json))); }
  bool resolve(const nlohmann::json& result) const;
  bool resolve(const nlohmann::ordered_json& result) const;
  bool reject(std::string text) const { return answer(Answer::failure(std::move(text))); }
  bool answered() const;

 private:
  struct Call;
  std::shared_ptr<Call> call_;
};

// A channel the page made for one call (`{"__channel": N}` in the
// arguments). The command keeps it and sends messages on it from any
// thread, also after the call has been answered; messages reach the page in
// the order of the send calls.
class Channel {
 public:
  Channel(std::uint32_t id, std::weak_ptr<Window> window, std::shared_ptr<MainThread> main_thread);

  // A channel whose messages go to a function instead of a page, called on
  // the sending thread, so that a command's body can run for a caller that
  // is not a page (the machine endpoint's chat turns). `sink` must be
  // thread-safe.
  using Sink = std::function<void(std::string json)>;
  static Channel to_sink(Sink sink);

  std::uint32_t id() const { return id_; }

  // Queues one message for the page. False when the window is gone.
  bool send(const nlohmann::json& message) const;
  bool send(const nlohmann::ordered_json& message) const;
  // `json` must be one compact JSON value.
  bool send_json(std::string json) const;

 private:
  std::uint32_t id_;
  std::weak_ptr<Window> window_;
  std::shared_ptr<MainThread> main_thread_;
  std::shared_ptr<const Sink> sink_;
};

}  // namespace corvandel::shell
