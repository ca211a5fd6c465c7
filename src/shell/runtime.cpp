#include "src/shell/runtime.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "core/base/util/owned_thread.h"

namespace corvandel::shell {

namespace asio = boost::asio;

namespace {

// Stand-ins a pool starts at most beyond its size; past that a waiting
// thread keeps its place.
constexpr unsigned kMaxStandIns = 256;

// The pool of the calling thread, and whether it leaves that pool once its
// current task has ended (a stand-in whose thread is back).
thread_local Runtime::Pool* tls_pool = nullptr;
thread_local bool tls_retiring = false;

// The processors this process may run on (taskset, a container's share),
// not every processor of the machine.
unsigned usable_processors() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (::sched_getaffinity(0, sizeof allowed, &allowed) == 0) return static_cast<unsigned>(CPU_COUNT(&allowed));
  return std::thread::hardware_concurrency();
}

}  // namespace

// A set of threads running one io_context: `size` of them, plus a stand-in
// for each thread that waits. A stop drops the queued tasks (each is
// destroyed unrun, so whoever waits for its result hears of it), lets the
// running ones end and joins every thread.
class Runtime::Pool {
 public:
  explicit Pool(unsigned size) : size_(size), work_(asio::make_work_guard(context_)) {}
  ~Pool() { stop(); }

  Result<void> start() {
    std::lock_guard lock(mutex_);
    for (unsigned i = 0; i < size_; ++i) TRY_CONTEXT(add_thread(), "starting the runtime's threads");
    return {};
  }

  void post(std::function<void()> task) {
    if (stopping_.load(std::memory_order_acquire)) return;
    asio::post(context_, [this, task = std::move(task)] {
      if (!stopping_.load(std::memory_order_acquire)) task();
    });
  }

  // On a thread of this pool, before it waits.
  void park() {
    std::lock_guard lock(mutex_);
    ++parked_;
    if (serving_ - parked_ >= size_ || serving_ >= size_ + kMaxStandIns) return;
    // A pool that cannot start a thread (stopped, or out of threads) goes
    // on with the threads it has.
    (void)add_thread();
  }

  // The same thread, once its wait is over: one thread too many leaves
  // after its current task.
  void unpark() {
    std::lock_guard lock(mutex_);
    --parked_;
    if (serving_ - parked_ > size_) {
      --serving_;
      tls_retiring = true;
    }
  }

  void stop() {
    stopping_.store(true, std::memory_order_release);
    // Without the guard, each thread's loop returns once the queue is
    // drained and its task has ended.
    work_.reset();
    threads_.stop_and_join();
  }

 private:
  // Under the lock.
  Result<void> add_thread() {
    TRY(threads_.start("corvandel-pool", [this] { serve(); }));
    ++serving_;
    return {};
  }

  void serve() {
    tls_pool = this;
    while (!tls_retiring && context_.run_one() > 0) {
    }
  }

  const unsigned size_;
  asio::io_context context_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  unsigned serving_ = 0;  // threads that stay in the pool after their task
  unsigned parked_ = 0;   // of those, the ones waiting
  util::ThreadGroup threads_;
};

Result<std::unique_ptr<Runtime>> Runtime::start(Sizes sizes) {
  unsigned async_threads = sizes.async_threads;
  if (async_threads == 0) async_threads = std::max(2u, usable_processors());
  auto async = std::make_unique<Pool>(async_threads);
  TRY(async->start());
  auto blocking = std::make_unique<Pool>(std::max(1u, sizes.blocking_threads));
  TRY(blocking->start());
  return std::unique_ptr<Runtime>(new Runtime(std::move(async), std::move(blocking)));
}

Runtime::Runtime(std::unique_ptr<Pool> async, std::unique_ptr<Pool> blocking)
    : async_(std::move(async)), blocking_(std::move(blocking)) {}

Runtime::~Runtime() { shutdown(); }

void Runtime::spawn(std::function<void()> task) { async_->post(std::move(task)); }

void Runtime::spawn_blocking(std::function<void()> task) { blocking_->post(std::move(task)); }

bool Runtime::on_blocking_thread() const { return tls_pool == blocking_.get(); }

Runtime::Parked::Parked(Runtime& runtime) : pool_(nullptr) {
  if (tls_pool == runtime.async_.get() || tls_pool == runtime.blocking_.get()) pool_ = tls_pool;
  if (pool_ != nullptr) pool_->park();
}

Runtime::Parked::~Parked() {
  if (pool_ != nullptr) pool_->unpark();
}

// The async pool first: its tasks may still wait for blocking work.
void Runtime::shutdown() {
  async_->stop();
  blocking_->stop();
}

}  // namespace corvandel::shell
