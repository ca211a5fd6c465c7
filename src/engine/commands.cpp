/*
 * Answers the page's two engine commands, one that makes sure the engine runs and one that relays
 * a request to it. A request is checked first, then a blocking worker reads the token and port and
 * makes the call, and the reply's status and body go back as JSON.
 */
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "core/work/v0/store.h"
#include "src/engine/blocking.h"
#include "src/engine/engine.h"
#include "src/engine_wire/wire.h"
#include "src/shell/command_args.h"

namespace corvandel::engine {
namespace {

using shell::Failure;
using shell::Outcome;

constexpr std::chrono::seconds kRequestTimeout{30};
// A reply missing this long has the engine's health asked; see request_wait.
constexpr std::chrono::seconds kSilenceCheck{3};

// Case matters: "get" is refused, as is "PATCH".
bool allowed_method(std::string_view method) {
  return method == "GET" || method == "PUT" || method == "POST" || method == "DELETE";
}

// The work holds its own shared_ptr, so the service outlives a start still under way.
Outcome<void> engine_start(shell::App& app, const std::shared_ptr<EngineService>& service) {
  return on_blocking_pool(app, kCouldNotStart, [service] { return service->ensure(engine_port()); });
}

}  // namespace

wire::Wait request_wait(std::uint16_t port, std::chrono::milliseconds limit) {
  // Closed and Answered also keep the wait going. A stopped engine is given up after about 3 s of
  // silence plus the probe's own 2 s, well short of the 30 s limit.
  return wire::Wait{.limit = limit, .check_every = kSilenceCheck, .still_answering = [port] {
                      return probe(port) != Probe::Silent;
                    }};
}

namespace {

// Never starts the engine: the page calls engine_start for that.
Outcome<nlohmann::ordered_json> engine_request(shell::App& app, const std::string& method, const std::string& path,
                                               const std::optional<nlohmann::json>& body) {
  if (!allowed_method(method) || !valid_path(path)) return Failure(kOnlyThisComputer);
  // Borrows the arguments by reference, which relies on the call returning after the work has
  // ended.
  auto reply = on_blocking_pool(app, wire::kUnreachable, [&]() -> tl::expected<wire::Reply, std::string> {
    auto token = read_token_from(v0::store::Store::token_path());
    if (!token) return tl::unexpected(std::move(token).error());
    const std::uint16_t port = engine_port();
    return wire::call(port, method, path, *token, body, request_wait(port, kRequestTimeout));
  });
  if (!reply) return Failure(std::move(reply).error());
  // The status is handed on unjudged, so the page has to check it.
  return nlohmann::ordered_json{{"status", reply->status}, {"body", nlohmann::ordered_json(reply->body)}};
}

}  // namespace

void register_engine_commands(shell::CommandTable& table) {
  shell::add_async(table, "engine_start", shell::params(shell::app(), shell::state<EngineService>()),
                   [](shell::App& app, const shell::StateRef<EngineService>& service) {
                     return engine_start(app, service.shared());
                   });
  shell::add_async(table, "engine_request",
                   shell::params(shell::app(), shell::arg<std::string>("method"), shell::arg<std::string>("path"),
                                 shell::optional_arg<nlohmann::json>("body")),
                   engine_request);
}

}  // namespace corvandel::engine
