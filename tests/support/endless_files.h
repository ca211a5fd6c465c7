// Files that never end, put where a store or a project's file belongs: a
// FIFO and a link to /dev/zero. A reader that waits on the FIFO is let
// through instead of blocking for good, and reads what a good file would
// hold, so that a reader that would hang fails its test rather than holding
// the suite.
#pragma once

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>

namespace corvandel::testing {

// A FIFO at the path (its folders made). A writer keeps opening it, giving
// the first reader that opens it `content` and every reader the end of the
// file, until the FIFO goes out of scope, which lets the writer through
// once more and joins it.
class WaitingFifo {
 public:
  explicit WaitingFifo(const std::filesystem::path& path, std::string content = {});
  ~WaitingFifo();
  WaitingFifo(const WaitingFifo&) = delete;
  WaitingFifo& operator=(const WaitingFifo&) = delete;

 private:
  void write_each_reader();
  // The FIFO itself, whatever name it has by then (a store may rename it).
  std::string reopen_path() const;

  std::string content_;
  int held_ = -1;  // O_PATH
  std::atomic<bool> stop_{false};
  std::thread writer_;
};

// A link at the path (its folders made) to /dev/zero.
void link_to_zero(const std::filesystem::path& path);

}  // namespace corvandel::testing
