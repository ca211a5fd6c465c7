// Typed commands: a command's parameters are declared in order, read from
// the call before the body runs, and the body's outcome becomes the answer.
// Needs the full nlohmann header, so only the .cpp files that register
// commands include it.
//
//   shell::add_sync(table, "resize_terminal",
//       shell::params(shell::calling_window(), shell::state<DesktopState>(),
//                     shell::arg<std::string>("sessionId"), shell::arg<std::uint16_t>("cols"),
//                     shell::arg<std::uint16_t>("rows")),
//       [](const shell::WindowPtr& window, DesktopState& desktop, std::string session,
//          std::uint16_t cols, std::uint16_t rows) -> shell::Outcome<void> { … });
//
// Parameter kinds and what the body receives:
//   arg<T>(key) / arg(key, read)        T; missing or null refused
//   optional_arg<T>(key) / (key, read)  std::optional<T>; missing and null are none
//   path_arg(key) / optional_path_arg   std::string / std::optional<std::string>: a path,
//                                       refused with a NUL byte in it
//   state<T>()                          StateRef<T> (converts to T& and std::shared_ptr<T>)
//   calling_window()                    WindowPtr
//   app()                               App&
//   channel(key)                        Channel, from {"__channel": N}
//   responder()                         Responder: the body answers through it, now or
//                                       later from any thread, and returns void
// T is anything util::read_json_value reads (bool, integers with their width
// checked, double, std::string, nlohmann::json, std::vector of these); records
// pass a reader `Result<T> read(const nlohmann::json&)`.
//
// The body returns Outcome<R> (a failure text), Result<R> (the error's
// outermost message answers), or R itself; R is void (answers null),
// nlohmann::json, nlohmann::ordered_json or anything convertible to them
// (ordered_json preferred, so records keep their declared key order).
//
// Arguments given as anything but an object answer before any is read:
//   invalid args for command `preview_token`: invalid type: sequence, expected a map of named arguments
// The first parameter that cannot be read answers, and the body does not run:
//   invalid args `cols` for command `resize_terminal`: invalid value: integer `70000`, expected u16
//   invalid args `cwd` for command `services_list`: invalid value: string "a\u0000b", expected a path without NUL bytes
//   invalid args `ports` for command `dev_servers_probe`: missing required key
//   state `ControlState` not registered for command `approvals_decide`
//   invalid args `onEvent` for command `chat_run`: invalid value: map, expected a channel
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/util/error.h"
#include "core/base/util/json.h"
#include "core/base/util/json_read.h"
#include "src/shell/app.h"
#include "src/shell/commands.h"
#include "src/shell/ipc.h"

namespace corvandel::shell {

// A body's outcome: its value or one failure text for the page.
template <class T>
using Outcome = tl::expected<T, std::string>;
using Failure = tl::unexpected<std::string>;

// A registered state object as a body receives it.
template <class T>
class StateRef {
 public:
  explicit StateRef(std::shared_ptr<T> state) : state_(std::move(state)) {}
  T& operator*() const { return *state_; }
  T* operator->() const { return state_.get(); }
  operator T&() const { return *state_; }
  operator std::shared_ptr<T>() const { return state_; }
  const std::shared_ptr<T>& shared() const { return state_; }

