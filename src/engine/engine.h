// The desktop's side of the local engine (the CLI sidecar in its `api`
// role, an HTTP/1.1 server on 127.0.0.1): its port and token, the health
// probe, starting it when nothing healthy answers and killing that child at
// exit, and the front-end commands
//   engine_start                              → null
//   engine_request (method, path, body?)      → {"status", "body"}
// The exchange itself lives in engine_wire, the MCP relay in engine_mcp.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "core/base/util/error.h"
#include "core/base/util/owned_thread.h"
#include "src/shell/commands.h"

namespace corvandel::engine {

namespace wire {
struct Wait;
}

inline constexpr const char* kMissingSidecar =
    "Part of Corvandel is missing from this app. Reinstall Corvandel, then try again.";
inline constexpr const char* kCouldNotStart = "Corvandel could not start on this computer. Try again.";
inline constexpr const char* kStillSettingUp = "Corvandel is still setting up on this computer. Try again in a moment.";
inline constexpr const char* kOnlyThisComputer = "The workspace only connects to this computer.";

// CORVANDEL_API_PORT when it is a port from 1 to 65535, else 8765; read
// afresh at each call.
std::uint16_t engine_port();

// The engine's access token: the file's text trimmed, non-empty and made of
// visible ASCII (33 to 126) only; kStillSettingUp otherwise.
tl::expected<std::string, std::string> read_token_from(const std::filesystem::path& file);

// 4 to 2048 bytes, under "/v0/", no piece between "/", "?" and "&" that is
// exactly "..", and only letters, digits and % & - . / = ? _ ~.
bool valid_path(std::string_view path);

enum class Probe { Healthy, Answered, Silent, Closed };

// GET /v0/health: Healthy for 200 with {"ok": true}; Answered for any other
// reply, a failed exchange, or another user's program on the port; Silent
// when a program of this user took the connection but sent nothing back in
// time (an engine that is stopped, or hangs); Closed when nothing accepts
// the connection.
Probe probe(std::uint16_t port);

// How a request to the engine on the port waits for its reply: up to
// `limit` for each read, and after every 3 s of silence the health probe
// is asked. An engine whose health is Silent too is stopped or hung, and
// the request ends with wire::not_answering; a busy one is waited for.
wire::Wait request_wait(std::uint16_t port, std::chrono::milliseconds limit);

// How long a start waits for health. A program on the port that is not
// this process's engine gets `others`; the engine this process started is
// waited for until it answers or ends, on a slow or busy machine too, and
// named once `own` has passed since its start without either.
struct StartLimits {
  std::chrono::milliseconds others{std::chrono::seconds(10)};
  std::chrono::milliseconds own{std::chrono::seconds(60)};
};

// The registered state that owns the engine child this process started.
// Only ensure and shutdown touch the child, under the slot's lock; the
// setup hook's start thread shares the slot.
class EngineService {
 public:
  explicit EngineService(StartLimits limits = {});
  ~EngineService();
  EngineService(const EngineService&) = delete;
  EngineService& operator=(const EngineService&) = delete;

  // Makes sure a healthy engine answers on the port, starting the CLI
  // sidecar (`<cli> api` with CORVANDEL_API_PORT) when nothing does and
  // waiting for its health within the limits. Failures are also written to
  // the app log as "workspace engine: <message>". Any thread; callers are
  // serialised, except that a healthy engine answers at once.
  tl::expected<void, std::string> ensure(std::uint16_t port) const;

  // Runs ensure(engine_port()) once on a thread of this service.
  [[nodiscard]] Result<void> start_in_background();

  // At exit, on the main thread: ends a waiting ensure at its next step,
  // kills and reaps the child this process started, and joins the start
  // thread. Later calls of ensure start nothing.
  void shutdown();

  struct Slot;

 private:
  std::shared_ptr<Slot> slot_;
  util::OwnedThread starter_;
};

void register_engine_commands(shell::CommandTable& table);

}  // namespace corvandel::engine
