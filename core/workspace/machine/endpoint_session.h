// The two interfaces the machine endpoint is written against, so that it
// knows nothing of windows, chat runs or the hours bookkeeping: Host, the
// application around it, and Session, the machine session. Global is the
// Session over the live local machine (machine.h); the desktop supplies
// the Host.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <nlohmann/json_fwd.hpp>

#include "core/base/util/error.h"
#include "core/workspace/machine/machine.h"

namespace corvandel::machine::endpoint {

// Called once per chat event (an object with "kind"), in order, from the
// turn's threads.
using EventSink = std::shared_ptr<const std::function<void(const nlohmann::ordered_json&)>>;

// Thread-safe; every failure is one English sentence the endpoint passes on.
class Host {
 public:
  virtual ~Host() = default;
  // The canonical project folder every file, git and GitHub method works in.
  virtual Result<std::filesystem::path> check_root(const std::string& project_root) = 0;
  // Runs one chat turn to its end before returning.
  virtual Result<void> run_turn(const std::string& request_id, const nlohmann::json& turn, EventSink sink) = 0;
  virtual Result<void> cancel(const std::string& chat_id) = 0;
  // The pending approvals, handed to the client unchanged.
  virtual Result<nlohmann::ordered_json> approvals_list() = 0;
  virtual Result<void> approvals_decide(const std::string& approval_id, bool allow, std::optional<std::string> reason,
                                        bool remember) = 0;
  virtual Result<void> reveal(const std::filesystem::path& path) = 0;
  virtual Result<void> open_url(const std::string& address) = 0;
};

// What the front end tells the machine with "machine.note".
struct HandoffNote {
  std::string thread_id;
  std::string from;
  std::string to;
};
struct LimitSwitchNote {
  std::string thread_id;
  std::string from;
  std::string to;
};
struct PtyNote {
  PtySource source = PtySource::Human;
  std::string session_id;
};
using Note = std::variant<HandoffNote, LimitSwitchNote, PtyNote>;

// An object tagged by "kind" ("handoff", "limitSwitch", "pty", byte for
// byte) with every field of its variant; other keys are ignored.
[[nodiscard]] Result<Note> read_note(const nlohmann::json& value);

// Thread-safe.
class Session {
 public:
  virtual ~Session() = default;
  virtual Result<SessionSummary> start() = 0;
  virtual Result<SessionSummary> stop() = 0;
  virtual Result<SessionSummary> sleep() = 0;
  virtual Result<SessionSummary> wake() = 0;
  virtual Result<void> begin_turn(const std::string& run_id, const std::string& agent,
                                  const std::string& working_folder) = 0;
  // Never fails toward the endpoint.
  virtual void end_turn(const std::string& run_id, const std::string& agent, bool ok) = 0;
  virtual void observe_line(const std::string& run_id, const std::string& line) = 0;
  virtual Result<void> note(const Note& note) = 0;
  virtual Result<std::string> checkpoint() = 0;
  virtual Result<SessionSummary> restore(const std::string& checkpoint_id) = 0;
  virtual Result<void> listen(Listener listener) = 0;
};

// The Session of the process-wide live machine; holds nothing itself.
class Global final : public Session {
 public:
  Result<SessionSummary> start() override;
  Result<SessionSummary> stop() override;
  Result<SessionSummary> sleep() override;
  Result<SessionSummary> wake() override;
  Result<void> begin_turn(const std::string& run_id, const std::string& agent,
                          const std::string& working_folder) override;
  void end_turn(const std::string& run_id, const std::string& agent, bool ok) override;
  void observe_line(const std::string& run_id, const std::string& line) override;
  Result<void> note(const Note& note) override;
  Result<std::string> checkpoint() override;
  Result<SessionSummary> restore(const std::string& checkpoint_id) override;
  // Creates the live machine when there is none, then installs the
  // listener.
  Result<void> listen(Listener listener) override;
};

// Begins the turn in the given folder, or in the machine's current project
// folder when that is empty.
[[nodiscard]] Result<void> start_turn(LocalMachine& machine, const std::string& run_id, const std::string& agent,
                                      const std::string& working_folder);

// {"runnerId","kind","state"}.
void session_json(nlohmann::ordered_json& out, const SessionSummary& summary);

}  // namespace corvandel::machine::endpoint
