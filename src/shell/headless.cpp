/*
 * Runs the app without a window system, as a line protocol: each input line is a JSON request, and
 * answers, channel messages and events leave as JSON lines on the output stream. run() reads the
 * descriptor and passes lines to handle_line(), which calls the App in the name of a PageWindow;
 * that window writes whatever the App delivers. pending_calls_ counts calls still awaiting an
 * answer, and both run() and settle() use it to know when to stop. Tasks and input share one
 * thread through the main_thread_ queue.
 */
#include "src/shell/headless.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <ostream>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/base/util/json.h"

namespace corvandel::shell {
namespace {

std::string json_text(std::string_view text) { return util::to_compact(nlohmann::json(std::string(text))); }

// The successful body is already JSON and goes in unquoted, while an error is text:
// {"id":7,"ok":true,"result":{"n":1}} or {"id":7,"ok":false,"error":"not found"}.
std::string answer_line(std::uint64_t id, const Answer& answer) {
  std::string line = "{\"id\":" + std::to_string(id);
  if (answer.ok) return line + ",\"ok\":true,\"result\":" + answer.body + "}";
  return line + ",\"ok\":false,\"error\":" + json_text(answer.body) + "}";
}

// Used for lines that do not parse and for calls the app refuses; the id is null in both cases.
std::string unusable_line(const std::string& error) {
  return "{\"id\":null,\"ok\":false,\"error\":" + json_text(error) + "}";
}

}  // namespace

// A window whose page is the output stream. It hears every event: there is
// no page script to subscribe.
class HeadlessApp::PageWindow final : public Window {
 public:
  PageWindow(std::string label, HeadlessApp& owner) : Window(std::move(label), owner.main_thread_), owner_(owner) {}

  bool has_focus() const override { return false; }
  bool listens(const std::string&) const override { return true; }

  void deliver_answer(std::uint64_t call_id, const Answer& answer) override {
    // The check keeps the count from dropping below zero if an answer comes with no call
    // outstanding.
    if (owner_.pending_calls_ > 0) --owner_.pending_calls_;
    owner_.write_line(answer_line(call_id, answer));
  }
  void deliver_channel(std::uint32_t channel_id, const std::string& json) override {
    owner_.write_line("{\"channel\":" + std::to_string(channel_id) + ",\"message\":" + json + "}");
  }
  void deliver_event(const std::string& event, const std::string& payload_json) override {
    owner_.write_line("{\"event\":" + json_text(event) + ",\"window\":" + json_text(label()) +
                      ",\"payload\":" + payload_json + "}");
  }

 protected:
  // Asks the app first, as a window system would. A prevented close still returns success, because
  // the request itself was carried out.
  Result<void> close_now() override {
    WindowEvent request(WindowEventKind::CloseRequested, shared_from_this());
    owner_.app().handle_window_event(request);
    if (request.close_prevented()) return {};
    return destroy_now();
  }
  Result<void> destroy_now() override {
    WindowEvent destroyed(WindowEventKind::Destroyed, shared_from_this());
    owner_.app().handle_window_event(destroyed);
    return {};
  }

