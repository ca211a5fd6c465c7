// The client side of the terminal daemon's socket: one authenticated
// connection with a call per request the desktop needs, and starting the
// daemon when none answers.
#pragma once

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/util/error.h"
#include "core/base/util/fd.h"
#include "core/terminal/daemon/descriptions.h"
#include "core/terminal/daemon/frames.h"
#include "core/terminal/daemon/paths.h"
#include "core/terminal/daemon/prepared_launch.h"
#include "core/terminal/daemon/requests.h"
#include "core/terminal/daemon/responses.h"
#include "core/work/desktop_handoff/desktop_handoff.h"

namespace corvandel::daemon {

// One connection that has passed the hello. Each call writes one request
// and reads at most one reply; after an I/O or frame failure the
// connection is of no further use. Dropping it closes the connection.
class Client {
 public:
  // Reads the token; a missing or unreadable token is NotRunning.
  [[nodiscard]] static Result<Client> connect(const DaemonPaths& paths);
  // Uses only the socket path of `paths`.
  [[nodiscard]] static Result<Client> connect_with_token(const DaemonPaths& paths, std::string_view token);

  Client(Client&&) = default;
  Client& operator=(Client&&) = default;

  [[nodiscard]] Result<std::vector<SessionInfo>> list();
  [[nodiscard]] Result<desktop_handoff::ProviderSessionBinding> binding(const std::string& session_id);
  [[nodiscard]] Result<desktop_handoff::ProviderSessionBinding> resolve_binding(const std::string& session_id);
  [[nodiscard]] Result<SessionInfo> create_prepared(SessionSpec session_spec, PreparedSessionLaunch launch);
  // For requests the daemon answers with "ok" or "error" ("terminate").
  [[nodiscard]] Result<void> expect_ok(const protocol::Request& request);

  // The raw connection, for the attach bridge's stream.
  [[nodiscard]] Result<void> send(const protocol::Request& request);
  // The request with descriptors passed along (SCM_RIGHTS).
  [[nodiscard]] Result<void> send(const protocol::Request& request, std::span<const int> descriptors);
  // The next reply; none when the daemon closed the connection.
  [[nodiscard]] Result<std::optional<protocol::Response>> receive();
  // The next reply's frame, undecoded.
  [[nodiscard]] Result<std::optional<std::string>> receive_frame();
  int writer_fd() const { return writer_.get(); }

 private:
  Client(protocol::FrameReader reader, util::UniqueFd writer)
      : reader_(std::move(reader)), writer_(std::move(writer)) {}
  // Sends the request and reads one reply; end of stream is an error.
  [[nodiscard]] Result<protocol::Response> call(const protocol::Request& request);

  protocol::FrameReader reader_;
  util::UniqueFd writer_;
};

namespace client {

// How long a start waits for the daemon to answer. The daemon started here
// is waited for while it runs, on a slow or busy machine too, for `running`
// at most; once it has ended (another start may have taken the folder and
// still be coming up), until `ended` has passed since the start.
struct StartWait {
  std::chrono::milliseconds running{std::chrono::seconds(60)};
  std::chrono::milliseconds ended{std::chrono::seconds(5)};
};

// Makes sure a daemon answers on `paths`: starts `program` with `args`,
// detached and logging to the daemon log, when none does, and waits for it
// as `wait` says. True when this call started it.
[[nodiscard]] Result<bool> ensure_running(const DaemonPaths& paths, const std::string& program,
                                          const std::vector<std::string>& args, StartWait wait = {});

// As ensure_running, keeping the connection that found the daemon
// answering, so that the caller need not make another.
struct Running {
  Client client;
  bool started = false;
};
[[nodiscard]] Result<Running> connect_running(const DaemonPaths& paths, const std::string& program,
                                              const std::vector<std::string>& args, StartWait wait = {});

}  // namespace client
}  // namespace corvandel::daemon
