#include "src/shell/runtime.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

namespace corvandel::shell {

namespace asio = boost::asio;

// A fixed set of threads running one io_context. Threads count themselves
// out when they end, so a shutdown can wait for them with a time limit.
class Runtime::Pool {
 public:
  Pool() : work_(asio::make_work_guard(context_)) {}
  ~Pool() { stop(std::chrono::milliseconds(2000)); }

  Result<void> start(unsigned threads) {
    for (unsigned i = 0; i < threads; ++i) {
      try {
        {
          std::lock_guard lock(mutex_);
          ++running_;
        }
        threads_.emplace_back([this] { run(); });
      } catch (const std::system_error& e) {
        std::lock_guard lock(mutex_);
        --running_;
        return fail(Error::os(e.code().value()).context("starting the runtime's threads"));
      }
    }
    return {};
  }

  void post(std::function<void()> task) { asio::post(context_, std::move(task)); }

  void stop(std::chrono::milliseconds grace) {
    if (threads_.empty()) return;
    work_.reset();
    context_.stop();
    std::unique_lock lock(mutex_);
    bool all_ended = ended_.wait_for(lock, grace, [this] { return running_ == 0; });
    lock.unlock();
    for (auto& thread : threads_) {
      if (all_ended) {
        thread.join();
      } else {
        // A task still blocks; it ends with the process.
        thread.detach();
      }
    }
    threads_.clear();
    if (!all_ended) abandoned_ = true;
  }

  bool abandoned() const { return abandoned_; }

 private:
  void run() {
    context_.run();
    std::lock_guard lock(mutex_);
    --running_;
    ended_.notify_all();
  }

  asio::io_context context_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
  std::mutex mutex_;
  std::condition_variable ended_;
  unsigned running_ = 0;
  bool abandoned_ = false;
};

namespace {

// Pools whose threads outlived a shutdown. Those threads still use them, so
// they are kept here, reachable, until the process ends.
void keep_until_exit(std::unique_ptr<Runtime::Pool> pool) {
  static std::mutex mutex;
  static auto* kept = new std::vector<std::unique_ptr<Runtime::Pool>>;
  std::lock_guard lock(mutex);
  kept->push_back(std::move(pool));
}

}  // namespace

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

Runtime::~Runtime() {
  shutdown(std::chrono::milliseconds(2000));
  // A pool whose threads still run must outlive them: leave it to the
  // process's end rather than free what those threads use.
  if (async_->abandoned()) keep_until_exit(std::move(async_));
  if (blocking_->abandoned()) keep_until_exit(std::move(blocking_));
}

// After a shutdown, new tasks are queued but never run.
void Runtime::spawn(std::function<void()> task) { async_->post(std::move(task)); }

void Runtime::spawn_blocking(std::function<void()> task) { blocking_->post(std::move(task)); }

void Runtime::shutdown(std::chrono::milliseconds grace) {
  async_->stop(grace);
  blocking_->stop(grace);
}

}  // namespace corvandel::shell
