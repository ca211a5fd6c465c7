// The shell's command harness (the desktop's setup, commands and exit
// without a display) as a child process, from a test's side: JSON request
// lines in ({"id","cmd","args"}), answer lines ({"id","ok",…}) and window
// event or channel lines out. The harness gets private HOME, XDG folders
// and Corvandel home under the test's folder.
#pragma once

#include <sys/types.h>

#include <deque>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/util/process.h"

namespace corvandel::testing {

// Stops the background scheduler of the store in `store_directory` if one
// runs, and waits until it has: the desktop's setup starts one that would
// outlive the test.
void stop_scheduler(const std::filesystem::path& store_directory, const std::filesystem::path& executable);

struct HarnessOptions {
  // Project folder (also the working directory) and Corvandel home;
  // "project" and "home" inside the test folder when not given.
  std::optional<std::filesystem::path> project;
  std::optional<std::filesystem::path> home;
  // Variables that differ from the defaults; a null value removes one.
  std::vector<std::pair<std::string, std::optional<std::string>>> env;
  // Where the harness's standard error goes; discarded when not given.
  std::optional<std::filesystem::path> stderr_file;
  // Arguments after the project's.
  std::vector<std::string> args;
};

class CommandHarness {
 public:
  CommandHarness(const std::filesystem::path& binary, const std::filesystem::path& dir, HarnessOptions options = {});
  ~CommandHarness();
  CommandHarness(const CommandHarness&) = delete;
  CommandHarness& operator=(const CommandHarness&) = delete;

  bool started() const { return child_.id() > 0; }
  pid_t pid() const { return static_cast<pid_t>(child_.id()); }

  // The answer line of one request; the lines before it are kept for
  // event() and next_kept_line().
  nlohmann::json call(const std::string& cmd, const nlohmann::json& args = nlohmann::json::object());
  // Sends a request from the window of that label without waiting; its id.
  int send(const std::string& cmd, const nlohmann::json& args = nlohmann::json::object(),
           const std::string& window = "main");
  // The answer line of a request sent earlier, read as call() reads: the
  // lines before it are kept. An answer already kept is taken from there.
  nlohmann::json answer(int id);
  // The answer's result, expecting success; the answer's error, expecting
  // failure.
  nlohmann::json result_of(const std::string& cmd, const nlohmann::json& args = nlohmann::json::object());
  std::string error_of(const std::string& cmd, const nlohmann::json& args = nlohmann::json::object());
  // The last line read, keys in their written order.
  const std::string& last_line() const { return last_line_; }
  // The keys of the last line's result, in their written order.
  std::vector<std::string> last_result_keys() const;

  // The payload of the first event line of that name that matches; kept
  // lines before it are dropped. Null when the harness ended first.
  nlohmann::json event(const std::string& name, const std::function<bool(const nlohmann::json&)>& match = {});
  // The oldest kept line, or the next one read; null at the end.
  nlohmann::json next_kept_line();
  // Every kept line, oldest first; none are kept after.
  std::deque<nlohmann::json> take_kept() { return std::exchange(kept_, {}); }

  // Ends the input: the harness answers what it has and quits, and the
  // background scheduler its setup started is stopped. Its exit code (-1
  // when it could not be waited for).
  int exit();
  void kill();
  // Sends the signal to the harness and waits for it to end, then stops the
  // background scheduler; its exit code (-1 for a death by signal).
  int end_with(int signal);

 private:
  nlohmann::json read_line();

  util::Child child_;
  std::filesystem::path binary_;
  std::filesystem::path corvandel_home_;
  std::string pending_;
  std::string last_line_;
  std::deque<nlohmann::json> kept_;
  int last_id_ = 0;
};

}  // namespace corvandel::testing
