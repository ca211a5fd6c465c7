// A folder swapped for a link and back, over and over, for tests of code
// that must never follow a link out of a folder it works in.
#pragma once

#include <fcntl.h>
#include <stdio.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

namespace corvandel::testing {

// Swaps a folder for a link to `outside` and back, over and over, until
// destroyed; each swap is one atomic exchange of the two names, so the
// path always names one or the other. The folder is in place again when
// the swapper is destroyed.
class FolderSwapper {
 public:
  FolderSwapper(std::filesystem::path folder, const std::filesystem::path& outside)
      : folder_(std::move(folder)), link_(folder_.string() + ".link") {
    std::filesystem::create_directory_symlink(outside, link_);
    thread_ = std::thread([this] { run(); });
  }
  ~FolderSwapper() {
    stop_ = true;
    thread_.join();
    std::filesystem::remove(link_);
  }
  FolderSwapper(const FolderSwapper&) = delete;
  FolderSwapper& operator=(const FolderSwapper&) = delete;

  void wait_for_first_swap() {
    std::unique_lock lock(mutex_);
    swapped_.wait(lock, [this] { return swaps_ > 0; });
  }

 private:
  void exchange() { ::renameat2(AT_FDCWD, folder_.c_str(), AT_FDCWD, link_.c_str(), RENAME_EXCHANGE); }
  void run() {
    while (!stop_) {
      exchange();
      {
        std::lock_guard lock(mutex_);
        ++swaps_;
      }
      swapped_.notify_all();
      exchange();
    }
  }

  std::filesystem::path folder_;
  std::filesystem::path link_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::condition_variable swapped_;
  int swaps_ = 0;
  std::thread thread_;
};

}  // namespace corvandel::testing
