/*
 * Runs the harness binary as a child process and exchanges one JSON object per line with it over
 * pipes. The constructor prepares the folders and environment and spawns the child; send() writes
 * a request under a fresh id, and read_line() is where the child's output comes in. answer() sets
 * aside in kept_ the lines it passes over, and event() and next_kept_line() use up that queue
 * before they read on. exit() and end_with() wait for the child first and then stop the scheduler
 * of the home's "tasks" store.
 */
#include "tests/support/command_harness.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/automation/background/background.h"
#include "core/base/util/fd.h"

namespace corvandel::testing {

namespace fs = std::filesystem;
using nlohmann::json;

void stop_scheduler(const fs::path& store_directory, const fs::path& executable) {
  automations::background::BackgroundScheduler handle(store_directory, executable);
  const auto status = handle.status();
  if (!status.running) return;
  auto stopped = handle.stop_owner(status.owner);
  EXPECT_TRUE(stopped) << stopped.error().full_message();
}

CommandHarness::CommandHarness(const fs::path& binary, const fs::path& dir, HarnessOptions options)
    : binary_(binary), corvandel_home_(options.home.value_or(dir / "home")) {
  const fs::path project = options.project.value_or(dir / "project");
  fs::create_directories(project);
  util::Command command(binary.string());
  command.arg("--project").arg(project.string()).args(options.args).current_dir(project);
  // Each variable's name doubles as its folder's name, so HOME becomes "HOME" inside the test's
  // folder.
  for (const char* name :
       {"HOME", "XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR"}) {
    command.env(name, (dir / name).string());
  }
  // A role starts only in a home that exists.
  fs::create_directories(dir / "HOME");
  command.env("CORVANDEL_HOME", corvandel_home_.string())
      .env_remove("CORVANDEL_CLI")
      .env_remove("CORVANDEL_CHATS_DIR");
  for (const auto& [name, value] : options.env) {
    if (value) {
      command.env(name, *value);
    } else {
      command.env_remove(name);
    }
  }
  // Declared outside the branch because the command is handed only the descriptor's number: the
  // file has to stay open until spawn() below has run.
  util::UniqueFd err;
  if (options.stderr_file) {
    err = util::UniqueFd(::open(options.stderr_file->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    command.stderr_fd(err.get());
  } else {
    command.stderr_mode(util::Stdio::Null);
  }
  command.stdin_mode(util::Stdio::Piped).stdout_mode(util::Stdio::Piped);
  auto child = util::spawn(command);
  EXPECT_TRUE(child) << child.error().full_message();
  if (child) child_ = std::move(*child);
}

CommandHarness::~CommandHarness() { (void)exit(); }

json CommandHarness::call(const std::string& cmd, const json& args) { return answer(send(cmd, args)); }

int CommandHarness::send(const std::string& cmd, const json& args, const std::string& window) {
  const int id = ++last_id_;
  std::string line = json{{"id", id}, {"window", window}, {"cmd", cmd}, {"args", args}}.dump() + "\n";
  EXPECT_EQ(::write(child_.stdin_pipe().get(), line.data(), line.size()), static_cast<ssize_t>(line.size()));
  return id;
}

json CommandHarness::answer(int id) {
  for (auto kept = kept_.begin(); kept != kept_.end(); ++kept) {
    if (kept->contains("id") && (*kept)["id"] == id) {
      json found = std::move(*kept);
      kept_.erase(kept);
      return found;
    }
  }
  for (json next = read_line(); !next.is_null(); next = read_line()) {
    if (next.contains("id") && next["id"] == id) return next;
    kept_.push_back(std::move(next));
  }
  // A made-up failure stands in when the output ends first, so result_of() fails its expectation
  // and error_of() returns this text.
  return json{{"ok", false}, {"error", "harness ended"}};
}

json CommandHarness::result_of(const std::string& cmd, const json& args) {
  json answer = call(cmd, args);
  EXPECT_EQ(answer["ok"], true) << cmd << ": " << answer.dump();
  return answer["result"];
}

std::string CommandHarness::error_of(const std::string& cmd, const json& args) {
  json answer = call(cmd, args);
  EXPECT_EQ(answer["ok"], false) << cmd << ": " << answer.dump();
  return answer.value("error", "");
}

json CommandHarness::event(const std::string& name, const std::function<bool(const json&)>& match) {
  for (json line = next_kept_line(); !line.is_null(); line = next_kept_line()) {
    if (line.value("event", "") == name && (!match || match(line["payload"]))) return line["payload"];
  }
  return nullptr;
}

json CommandHarness::next_kept_line() {
  if (kept_.empty()) return read_line();
  json line = std::move(kept_.front());
  kept_.pop_front();
  return line;
}

int CommandHarness::exit() {
  if (child_.id() <= 0) return -1;
  // A later call, such as the destructor's after a test's own exit(), finds the input closed and
  // the status known, and returns the same code again.
  if (!child_.stdin_pipe() && child_.status()) return util::exit_code(*child_.status());
  // Must come before the wait: the closed pipe is the end of input that makes the harness quit.
  child_.stdin_pipe().reset();
  auto status = child_.wait();
  stop_scheduler(corvandel_home_ / "tasks", binary_);
  return status ? util::exit_code(*status) : -1;
}

void CommandHarness::kill() { (void)end_with(SIGKILL); }

int CommandHarness::end_with(int signal) {
  if (child_.id() <= 0) return -1;
  // Once a status is recorded the process has been reaped, and its number could belong to another
  // process.
  if (!child_.status()) ::kill(child_.id(), signal);
  auto status = child_.wait();
  stop_scheduler(corvandel_home_ / "tasks", binary_);
  return status ? util::exit_code(*status) : -1;
}

std::vector<std::string> CommandHarness::last_result_keys() const {
  std::vector<std::string> keys;
  // Parsed again from the raw text, because nlohmann::json sorts its keys and the written order is
  // lost in what read_line() returned.
  const nlohmann::ordered_json answer = nlohmann::ordered_json::parse(last_line_);
  for (const auto& [key, value] : answer["result"].items()) keys.push_back(key);
  return keys;
}

json CommandHarness::read_line() {
  for (;;) {
    // One read can bring several lines or part of one, so whatever follows the first line feed
    // stays in pending_ for the next call.
    std::size_t end = pending_.find('\n');
    if (end != std::string::npos) {
      last_line_ = pending_.substr(0, end);
      pending_.erase(0, end + 1);
      return json::parse(last_line_);
    }
    char chunk[65536];
    ssize_t n = ::read(child_.stdout_pipe().get(), chunk, sizeof chunk);
    if (n <= 0) return nullptr;
    pending_.append(chunk, static_cast<std::size_t>(n));
  }
}

}  // namespace corvandel::testing
