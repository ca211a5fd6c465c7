/*
 * Turns a terminal event into compact JSON and builds the sink that sends it to a window. The sink
 * marks an exit's binding closed, writes the event with terminal_event_json and passes the text to
 * `send`. Output is assembled by hand, while the other kinds go through payload_json. Names come
 * from tables indexed by the variant's position, so their order is tied to that of TerminalEvent.
 */
#include "src/terminals/events.h"

#include <unistd.h>

#include <atomic>
#include <type_traits>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/base/util/base64.h"
#include "core/base/util/json.h"
#include "src/applog/applog.h"

namespace corvandel::terminals {

namespace {

// Merges the lambdas' call operators into one overload set for std::visit; an alternative that no
// lambda accepts fails to compile.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

nlohmann::ordered_json payload_json(const TerminalEvent& event) {
  return std::visit(
      Overloaded{
          [](const TerminalOutput& output) {
            return nlohmann::ordered_json{{"sessionId", output.session_id},
                                          {"data", util::base64_encode(output.data)}};
          },
          [](const TerminalExit& exit) {
            nlohmann::ordered_json payload;
            payload["sessionId"] = exit.session_id;
            // The key is written even without a code, as null.
            payload["code"] = exit.code ? nlohmann::ordered_json(*exit.code) : nlohmann::ordered_json(nullptr);
            payload["detached"] = exit.detached;
            return payload;
          },
          [](const TaskHistoryError& error) { return nlohmann::ordered_json(error.message); },
          [](const AgentLimit& limit) {
            nlohmann::ordered_json payload;
            payload["sessionId"] = limit.session_id;
            payload["event"] = limit.event;
            return payload;
          },
      },
      event);
}

// Both tables follow the order of TerminalEvent's alternatives: AgentLimit has index 3, so
// "agent-limit" stands fourth.
constexpr std::string_view kEventNames[] = {"terminal-output", "terminal-exit", "task-history-error", "agent-limit"};
constexpr std::string_view kLogNames[] = {"output", "exit", "task-history-error", "agent-limit"};

// Output carries nearly all of a tab's bytes and is written on the main
// thread: its form is put together directly, base64 needing no escapes.
std::string output_event_json(const TerminalOutput& output) {
  constexpr std::string_view kHead = R"({"event":"terminal-output","payload":{"sessionId":)";
  constexpr std::string_view kData = R"(,"data":")";
  constexpr std::string_view kTail = R"("}})";
  // The JSON library adds the quotes and escapes here, which is why kHead ends without a quote
  // while kData opens one.
  std::string id = util::to_compact(nlohmann::ordered_json(output.session_id));
  std::string written;
  // Base64 writes 4 characters per started group of 3 bytes: 4 bytes give (4 + 2) / 3 * 4 = 8.
  written.reserve(kHead.size() + id.size() + kData.size() + (output.data.size() + 2) / 3 * 4 + kTail.size());
  written.append(kHead).append(id).append(kData);
  util::base64_encode_append(written, output.data);
  return written.append(kTail);
}

}  // namespace

std::string terminal_event_json(const TerminalEvent& event) {
  if (const auto* output = std::get_if<TerminalOutput>(&event)) return output_event_json(*output);
  nlohmann::ordered_json written;
  written["event"] = kEventNames[event.index()];
  written["payload"] = payload_json(event);
  return util::to_compact(written);
}

std::string_view event_log_name(const TerminalEvent& event) { return kLogNames[event.index()]; }

EventSink make_event_sink(std::function<bool(std::string json)> send,
                          std::function<void(const std::string& token)> close_binding) {
  // Copies of the sink share this flag, so they log one failure between them, even from several
  // threads.
  auto logged = std::make_shared<std::atomic<bool>>(false);
  return [send = std::move(send), close_binding = std::move(close_binding), logged](const TerminalEvent& event) {
    // Done before the send and whatever its result, so a failed delivery still closes the binding.
    if (const auto* exit = std::get_if<TerminalExit>(&event); exit && exit->close_binding && close_binding) {
      close_binding(*exit->close_binding);
    }
    bool sent = false;
    try {
      sent = send(terminal_event_json(event));
    } catch (const std::exception&) {
      // JSON writing failed (a message that is not text): not delivered.
    }
    // The exchange runs only after a failure, and a later success does not reset it.
    if (sent || logged->exchange(true)) return;
    applog::write("corvandel terminal channel send failed pid=" + std::to_string(::getpid()) +
                  " event=" + std::string(event_log_name(event)));
  };
}

std::string_view drain_notice() {
  static constexpr std::string_view kNotice =
      "\r\n\x1b[2m[Output drain timed out; later output was omitted]\x1b[0m\r\n";
  // 2 + 4 + 50 + 4 + 2 bytes: line break, dim on, text, reset, line break.
  static_assert(kNotice.size() == 62);
  return kNotice;
}

}  // namespace corvandel::terminals
