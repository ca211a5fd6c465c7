// Windows as the program sees them, with or without a window system: a
// label, the page inside, and the registry of open windows by label.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/util/error.h"
#include "src/shell/ipc.h"
#include "src/shell/main_thread.h"

namespace corvandel::shell {

struct Rgba {
  std::uint8_t red = 0, green = 0, blue = 0, alpha = 255;
};

// How a window looks and what it loads first.
struct WindowConfig {
  std::string label;
  std::string title;
  // The first page, e.g. "corvandel-app://localhost/index.html".
  std::string url;
  double width = 800;
  double height = 600;
  std::optional<double> min_width, min_height;
  std::optional<double> max_width, max_height;
  bool resizable = true;
  // Leaves the title bar without its text.
  bool hidden_title = false;
  // Shown before the page paints.
  std::optional<Rgba> background;
  // Created by the shell itself before the setup hook runs.
  bool create_at_start = false;
};

// Rules a window's web view follows; both run on the main thread.
struct WindowHooks {
  // Decides every page load (top page and frames) by its full address;
  // false refuses it. None allows everything.
  std::function<bool(const std::string& url)> on_navigation;
  // The shell never opens a window the page asks for; this is told the
  // address of each refused request.
  std::function<void(const std::string& url)> on_new_window;
};

class Window : public std::enable_shared_from_this<Window> {
 public:
  Window(std::string label, std::shared_ptr<MainThread> main_thread);
  virtual ~Window();
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  const std::string& label() const { return label_; }
  const std::shared_ptr<MainThread>& main_thread() const { return main_thread_; }

  // Asks the window to close as its close button does: window-event hooks
  // may hold the close back. On the main thread this happens at once and
  // reports the window system's failure; elsewhere it is queued there.
  Result<void> close();
  // Closes the window without a close request.
  Result<void> destroy();

  // Sends an event to the page if it listens for that event. Any thread.
  void emit(std::string event, std::string payload_json);

  // Main thread only: whether the window has the keyboard focus.
  virtual bool has_focus() const = 0;

  // The page's event subscriptions (main thread). A page that starts
  // loading loses them: its new script listens again.
  std::uint32_t listen(const std::string& event);
  void unlisten(const std::string& event, std::uint32_t id);
  void clear_listeners();
  virtual bool listens(const std::string& event) const;

  // Delivery to the page, implemented by each window system; main thread
  // only, called in the order things were queued.
  virtual void deliver_answer(std::uint64_t call_id, const Answer& answer) = 0;
  virtual void deliver_channel(std::uint32_t channel_id, const std::string& json) = 0;
  virtual void deliver_event(const std::string& event, const std::string& payload_json) = 0;

 protected:
  virtual Result<void> close_now() = 0;
  virtual Result<void> destroy_now() = 0;

 private:
  std::string label_;
  std::shared_ptr<MainThread> main_thread_;
  std::map<std::string, std::set<std::uint32_t>, std::less<>> listeners_;
  std::uint32_t next_listener_ = 1;
};

using WindowPtr = std::shared_ptr<Window>;

// The open windows by label, in the order they were opened. Any thread.
class Windows {
 public:
  // Fails with "a window labelled <label> already exists".
  Result<void> add(WindowPtr window);
  WindowPtr get(std::string_view label) const;
  // Returns false when no window had that label.
  bool remove(std::string_view label);
  std::vector<WindowPtr> list() const;

 private:
  mutable std::mutex mutex_;
  std::vector<WindowPtr> windows_;
};

}  // namespace corvandel::shell
