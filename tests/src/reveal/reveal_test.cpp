/*
 * Runs reveal_in_finder against a file manager that records its requests, so no desktop is needed.
 * A folder is opened, a file is selected, and a file that cannot be selected falls back to opening
 * its parent folder. Paths that are missing, empty or contain a NUL fail before the file manager
 * is asked anything. Each case gets its own recorder, so its calls list holds that case's requests
 * in order.
 */
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/reveal/reveal.h"
#include "tests/support/test_support.h"

namespace corvandel::reveal {
namespace {

namespace fs = std::filesystem;
using corvandel::testing::TempDir;
using corvandel::testing::write_file;

// Writes down what it was asked and fails where told to.
class RecordingFileManager : public FileManager {
 public:
  RecordingFileManager(bool select_works, bool open_works) : select_works_(select_works), open_works_(open_works) {}
  Result<void> show_item(const fs::path& item) override {
    // The request is recorded before the result is decided, so a failed attempt still shows up in
    // calls.
    calls.push_back("select " + item.string());
    if (!select_works_) return fail("The name org.freedesktop.FileManager1 was not provided");
    return {};
  }
  Result<void> open_folder(const fs::path& folder) override {
    calls.push_back("open " + folder.string());
    if (!open_works_) return fail("No application is registered as handling this file");
    return {};
  }
  std::vector<std::string> calls;

 private:
  bool select_works_;
  bool open_works_;
};

TEST(RevealInFinder, OpensFoldersAndSelectsEverythingElse) {
  TempDir tmp;
  // Resolves symbolic links in the temporary path, so the expected strings match paths that were
  // made canonical.
  const fs::path base = fs::canonical(tmp.path());
  fs::create_directories(base / "project/src");
  write_file(base / "project/src/main.cpp", "int main() {}\n");
  const std::string file = (base / "project/src/main.cpp").string();
  const std::string folder = (base / "project/src").string();
  const std::string failed = "Could not open the file manager";

  struct Case {
    const char* name;
    std::string path;
    bool select_works;
    bool open_works;
    std::vector<std::string> calls;
    std::string answer;  // empty: success
  };
  // With selecting off and opening on, the file case expects "select" on main.cpp, then "open" on
  // project/src, and success. The NUL case passes the length 3 because the literal would otherwise
  // end at its first byte.
  const std::vector<Case> cases = {
      {"folder", folder, true, true, {"open " + folder}, ""},
      {"file", file, true, true, {"select " + file}, ""},
      {"file, no selecting file manager", file, false, true, {"select " + file, "open " + folder}, ""},
      {"file, nothing works", file, false, false, {"select " + file, "open " + folder}, failed},
      {"folder that cannot be opened", folder, true, false, {"open " + folder}, failed},
      {"missing", (base / "gone.txt").string(), true, true, {}, failed},
      {"empty", "", true, true, {}, failed},
      {"NUL inside", folder + std::string("\0/x", 3), true, true, {}, failed},
  };
  for (const Case& test : cases) {
    RecordingFileManager files(test.select_works, test.open_works);
    auto answer = reveal_in_finder(test.path, files);
    EXPECT_EQ(files.calls, test.calls) << test.name;
    if (test.answer.empty()) {
      EXPECT_TRUE(answer) << test.name << ": " << answer.error();
    } else {
      ASSERT_FALSE(answer) << test.name;
      EXPECT_EQ(answer.error(), test.answer) << test.name;
    }
  }

  // The current folder is shared by the whole process, so it is put back before the recorded calls
  // are compared.
  const fs::path before = fs::current_path();
  fs::current_path(base / "project");
  RecordingFileManager files(true, true);
  EXPECT_TRUE(reveal_in_finder("src/main.cpp", files));
  fs::current_path(before);
  EXPECT_EQ(files.calls, std::vector<std::string>{"select " + file}) << "a relative path is made absolute";
}

}  // namespace
}  // namespace corvandel::reveal
