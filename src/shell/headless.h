// The application without a window system: the same App, commands, state
// and permission check, with windows whose pages are lines of JSON. The
// command harness and in-process tests of commands build the App this way.
//
// Requests, one per line (the window defaults to "main"; calls come from the
// application's own origin, the permission table's first local origin):
//   {"id":1,"window":"main","cmd":"preview_token","args":{}}
// Output lines, as things happen:
//   {"id":1,"ok":true,"result":…}   or   {"id":1,"ok":false,"error":"…"}
//   {"channel":N,"message":…}                    a message on a per-call channel
//   {"event":"…","window":"main","payload":…}    an event sent to a window
//   {"id":null,"ok":false,"error":"…"}           a line that is no usable request
#pragma once

#include <chrono>
#include <cstddef>
#include <iosfwd>
#include <map>
#include <optional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/util/error.h"
#include "src/shell/app.h"
#include "src/shell/main_thread.h"

namespace corvandel::shell {

class HeadlessApp final : private Backend {
 public:
  // Answers and messages go to `out`, which must outlive the HeadlessApp.
  [[nodiscard]] static Result<std::unique_ptr<HeadlessApp>> build(AppBuilder builder, Context context,
                                                                   std::ostream& out);
  ~HeadlessApp() override;

  App& app() { return *app_; }
  TaskQueue& main_thread() { return *main_thread_; }

  // Opens the configured start windows (as headless ones) and runs the
  // setup hook, once.
  [[nodiscard]] Result<void> setup();

  // Handles one request line; its answer is written when the main thread's
  // tasks run (settle, run).
  void handle_line(std::string_view line);
  // Runs main-thread tasks until every call made so far is answered (or a
  // command exited the application), or the time is up; false then.
  bool settle(std::chrono::milliseconds timeout);
  // As settle, without a time limit.
  void settle();
  std::size_t pending_calls() const { return pending_calls_; }

  // Reads request lines from the descriptor on the main thread, between
  // its tasks, until the input ends or the application exits, answering
  // them as they come, then waits for every answer. Returns the exit status
  // (0 unless a command exited with another), also while the input is
  // still open.
  int run(int input, RunEventHook on_run_event);

  bool exited() const { return exit_code_.has_value(); }

 private:
  class PageWindow;
  HeadlessApp(std::ostream& out, std::shared_ptr<TaskQueue> main_thread);

  Result<WindowPtr> open_window(App& app, const WindowConfig& config, const WindowHooks& hooks) override;
  void exit(int code) override;
  void restart() override;

  WindowPtr caller(const std::string& label);
  void write_line(const std::string& line);

  std::ostream& out_;
  std::shared_ptr<TaskQueue> main_thread_;
  // Every page made, kept so that answers reach the output even after
  // their window closed.
  std::vector<WindowPtr> pages_;
  // Pages of labels that no open window has, so refusals can be seen.
  std::map<std::string, WindowPtr, std::less<>> strangers_;
  std::size_t pending_calls_ = 0;
  std::optional<int> exit_code_;
  // Last, so it goes first: its runtime stops before the pages go.
  std::unique_ptr<App> app_;
};

}  // namespace corvandel::shell
