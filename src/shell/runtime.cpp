#include "src/shell/runtime.h"

#include <algorithm>
#include <atomic>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "core/base/util/owned_thread.h"

namespace corvandel::shell {

namespace asio = boost::asio;

// A fixed set of threads running one io_context. A stop drops the queued
// tasks (each is destroyed unrun, so whoever waits for its result hears of
// it), lets the running ones end and joins every thread.
class Runtime::Pool {
 public:
  Pool() : work_(asio::make_work_guard(context_)) {}
  ~Pool() { stop(); }

  Result<void> start(unsigned threads) {
    for (unsigned i = 0; i < threads; ++i) {
      threads_.push_back(TRY_CONTEXT(util::OwnedThread::start("corvandel-pool", [this] { context_.run(); }),
                                     "starting the runtime's threads"));
    }
    return {};
  }

  void post(std::function<void()> task) {
    if (stopping_.load(std::memory_order_acquire)) return;
    asio::post(context_, [this, task = std::move(task)] {
      if (!stopping_.load(std::memory_order_acquire)) task();
    });
  }

  void stop() {
    stopping_.store(true, std::memory_order_release);
    // Without the guard, each thread's run() returns once the queue is
    // drained and its task has ended.
    work_.reset();
    for (auto& thread : threads_) thread.stop_and_join();
    threads_.clear();
  }

 private:
  asio::io_context context_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::atomic<bool> stopping_{false};
  std::vector<util::OwnedThread> threads_;
};

Result<std::unique_ptr<Runtime>> Runtime::start(Sizes sizes) {
  unsigned async_threads = sizes.async_threads;
  if (async_threads == 0) async_threads = std::max(2u, std::thread::hardware_concurrency());
  auto async = std::make_unique<Pool>();
  TRY(async->start(async_threads));
  auto blocking = std::make_unique<Pool>();
  TRY(blocking->start(std::max(1u, sizes.blocking_threads)));
  return std::unique_ptr<Runtime>(new Runtime(std::move(async), std::move(blocking)));
}

Runtime::Runtime(std::unique_ptr<Pool> async, std::unique_ptr<Pool> blocking)
    : async_(std::move(async)), blocking_(std::move(blocking)) {}

Runtime::~Runtime() { shutdown(); }

void Runtime::spawn(std::function<void()> task) { async_->post(std::move(task)); }

void Runtime::spawn_blocking(std::function<void()> task) { blocking_->post(std::move(task)); }

// The async pool first: its tasks may still wait for blocking work.
void Runtime::shutdown() {
  async_->stop();
  blocking_->stop();
}

}  // namespace corvandel::shell
