// Internal to the worker: the Codex app-server child and its three
// non-blocking pipes, with the bounds of a turn on what goes in and out.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/base/process_group/process_group.h"
#include "core/base/util/error.h"
#include "core/base/util/lines.h"
#include "core/base/util/process.h"

namespace corvandel::conversations::worker {

inline constexpr size_t kStreamBufferCap = 2 * 1024 * 1024;
inline constexpr size_t kTurnReadCap = 64 * 1024 * 1024;
inline constexpr size_t kInputQueueCap = 512 * 1024;
inline constexpr size_t kQuotedDiagnostics = 4096;

struct OutputLine {
  std::string text;
  bool cut = false;  // longer than util::kMaxLineBytes: `text` is its first bytes
};

class AppServer {
 public:
  // Starts the command in a process group of its own with piped streams.
  [[nodiscard]] static Result<AppServer> spawn(util::Command command);

  AppServer(AppServer&&) = default;
  AppServer& operator=(AppServer&&) = default;

  // Adds one message as a compact JSON line behind what is not yet written.
  [[nodiscard]] Result<void> queue(const nlohmann::json& message);
  // Writes what the child takes now.
  [[nodiscard]] Result<void> write();
  // Reads what both streams hold now, within the turn's bounds. True when
  // standard output brought no bytes (empty for now, or ended).
  [[nodiscard]] Result<bool> read();
  // Pauses until either output stream has something to read or reaches its
  // end, or `most` has gone.
  void pause(std::chrono::milliseconds most) const;
  // The next whole line of standard output without its line feed; one too
  // long to keep comes cut.
  std::optional<OutputLine> next_line();
  // The raw wait status once the child has exited.
  [[nodiscard]] Result<std::optional<int>> try_wait() { return group_.child().try_wait(); }
  const std::string& diagnostics() const { return err_.bytes; }
  pid_t pid() { return group_.child().id(); }

 private:
  AppServer(process_group::OwnedGroup group, util::UniqueFd in, process_group::bounded::OutputStream out,
            process_group::bounded::OutputStream err)
      : group_(std::move(group)), in_(std::move(in)), out_(std::move(out)), err_(std::move(err)) {}

  [[nodiscard]] Result<size_t> read_stream(process_group::bounded::OutputStream& stream);

  // Dropped last: the pipes close before the group is killed.
  process_group::OwnedGroup group_;
  util::UniqueFd in_;
  process_group::bounded::OutputStream out_;
  process_group::bounded::OutputStream err_;
  std::string input_;
  size_t written_ = 0;
  size_t total_read_ = 0;
  // Standard output's bytes go through the splitter as they come, so a
  // long line never piles up in out_.
  util::LineSplitter splitter_;
  std::deque<OutputLine> lines_;
};

}  // namespace corvandel::conversations::worker