 private:
  HeadlessApp& owner_;
};

Result<std::unique_ptr<HeadlessApp>> HeadlessApp::build(AppBuilder builder, Context context, std::ostream& out) {
  std::unique_ptr<HeadlessApp> headless(new HeadlessApp(out, std::make_shared<TaskQueue>()));
  // App::create needs the backend and its queue, so the HeadlessApp must exist before its app_
  // does. If creation fails, TRY returns the error and the half-built object is freed.
  headless->app_ = TRY(App::create(std::move(builder).take(), std::move(context), headless->main_thread_,
                                   static_cast<Backend&>(*headless)));
  return headless;
}

HeadlessApp::HeadlessApp(std::ostream& out, std::shared_ptr<TaskQueue> main_thread)
    : out_(out), main_thread_(std::move(main_thread)) {}

HeadlessApp::~HeadlessApp() = default;

Result<void> HeadlessApp::setup() { return app_->run_setup(); }

// The hooks go unused: there is no web view here that could navigate or open windows.
Result<WindowPtr> HeadlessApp::open_window(App&, const WindowConfig& config, const WindowHooks&) {
  pages_.push_back(std::make_shared<PageWindow>(config.label, *this));
  return pages_.back();
}

void HeadlessApp::exit(int code) {
  // Once a code is stored it stands: exit(3) followed by exit(0) leaves 3, and finish() is not run
  // again.
  if (exit_code_) return;
  app_->finish(code);
  exit_code_ = code;
}

void HeadlessApp::restart() { app_->log("restart needs a window system; ignored"); }

// A label with no open window gets a page of its own, kept by label so that later calls under that
// label come from the same window object.
WindowPtr HeadlessApp::caller(const std::string& label) {
  if (WindowPtr open = app_->window(label)) return open;
  auto& stranger = strangers_[label];
  if (!stranger) stranger = std::make_shared<PageWindow>(label, *this);
  return stranger;
}

void HeadlessApp::write_line(const std::string& line) { out_ << line << '\n' << std::flush; }

void HeadlessApp::handle_line(std::string_view line) {
  // Through the queue like answers, so output follows the order of input.
  auto refuse = [this](const Error& error) {
    main_thread_->post([this, line = unusable_line(error.full_message())] { write_line(line); });
  };
  auto request = util::parse_strict(line);
  if (!request) {
    refuse(request.error());
    return;
  }
  std::string label = "main";
  // A request that is not an object, or whose window is not a string, keeps the label main;
  // handle_call decides what becomes of it.
  if (request->is_object()) {
    auto window = request->find("window");
    if (window != request->end() && window->is_string()) label = window->get<std::string>();
  }
  // Calls are made in the name of the first local origin, or an empty one if none is configured.
  const auto& local = app_->context().permissions.local_origins();
  std::string origin = local.empty() ? std::string() : local.front();
  // Counted before the call, because an answer may be delivered while handle_call is still
  // running: 0, 1, then back to 0. Counting afterwards would leave 1 behind, and run() would wait
  // for an answer already written.
  ++pending_calls_;
  auto handled = app_->handle_call(caller(label), origin, std::move(*request));
  if (!handled) {
    // A refused call gets no deliver_answer, so its count is taken back here.
    --pending_calls_;
    refuse(handled.error());
  }
}

// Returns false if calls are still unanswered at the deadline. Tasks already queued run first,
// even with a timeout of zero.
bool HeadlessApp::settle(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  main_thread_->run_pending();
  while (pending_calls_ > 0 && !exited()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= std::chrono::milliseconds(0)) return false;
    main_thread_->run_for(left);
  }
  return true;
}

// Has no time limit: a call that is never answered keeps this waiting unless the app exits.
void HeadlessApp::settle() {
  main_thread_->run_pending();
  while (pending_calls_ > 0 && !exited()) main_thread_->run_next();
}

namespace {

// Counts carriage returns as blank, so an empty line ending in CRLF is skipped as well.
bool is_blank_request_line(std::string_view line) { return line.find_first_not_of(" \t\r") == std::string_view::npos; }

}  // namespace

int HeadlessApp::run(int input, RunEventHook on_run_event) {
  app_->set_run_event_hook(std::move(on_run_event));
  // The main thread reads the lines itself, between its tasks, as a
  // window's main loop takes the page's calls: a thread of its own would put
  // one more hand-over into every call. Answers of asynchronous commands
  // still go out while the input waits.
  auto take_line = [this](std::string_view line) {
    // Once the app has exited, lines left over from the same chunk are dropped.
    if (!exited() && !is_blank_request_line(line)) handle_line(line);
  };
  bool input_done = false;
  std::string pending;
  char chunk[4096];
  auto quit_on_signals = app_->quit_on_termination_signals();
  // The end of input alone does not stop the loop; calls still pending get their answers first.
  while (!exited() && !(input_done && pending_calls_ == 0)) {
    if (input_done) {
      main_thread_->run_next();
      continue;
    }
    // A true result means the input can be read; otherwise go round again, so an exit requested by
    // a task is noticed.
    if (!main_thread_->run_next_or_readable(input)) continue;
    const ssize_t n = ::read(input, chunk, sizeof chunk);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    // End of input, or a read error that retrying will not cure. What is left in pending is a last
    // line without a newline and still counts as a request.
    if (n <= 0) {
      take_line(pending);
      input_done = true;
      continue;
    }
    pending.append(chunk, static_cast<size_t>(n));
    // Takes out each complete line and keeps the rest for the next read: with {"a":1}, a newline
    // and {"b" in pending, from ends at 8 and {"b" stays.
    std::size_t from = 0;
    for (std::size_t end = pending.find('\n'); end != std::string::npos; end = pending.find('\n', from)) {
      take_line(std::string_view(pending).substr(from, end - from));
      from = end + 1;
    }
    pending.erase(0, from);
  }
  // Refusals are queued but not counted as pending, so this last pass writes any that remain.
  main_thread_->run_pending();
  if (!exited()) exit(0);
  return *exit_code_;
}

}  // namespace corvandel::shell