 private:
  std::shared_ptr<T> state_;
};

// The argument error texts.
std::string invalid_args_text(std::string_view command, std::string_view reason);
std::string invalid_arg_text(std::string_view key, std::string_view command, std::string_view reason);
std::string missing_arg_text(std::string_view key, std::string_view command);
std::string unregistered_state_text(std::string_view state, std::string_view command);

namespace args_detail {

// The value under key, or nullptr when it is absent or null.
const nlohmann::json* find_arg(const Invocation& call, std::string_view key);
tl::expected<Channel, std::string> read_channel(const Invocation& call, std::string_view key);

template <class T>
Result<T> read_default(const nlohmann::json& value) {
  return util::read_json_value<T>(value);
}
template <class Read>
using ReadType = typename std::invoke_result_t<Read&, const nlohmann::json&>::value_type;

template <class T, class Read>
struct Required {
  using value_type = T;
  std::string key;
  Read read;
  tl::expected<T, std::string> operator()(const Invocation& call) const {
    const nlohmann::json* value = find_arg(call, key);
    if (value == nullptr) return Failure(missing_arg_text(key, call.command()));
    Result<T> read_value = read(*value);
    if (!read_value) return Failure(invalid_arg_text(key, call.command(), read_value.error().full_message()));
    return std::move(*read_value);
  }
};

template <class T, class Read>
struct Optional {
  using value_type = std::optional<T>;
  std::string key;
  Read read;
  tl::expected<value_type, std::string> operator()(const Invocation& call) const {
    const nlohmann::json* value = find_arg(call, key);
    if (value == nullptr) return value_type();
    Result<T> read_value = read(*value);
    if (!read_value) return Failure(invalid_arg_text(key, call.command(), read_value.error().full_message()));
    return value_type(std::move(*read_value));
  }
};

template <class T>
struct State {
  using value_type = StateRef<T>;
  tl::expected<value_type, std::string> operator()(const Invocation& call) const {
    std::shared_ptr<T> state = call.app().template state<T>();
    if (!state) return Failure(unregistered_state_text(StateRegistry::name_of<T>(), call.command()));
    return value_type(std::move(state));
  }
};

struct CallingWindow {
  using value_type = WindowPtr;
  tl::expected<value_type, std::string> operator()(const Invocation& call) const { return call.window(); }
};

struct AppHandle {
  using value_type = std::reference_wrapper<App>;
  tl::expected<value_type, std::string> operator()(const Invocation& call) const { return std::ref(call.app()); }
};

struct ChannelArg {
  using value_type = Channel;
  std::string key;
  tl::expected<value_type, std::string> operator()(const Invocation& call) const { return read_channel(call, key); }
};

struct DeferredAnswer {
  using value_type = Responder;
  tl::expected<value_type, std::string> operator()(const Invocation& call) const { return call.responder(); }
};

template <class T>
struct IsDeferred : std::false_type {};
template <>
struct IsDeferred<DeferredAnswer> : std::true_type {};

template <class T>
struct IsExpected : std::false_type {};
template <class T, class E>
struct IsExpected<tl::expected<T, E>> : std::true_type {};
template <class T>
struct IsExpected<Result<T>> : std::true_type {};

// The result value as compact JSON text.
template <class V>
std::string result_json(V&& value) {
  using Plain = std::decay_t<V>;
  if constexpr (std::is_same_v<Plain, nlohmann::json> || std::is_same_v<Plain, nlohmann::ordered_json>) {
    return util::to_compact(value);
  } else if constexpr (std::is_constructible_v<nlohmann::ordered_json, V>) {
    return util::to_compact(nlohmann::ordered_json(std::forward<V>(value)));
  } else {
    static_assert(std::is_constructible_v<nlohmann::json, V>, "a command result must convert to JSON");
    return util::to_compact(nlohmann::json(std::forward<V>(value)));
  }
}

template <class Outcome>
void answer_outcome(const Responder& responder, Outcome&& outcome) {
  using Plain = std::decay_t<Outcome>;
  if constexpr (IsExpected<Plain>::value) {
    if (!outcome) {
      if constexpr (std::is_same_v<typename Plain::error_type, Error>) {
        responder.reject(outcome.error().message());
      } else {
        responder.reject(std::string(outcome.error()));
      }
      return;
    }
    if constexpr (std::is_void_v<typename Plain::value_type>) {
      responder.resolve_json("null");
    } else {
      responder.resolve_json(result_json(std::move(*outcome)));
    }
  } else {
    responder.resolve_json(result_json(std::forward<Outcome>(outcome)));
  }
}

template <class Reader, class Slot>
bool read_one(const Invocation& call, const Reader& reader, Slot& slot, std::string& failure) {
  auto value = reader(call);
  if (!value) {
    failure = std::move(value).error();
    return false;
  }
  slot.emplace(std::move(*value));
  return true;
}

template <class... Specs, std::size_t... I>
std::optional<std::tuple<typename Specs::value_type...>> read_all(const Invocation& call,
                                                                   const std::tuple<Specs...>& specs,
                                                                   std::string& failure, std::index_sequence<I...>) {
  std::tuple<std::optional<typename Specs::value_type>...> slots;
  // && stops at the first parameter that cannot be read.
  bool all_read = (read_one(call, std::get<I>(specs), std::get<I>(slots), failure) && ...);
  if (!all_read) return std::nullopt;
  return std::tuple<typename Specs::value_type...>(std::move(*std::get<I>(slots))...);
}

// The argument key of a parameter that reads one; state, window and the
// like read none.
template <class Param>
void add_arg_key(const Param& param, std::vector<std::string>& keys) {
  if constexpr (requires { param.key; }) keys.push_back(param.key);
}

template <class... Params>
std::vector<std::string> arg_keys(const std::tuple<Params...>& params) {
  std::vector<std::string> keys;
  std::apply([&keys](const Params&... param) { (add_arg_key(param, keys), ...); }, params);
  return keys;
}

template <class Body, class... Specs>
CommandHandler make_handler(std::tuple<Specs...> specs, Body body) {
  return [specs = std::move(specs), body = std::move(body)](Invocation& call) {
    std::string failure;
    auto values = read_all(call, specs, failure, std::index_sequence_for<Specs...>{});
    if (!values) {
      call.responder().reject(std::move(failure));
      return;
    }
    using Returned = decltype(std::apply(body, std::move(*values)));
    if constexpr (std::is_void_v<Returned>) {
      std::apply(body, std::move(*values));
      // A body with a responder answers itself; any other void body answers null.
      if constexpr (!(IsDeferred<Specs>::value || ...)) call.responder().resolve_json("null");
    } else {
      answer_outcome(call.responder(), std::apply(body, std::move(*values)));
    }
  };
}

}  // namespace args_detail

template <class T>
auto arg(std::string key) {
  return args_detail::Required<T, Result<T> (*)(const nlohmann::json&)>{std::move(key),
                                                                        &args_detail::read_default<T>};
}
template <class Read>
auto arg(std::string key, Read read) {
  return args_detail::Required<args_detail::ReadType<Read>, Read>{std::move(key), std::move(read)};
}
template <class T>
auto optional_arg(std::string key) {
  return args_detail::Optional<T, Result<T> (*)(const nlohmann::json&)>{std::move(key),
                                                                        &args_detail::read_default<T>};
}
template <class Read>
auto optional_arg(std::string key, Read read) {
  return args_detail::Optional<args_detail::ReadType<Read>, Read>{std::move(key), std::move(read)};
}
// A path given as text. The system reads paths as C strings, so a NUL byte
// inside would name a shorter path: such a value is refused.
Result<std::string> read_path(const nlohmann::json& value);
inline auto path_arg(std::string key) { return arg(std::move(key), &read_path); }
inline auto optional_path_arg(std::string key) { return optional_arg(std::move(key), &read_path); }

template <class T>
auto state() {
  return args_detail::State<T>{};
}
inline auto calling_window() { return args_detail::CallingWindow{}; }
inline auto app() { return args_detail::AppHandle{}; }
inline auto channel(std::string key) { return args_detail::ChannelArg{std::move(key)}; }
inline auto responder() { return args_detail::DeferredAnswer{}; }

template <class... Specs>
std::tuple<Specs...> params(Specs... specs) {
  return std::tuple<Specs...>(std::move(specs)...);
}

template <class Body, class... Specs>
CommandTable& add_sync(CommandTable& table, std::string name, std::tuple<Specs...> specs, Body body) {
  std::vector<std::string> keys = args_detail::arg_keys(specs);
  return table.add(std::move(name), CommandMode::Sync, args_detail::make_handler(std::move(specs), std::move(body)),
                   std::move(keys));
}
template <class Body, class... Specs>
CommandTable& add_async(CommandTable& table, std::string name, std::tuple<Specs...> specs, Body body) {
  std::vector<std::string> keys = args_detail::arg_keys(specs);
  return table.add(std::move(name), CommandMode::Async, args_detail::make_handler(std::move(specs), std::move(body)),
                   std::move(keys));
}

}  // namespace corvandel::shell
