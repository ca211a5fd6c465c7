// A folder outside a project, for tests of stores that must never read or
// write through a link out of the project: links planted in the project
// lead to it or to a file in it, and afterwards it must hold exactly what
// it held before.
#pragma once

#include <filesystem>
#include <map>
#include <string>

#include "tests/support/test_support.h"

namespace corvandel::testing {

class OutsideFolder {
 public:
  // The files by name and content.
  OutsideFolder(std::filesystem::path folder, std::map<std::string, std::string> files)
      : folder_(std::move(folder)), made_(std::move(files)) {
    std::filesystem::create_directories(folder_);
    for (const auto& [name, content] : made_) write_file(folder_ / name, content);
  }

  // Puts a link at `at` to the folder, or to the named file in it.
  void link_from(const std::filesystem::path& at, const std::string& name = {}) const {
    std::filesystem::create_directories(at.parent_path());
    if (name.empty()) {
      std::filesystem::create_directory_symlink(folder_, at);
    } else {
      std::filesystem::create_symlink(folder_ / name, at);
    }
  }

  // The same names with the same contents as when it was made.
  bool unchanged() const { return contents() == made_; }

 private:
  std::map<std::string, std::string> contents() const {
    std::map<std::string, std::string> found;
    for (const auto& entry : std::filesystem::directory_iterator(folder_)) {
      const std::string name = entry.path().filename().string();
      found[name] = entry.is_regular_file() ? read_file(entry.path()) : "<not a file>";
    }
    return found;
  }
  std::filesystem::path folder_;
  std::map<std::string, std::string> made_;
};

}  // namespace corvandel::testing
