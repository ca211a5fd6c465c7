/*
 * Exercises the recent-projects store against real files in a temporary directory: recording
 * folders, reading the JSON file back, turning its content into display rows, and setting aside
 * what cannot be read. The tests share a fixture whose helpers return both the parsed entries and
 * the names left in the data directory, so a test can check the result and what stays on disk.
 * Recording goes through a store object bound to the path, while reading and listing are static
 * calls. Where a set-aside is expected, a notice sink is installed just around the call under
 * test.
 */
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/base/util/beneath.h"
#include "core/base/util/set_aside.h"
#include "core/work/recent/recent.h"

#include "core/base/util/beneath.h"
#include "tests/support/endless_files.h"
#include "tests/support/session_fixtures.h"
#include "tests/support/test_support.h"

namespace corvandel::recent {
namespace {

namespace fs = std::filesystem;
using corvandel::testing::TempDir;
using corvandel::testing::read_file;
using corvandel::testing::write_file;

const std::vector<std::string> kStoreAndLock = {"recent-projects.json", "recent-projects.json.lock"};

class RecentStoreTest : public ::testing::Test {
 protected:
  // The canonical form is what the store saves, so without it comparisons would fail wherever the
  // temporary directory is reached through a link. A second call with the same name returns the
  // same path.
  fs::path folder(const std::string& name) {
    fs::path path = tmp / "projects" / name;
    fs::create_directories(path);
    return fs::canonical(path);
  }
  // Returns the paths in file order. A failed read is reported with EXPECT, because gtest's ASSERT
  // macros need a function returning void, and the result is then empty.
  std::vector<fs::path> saved_paths() {
    auto read = RecentStore::read(store_path);
    EXPECT_TRUE(read) << read.error().full_message();
    std::vector<fs::path> paths;
    if (read) {
      for (const auto& project : read->projects) paths.push_back(project.path);
    }
    return paths;
  }
  // Directory iteration has no defined order, hence the sort. The iterator throws if the data
  // directory does not exist, so something must have created it before this is called.
  std::vector<std::string> data_dir_names() {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(store_path.parent_path())) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  // Declaration order matters: store_path is built from tmp, and store from store_path.
  TempDir tmp;
  fs::path store_path = tmp / "data/dev.corvandel.terminal/recent-projects.json";
  RecentStore store{store_path};
};

TEST_F(RecentStoreTest, NoFileListsNothingAndTheFirstRecordWritesThePrivateFile) {
  auto empty = RecentStore::read(store_path);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(RecentStore::list(*empty).empty());
  EXPECT_FALSE(fs::exists(store_path)) << "reading creates nothing";

  fs::path project = folder("alpha");
  ASSERT_TRUE(store.record(project));
  auto read = RecentStore::read(store_path);
  ASSERT_TRUE(read);
  ASSERT_EQ(read->projects.size(), 1u);
  const std::uint64_t ms = read->projects[0].last_opened_unix_ms;
  // The bound tells milliseconds from seconds: a clock in seconds would give a value about a
  // thousand times too small.
  EXPECT_GT(ms, 1'600'000'000'000u);
  // Compares the whole file, which pins the key order, the two-space indent and the absence of a
  // final newline.
  EXPECT_EQ(read_file(store_path), "{\n  \"projects\": [\n    {\n      \"path\": \"" + project.string() +
                                       "\",\n      \"lastOpenedUnixMs\": " + std::to_string(ms) +
                                       "\n    }\n  ]\n}");
  struct stat st {};
  ASSERT_EQ(::stat(store_path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(data_dir_names(), kStoreAndLock) << "no temporary file remains";
}

// What a process killed while writing the store left goes when the store
// is next read.
TEST_F(RecentStoreTest, ReadingClearsTheTemporariesAKilledWriterLeft) {
  ASSERT_TRUE(store.record(folder("alpha")));
  const fs::path left = store_path.parent_path() / "recent-projects-0f8e2a4c-1b3d-4e5f-9a7b-6c5d4e3f2a1b.tmp";
  write_file(left, "{\"proj", 0600);
  // The age of five minutes makes the file look like the remains of a writer long gone, not of one
  // still at work.
  fs::last_write_time(left, fs::file_time_type::clock::now() - std::chrono::minutes(5));
  EXPECT_EQ(saved_paths().size(), 1u);
  EXPECT_EQ(data_dir_names(), kStoreAndLock);
}

TEST_F(RecentStoreTest, RecordingMovesAFolderToTheFrontOnceAndKeepsFifteen) {
  std::vector<fs::path> folders;
  // Records p0 to p15, one more than the list holds, so p15 ends at the front and p1 at the back.
  for (int i = 0; i < 16; ++i) {
    folders.push_back(folder("p" + std::to_string(i)));
    ASSERT_TRUE(store.record(folders.back()));
  }
  std::vector<fs::path> paths = saved_paths();
  ASSERT_EQ(paths.size(), kMaxProjects);
  EXPECT_EQ(paths.front(), folders[15]);
  EXPECT_EQ(paths.back(), folders[1]) << "the oldest, p0, was dropped";

  // p5 is already in the full list, so recording it must move the entry: the size stays the same
  // and no other folder is pushed out.
  ASSERT_TRUE(store.record(folders[5]));
  paths = saved_paths();
  EXPECT_EQ(paths.size(), kMaxProjects);
  EXPECT_EQ(paths.front(), folders[5]);
  EXPECT_EQ(std::count(paths.begin(), paths.end(), folders[5]), 1);
}

TEST_F(RecentStoreTest, AFolderThroughALinkIsStoredUnderItsCanonicalPath) {
  fs::path real = folder("real");
  ASSERT_TRUE(store.record(real));
  fs::create_directory_symlink(real, tmp / "link");
  // The link and the trailing "./" both resolve to the folder recorded just before, so the second
  // record must merge with the first instead of adding an entry.
  ASSERT_TRUE(store.record(tmp / "link/./"));
  EXPECT_EQ(saved_paths(), std::vector<fs::path>{real});
}

TEST_F(RecentStoreTest, RecordRefusesWhatIsNoProjectFolder) {
  write_file(tmp / "file.txt", "x");
  // Makes tmp/home the program's own storage for this test, so that the folder itself and one
  // below it are both refused.
  corvandel::testing::ScopedEnv home("CORVANDEL_HOME", (tmp / "home").string());
  fs::create_directories(tmp / "home/sub");
  struct Case {
    fs::path path;
    std::string message;
  };
  // A regular file gets the same message as the root, while a missing path gives the system's
  // error text.
  const std::vector<Case> cases = {
      {"/", "Choose a project folder, not the filesystem root"},
      {tmp / "file.txt", "Choose a project folder, not the filesystem root"},
      {tmp / "missing", "No such file or directory"},
      {tmp / "home", std::string(util::kOwnStorage)},
      {tmp / "home/sub", std::string(util::kOwnStorage)},
  };
  for (const Case& c : cases) {
    auto recorded = store.record(c.path);
    ASSERT_FALSE(recorded) << c.path;
    EXPECT_EQ(recorded.error().message(), c.message) << c.path;
  }
  // None of the refused paths may leave a store file behind, not even an empty one.
  EXPECT_FALSE(fs::exists(store_path));
}

// The window and the engine both read the file: one they cannot understand
// is kept byte for byte under another name, the user is told where, and
// the list starts again with the project being recorded.
TEST_F(RecentStoreTest, AFileItCannotUnderstandIsSetAsideAndTheListStartsAgain) {
  struct Case {
    std::string name;
    std::string content;
    std::string cause;
  };
  // The first case is one byte over the cap, the smallest size refused. The nested causes lead
  // from the outer field through the element index, counted from 0, to the inner field.
  const std::vector<Case> cases = {
      {"too large", std::string(kMaxFileBytes + 1, ' '), "is larger than 1048576 bytes"},
      {"no projects", "{}", "missing field `projects`"},
      {"entry without path", R"({"projects":[{"lastOpenedUnixMs":1}]})",
       "field `projects`: element 0: missing field `path`"},
      {"negative time", R"({"projects":[{"path":"/a","lastOpenedUnixMs":-1}]})",
       "field `projects`: element 0: field `lastOpenedUnixMs`: invalid value: integer `-1`, expected u64"},
      {"duplicate key", R"({"projects":[],"projects":[]})", "duplicate field `projects`"},
      {"not json", "recent", ""},
  };
  fs::path project = folder("alpha");
  for (const Case& c : cases) {
    // Clears the whole directory, since the file set aside by the previous case would otherwise
    // add to the three names expected below.
    fs::remove_all(store_path.parent_path());
    write_file(store_path, c.content);
    std::vector<std::string> notices;
    util::set_notice_sink([&](const std::string& text) { notices.push_back(text); });
    auto recorded = store.record(project);
    // The sink holds a reference to the local notices, so it is removed before any assertion: a
    // failed ASSERT returns at once and would leave the sink pointing at a destroyed vector.
    util::set_notice_sink(nullptr);
    ASSERT_TRUE(recorded) << c.name << ": " << recorded.error().full_message();
    EXPECT_EQ(saved_paths(), std::vector<fs::path>{project}) << c.name;
    // In sorted order the new store comes first, then the ".corrupt-" file, then ".lock".
    std::vector<std::string> names = data_dir_names();
    ASSERT_EQ(names.size(), 3u) << c.name;
    EXPECT_EQ(names[0], "recent-projects.json") << c.name;
    ASSERT_TRUE(names[1].starts_with("recent-projects.json.corrupt-")) << c.name << ": " << names[1];
    EXPECT_EQ(names[2], "recent-projects.json.lock") << c.name;
    const fs::path aside = store_path.parent_path() / names[1];
    EXPECT_EQ(read_file(aside), c.content) << c.name;
    ASSERT_EQ(notices.size(), 1u) << c.name;
    EXPECT_TRUE(notices[0].starts_with(store_path.string() + " could not be read (" + c.cause)) << notices[0];
    EXPECT_TRUE(notices[0].ends_with("; it was set aside as " + aside.string() +
                                     "; the recent projects start again empty"))
        << notices[0];
  }
}

// A file another user left (a `sudo` run) or a folder at the path is set
// aside as a damaged file is. What cannot be moved stays, and reading says
// which file and why; so does a path below a file.
TEST_F(RecentStoreTest, WhatCannotBeReadIsSetAsideUnlessItCannotBeMoved) {
  // Permission bits do not stop root. The directory is handed to uid 65534 first, so that a body
  // running without root's rights can still create and remove files in it.
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(tmp.path().c_str(), 65534, 65534), 0);
    corvandel::testing::open_to_others(tmp.path());
  }
  const fs::path data_dir = store_path.parent_path();
  // The body returns a bool, so it uses EXPECT throughout; an ASSERT would not compile here. Its
  // last line turns recorded failures into the result that is checked after the call.
  const bool held = corvandel::testing::with_permissions_enforced([&] {
    struct Case {
      std::string name;
      std::function<void()> make;
      std::string cause;
    };
    // The folder holds another folder, so setting it aside must work on a directory that is not
    // empty. Mode 0 makes opening the file fail.
    const std::vector<Case> cases = {
        {"folder", [&] { fs::create_directories(store_path / "inside"); }, "is not a regular file"},
        {"unreadable file", [&] { write_file(store_path, "{\"projects\":[]}", 0); }, "Permission denied"},
    };
    for (const Case& c : cases) {
      fs::remove_all(data_dir);
      fs::create_directories(data_dir);
      c.make();
      std::vector<std::string> notices;
      util::set_notice_sink([&](const std::string& text) { notices.push_back(text); });
      auto read = RecentStore::read(store_path);
      util::set_notice_sink(nullptr);
      EXPECT_TRUE(read && read->projects.empty()) << c.name << ": " << (read ? "" : read.error().full_message());
      const std::vector<std::string> names = data_dir_names();
      // Unlike a record, a read alone leaves a single name: no new store is written and no lock
      // file remains.
      EXPECT_TRUE(names.size() == 1 && names[0].starts_with("recent-projects.json.corrupt-")) << c.name;
      const std::string told = store_path.string() + " could not be read (" + c.cause + "); it was set aside";
      EXPECT_TRUE(notices.size() == 1 && notices[0].starts_with(told)) << c.name;
    }

    fs::remove_all(data_dir);
    fs::create_directories(store_path);
    // Without write permission on the parent, nothing in it can be renamed, while read and execute
    // still let the store path be found. That makes the set-aside fail.
    fs::permissions(data_dir, fs::perms::owner_read | fs::perms::owner_exec);
    auto read = RecentStore::read(store_path);
    // Restored before the checks, so the directory can be changed and removed again whatever they
    // find.
    fs::permissions(data_dir, fs::perms::owner_all);
    EXPECT_FALSE(read);
    if (!read) {
      EXPECT_EQ(read.error().message(),
                "Cannot read recent projects " + store_path.string() + ": is not a regular file");
    }
    EXPECT_TRUE(fs::is_directory(store_path));

    write_file(tmp / "file.txt", "x");
    const fs::path below_a_file = tmp / "file.txt/recent-projects.json";
    // A path that runs through a regular file must be an error, not the empty list that a merely
    // missing file gives.
    read = RecentStore::read(below_a_file);
    EXPECT_FALSE(read);
    if (!read) {
      EXPECT_EQ(read.error().message(), "Cannot read recent projects " + below_a_file.string() + ": Not a directory");
    }
    return !::testing::Test::HasFailure();
  });
  EXPECT_TRUE(held);
}

// A FIFO or a link to /dev/zero at the path is set aside as a folder is,
// at once: no start of the window or the engine waits on it.
TEST_F(RecentStoreTest, WhatIsNotARegularFileIsSetAsideAtOnce) {
  for (const std::string kind : {"fifo", "zero"}) {
    fs::remove_all(store_path.parent_path());
    // Declared outside the branch so that the FIFO helper lives until the end of the iteration,
    // past the read.
    std::optional<corvandel::testing::WaitingFifo> fifo;
    if (kind == "fifo") {
      // The FIFO is given a valid store with one entry, so the empty list expected below shows
      // that its content was not taken.
      fifo.emplace(store_path, R"({"projects":[{"path":"/kept","lastOpenedUnixMs":1}]})");
    } else {
      corvandel::testing::link_to_zero(store_path);
    }
    std::vector<std::string> notices;
    util::set_notice_sink([&](const std::string& text) { notices.push_back(text); });
    auto read = RecentStore::read(store_path);
    util::set_notice_sink(nullptr);
    EXPECT_TRUE(read && read->projects.empty()) << kind << ": " << (read ? "" : read.error().full_message());
    const std::vector<std::string> names = data_dir_names();
    EXPECT_TRUE(names.size() == 1 && names[0].starts_with("recent-projects.json.corrupt-")) << kind;
    const std::string told = store_path.string() + " could not be read (is not a regular file); it was set aside";
    EXPECT_TRUE(notices.size() == 1 && notices[0].starts_with(told)) << kind;
  }
}

TEST_F(RecentStoreTest, AFileOfExactlyTheCapIsReadAndUnknownKeysAreDropped) {
  std::string content = R"({"projects":[{"path":"/gone","lastOpenedUnixMs":7,"pinned":true}],"version":2})";
  // Trailing spaces are valid JSON whitespace, so the padding brings the file to exactly the cap
  // without changing what it means.
  content.resize(kMaxFileBytes, ' ');
  write_file(store_path, content);
  ASSERT_TRUE(store.record(folder("beta")));
  std::string written = read_file(store_path);
  EXPECT_EQ(written.find("pinned"), std::string::npos);
  EXPECT_EQ(written.find("version"), std::string::npos);
  // The entry read from the old file survives the rewrite, behind the new one. Calling
  // folder("beta") again just yields its path.
  EXPECT_EQ(saved_paths(), (std::vector<fs::path>{folder("beta"), "/gone"}));
}

TEST_F(RecentStoreTest, ListingNamesRowsAndTellsWhichFoldersStillExist) {
  fs::path kept = folder("kept");
  Store store_content;
  // Four chosen entries and twenty fillers make 24, more than the list shows, so list() must cut
  // them while keeping their order.
  store_content.projects = {{kept, 30}, {tmp / "deleted", 20}, {"relative/dir", 10}, {"/", 5}};
  for (int i = 0; i < 20; ++i) store_content.projects.push_back({"/old" + std::to_string(i), 1});
  std::vector<RecentProject> rows = RecentStore::list(store_content);
  ASSERT_EQ(rows.size(), kMaxProjects);
  EXPECT_EQ(rows[0].name, "kept");
  EXPECT_EQ(rows[0].path, kept.string());
  EXPECT_EQ(rows[0].last_opened_unix_ms, 30u);
  EXPECT_TRUE(rows[0].available);
  EXPECT_EQ(rows[1].name, "deleted");
  EXPECT_FALSE(rows[1].available);
  EXPECT_FALSE(rows[2].available) << "relative";
  EXPECT_EQ(rows[3].name, "");
  // The root does exist, yet it is listed as unavailable, in line with record() refusing it.
  EXPECT_FALSE(rows[3].available) << "root";
}

// The window and the engine, and several windows, record at once: each
// reads, changes and writes the file, so without a lock shared by the
// processes one's write replaces another's.
TEST_F(RecentStoreTest, ProcessesRecordingAtOnceLoseNoEntry) {
  constexpr int kProcesses = 5;
  constexpr int kEach = 3;  // 5 x 3 fits the list
  std::vector<fs::path> folders;
  for (int i = 0; i < kProcesses * kEach; ++i) folders.push_back(folder("p" + std::to_string(i)));
  // Repeated because a single round could pass by lucky timing. In the first round the data
  // directory does not exist yet, so the processes also race to create it.
  for (int round = 0; round < 20; ++round) {
    fs::remove(store_path);
    // The pipe is a starting gate: a read on it returns once every write end is closed. Each child
    // therefore closes its own copy first, or it would keep itself waiting.
    int start[2];
    ASSERT_EQ(::pipe(start), 0);
    std::vector<pid_t> children;
    for (int p = 0; p < kProcesses; ++p) {
      const pid_t pid = ::fork();
      if (pid == -1) break;  // the children started are still waited for
      if (pid == 0) {
        ::close(start[1]);
        char byte;
        (void)::read(start[0], &byte, 1);  // all start when the test closes its end
        bool recorded = true;
        // record() stands before the && so that an earlier failure does not skip later folders.
        // Each child has its own slice: child 2 records folders 6, 7 and 8. It then leaves through
        // _exit, which runs no destructors, so the fixture's directory stays the parent's to
        // remove.
        for (int i = 0; i < kEach; ++i) recorded = store.record(folders[p * kEach + i]) && recorded;
        ::_exit(recorded ? 0 : 1);
      }
      children.push_back(pid);
    }
    ::close(start[0]);
    ::close(start[1]);
    // Fails the test if a fork failed, but as an EXPECT it still lets the loop below wait for the
    // children that did start.
    EXPECT_EQ(children.size(), static_cast<std::size_t>(kProcesses));
    for (pid_t pid : children) {
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    std::vector<fs::path> saved = saved_paths();
    // The processes finish in no fixed order, so the paths are compared as sets. A set hides
    // duplicates, which the size check after it catches.
    EXPECT_EQ(std::set<fs::path>(saved.begin(), saved.end()), std::set<fs::path>(folders.begin(), folders.end()))
        << "round " << round;
    EXPECT_EQ(saved.size(), folders.size()) << "round " << round;
  }
}

TEST_F(RecentStoreTest, SharedStoreRecordsAndListsUnderItsLock) {
  SharedRecentStore shared(store_path);
  auto none = shared.listing();
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  ASSERT_TRUE(shared.record(folder("gamma")));
  auto one = shared.listing();
  ASSERT_TRUE(one);
  // Must be an ASSERT, since front() on an empty list is undefined.
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ(one->front().name, "gamma");
}

}  // namespace
}  // namespace corvandel::recent
