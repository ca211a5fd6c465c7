/*
 * Checks how project paths are resolved, text files read and saved, and folders listed, using real
 * files in a temporary directory. The project sits one level below that directory, so a test can
 * put files beside it and reach them through links. Files are prepared directly on disk, and the
 * result is then compared with an exact message, path or JSON text. A save without earlier content
 * creates a file, while a save with it goes ahead only if the disk still holds that content.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/control/gate/gate.h"
#include "core/workspace/workspace_files/workspace_files.h"
#include "tests/support/test_support.h"

namespace corvandel::workspace_files {
namespace {

namespace fs = std::filesystem;
using corvandel::testing::read_file;
using corvandel::testing::TempDir;
using corvandel::testing::write_file;

// The limit in bytes, 1048576, for both the preview and a save. The tests use it exactly and with
// one byte more.
constexpr std::size_t kMiB = 1024 * 1024;

class Documents : public ::testing::Test {
 protected:
  // Only builds the path. Nothing creates the folder beforehand, so a test that does not write a
  // file first has to create it.
  fs::path root() const { return dir_.path() / "project"; }
  void write(const std::string& relative, const std::string& content, unsigned mode = 0644) {
    write_file(root() / relative, content, mode);
  }
  // Returns "ok" for success, so one string comparison covers both outcomes.
  std::string read_error(const std::string& relative) {
    auto document = read_document(root(), relative);
    return document ? "ok" : document.error().message();
  }

  TempDir dir_;
};

TEST_F(Documents, ConfinesPathsToTheProject) {
  write("src/main.c", "int main;\n");
  write_file(dir_.path() / "outside.txt", "secret\n");
  fs::create_directories(root() / "links");
  // Link targets are relative to the folder holding the link: from project/links,
  // ../../outside.txt leads to the file beside the project.
  fs::create_symlink("../../outside.txt", root() / "links/out");
  fs::create_symlink("../src/main.c", root() / "links/in");
  struct Case {
    std::string path;
    std::string expected;
  };
  // A ".." is refused even where the path would end inside the project, while a leading "./" is
  // accepted. The length 28 is 10 for src/main.c, 1 for the NUL and 17 for the rest; without it
  // the string would end at the NUL and pass as a normal path.
  const Case cases[] = {
      {"src/main.c", "ok"},
      {"./src/main.c", "ok"},
      {"links/in", "ok"},
      {"/etc/passwd", "choose a path inside this project"},
      {"src/../src/main.c", "choose a path inside this project"},
      {"..", "choose a path inside this project"},
      {std::string("src/main.c\0../../outside.txt", 28), "choose a path inside this project"},
      {"links/out", "this link points outside the project; use the file manager to open it"},
      {"missing.txt", "file or folder is no longer available"},
  };
  for (const Case& c : cases) {
    auto resolved = resolve_path(root(), c.path);
    EXPECT_EQ(resolved ? "ok" : resolved.error().message(), c.expected) << c.path;
  }
  // The empty path stands for the project folder itself, in its resolved form.
  EXPECT_EQ(resolve_path(root(), "").value(), fs::canonical(root()));
  EXPECT_EQ(resolve_path(dir_.path() / "gone", "a").error().message(), "project directory is unavailable");
}

TEST_F(Documents, CorvandelsOwnFolderInsideTheProjectIsRefused) {
  write("own/control.token", "token");
  // Points Corvandel's home at a folder inside the project until the test ends. Being within the
  // project is then not enough to allow access.
  corvandel::testing::ScopedEnv home("CORVANDEL_HOME", (root() / "own").string());
  const std::string refusal = "That folder is Corvandel's own storage, not a project";
  EXPECT_EQ(read_error("own/control.token"), refusal);
  EXPECT_EQ(list_directory(root(), "own", true).error().message(), refusal);
  EXPECT_EQ(save_document(root(), "own/mcp.json", "{}", std::nullopt).error().message(), refusal);
  EXPECT_FALSE(fs::exists(root() / "own/mcp.json"));
}

TEST_F(Documents, ReadsTextAndSaysWhyItIsReadOnly) {
  write("plain.txt", "hello\n");
  write("locked.txt", "keep\n", 0444);
  write("exact.txt", std::string(kMiB, 'a'));
  write("long.txt", std::string(kMiB + 1, 'b'));
  // The mixed case shows that Git's folder is recognised however it is spelled, which matters
  // where the file system ignores case.
  write(".GiT/config.txt", "inside git\n");
  fs::create_symlink("plain.txt", root() / "link.txt");

  EXPECT_EQ(read_document(root(), "plain.txt")->read_only, std::nullopt);
  EXPECT_EQ(read_document(root(), "exact.txt")->read_only, std::nullopt);
  EXPECT_EQ(read_document(root(), "locked.txt")->read_only, "This file is read-only on disk");
  EXPECT_EQ(read_document(root(), "link.txt")->read_only, "Linked files and Git internals are read-only in the editor");
  EXPECT_EQ(read_document(root(), ".GiT/config.txt")->read_only,
            "Linked files and Git internals are read-only in the editor");
  auto preview = read_document(root(), "long.txt");
  ASSERT_TRUE(preview);
  // The content is cut at the limit but size_bytes gives the real size, 1048577, so a caller can
  // see that part is missing.
  EXPECT_EQ(preview->content.size(), kMiB);
  EXPECT_EQ(preview->size_bytes, kMiB + 1);
  EXPECT_EQ(preview->read_only, "Preview limited to 1 MiB; this file cannot be saved in the editor");

  nlohmann::ordered_json json = *read_document(root(), "plain.txt");
  // The size counts bytes: five letters and the line feed make 6. A writable file has readOnly as
  // null, not as a missing key.
  EXPECT_EQ(json.dump(), R"({"path":"plain.txt","content":"hello\n","sizeBytes":6,"readOnly":null})");
}

TEST_F(Documents, RefusesBinaryAndNonUtf8ButNotACharacterCutByThePreview) {
  write("nul.bin", std::string("ab\0cd", 5));
  // The byte 0xe9 is é in Latin-1. In UTF-8 it would start a longer sequence, which the line feed
  // after it cannot continue.
  write("latin1.txt", "caf\xe9\n");
  // The NUL is the first byte after the preview, at index 1048576, so it is not among the bytes
  // examined and the file opens.
  std::string late_nul(kMiB, 'x');
  late_nul += '\0';
  write("late_nul.txt", late_nul);
  // "é" (two bytes) straddles the 1 MiB boundary.
  std::string cut(kMiB - 1, 'y');
  cut += "\xc3\xa9 tail";
  write("cut.txt", cut);
  fs::create_directories(root() / "folder");

  EXPECT_EQ(read_error("nul.bin"), "binary file; use Show in File Manager");
  EXPECT_EQ(read_error("latin1.txt"), "this file is not UTF-8 text; use Show in File Manager");
  EXPECT_EQ(read_error("folder"), "only regular text files can be opened");
  EXPECT_EQ(read_error("late_nul.txt"), "ok");
  auto document = read_document(root(), "cut.txt");
  ASSERT_TRUE(document);
  // The limit falls after the first of the two bytes of é. That half character is dropped, leaving
  // 1048575 bytes, instead of making the file count as invalid text.
  EXPECT_EQ(document->content, std::string(kMiB - 1, 'y'));
}

TEST_F(Documents, WritablePathRefusesLinksGitAndOddShapes) {
  write("src/a.txt", "a");
  fs::create_directories(root() / "real");
  // The target is inside the project, and the link is still refused. Writing is stricter here than
  // resolve_path, which accepts such links for reading.
  fs::create_symlink("real", root() / "linked");
  fs::create_directories(root() / "dir");
  struct Case {
    std::string path;
    std::string expected;
  };
  // A path for writing must be in its plain form, so even "./" is refused. The file itself may be
  // missing, as with src/new.txt, but its parent must already exist.
  const Case cases[] = {
      {"src/a.txt", "ok"},
      {"src/new.txt", "ok"},
      {"", "choose a regular file inside this project, outside .git"},
      {"src/../x", "choose a regular file inside this project, outside .git"},
      {"./src/a.txt", "choose a regular file inside this project, outside .git"},
      {"/src/a.txt", "choose a regular file inside this project, outside .git"},
      {".Git/config", "choose a regular file inside this project, outside .git"},
      {"linked/x.txt", "linked files and folders are read-only in the editor"},
      {"src/a.txt/x", "parent is not a directory"},
      {"dir", "select a regular file"},
      {"missing/x.txt", "parent folder is unavailable"},
  };
  for (const Case& c : cases) {
    auto path = writable_path(root(), c.path);
    EXPECT_EQ(path ? "ok" : path.error().message(), c.expected) << c.path;
  }
}

TEST_F(Documents, SaveCreatesReplacesAndRefusesStaleContent) {
  fs::create_directories(root());
  // Passing no earlier content means "create". The same call on an existing file is refused below,
  // so a new document never replaces one by accident.
  auto created = save_document(root(), "new.txt", "one\n", std::nullopt);
  ASSERT_TRUE(created) << created.error().full_message();
  EXPECT_EQ(created->content, "one\n");
  // A new file is readable and writable by its owner only, whereas replacing shared.txt below
  // keeps the 0644 it had.
  EXPECT_EQ(fs::status(root() / "new.txt").permissions() & fs::perms::mask, fs::perms(0600));
  EXPECT_EQ(save_document(root(), "new.txt", "two\n", std::nullopt).error().message(),
            "a file already exists at this path; choose another name");

  write("shared.txt", "disk version\n", 0644);
  // The third text is what the editor loaded. It differs from the disk, so the save stops and the
  // version on disk survives.
  EXPECT_EQ(save_document(root(), "shared.txt", "mine\n", std::string("what I loaded\n")).error().message(),
            "file changed on disk; your edits are still open. Reload the disk version or save your edits as a new file");
  EXPECT_EQ(read_file(root() / "shared.txt"), "disk version\n");
  ASSERT_TRUE(save_document(root(), "shared.txt", "mine\n", std::string("disk version\n")));
  EXPECT_EQ(read_file(root() / "shared.txt"), "mine\n");
  EXPECT_EQ(fs::status(root() / "shared.txt").permissions() & fs::perms::mask, fs::perms(0644));

  EXPECT_EQ(save_document(root(), "gone.txt", "x", std::string("y")).error().message(),
            "file changed or was removed on disk; reload before saving");
  write("locked.txt", "keep\n", 0444);
  EXPECT_EQ(save_document(root(), "locked.txt", "x", std::string("keep\n")).error().message(),
            "This file is read-only on disk");
  // Covers the successful and the refused saves above. rfind with position 0 can match only at the
  // start of the name, so it works as a prefix test.
  for (const auto& entry : fs::directory_iterator(root())) {
    EXPECT_EQ(entry.path().filename().string().rfind(".corvandel-save-", 0), std::string::npos)
        << "a temporary file was left behind";
  }
}

TEST_F(Documents, SaveRefusesOversizeOrNulTextBeforeTouchingAnything) {
  write("a.txt", "old\n");
  const std::string refusal = "save UTF-8 text up to 1 MiB";
  // The earlier content is correct, so the size is the only possible reason for refusing. The next
  // case does the same for the NUL.
  EXPECT_EQ(save_document(root(), "a.txt", std::string(kMiB + 1, 'x'), std::string("old\n")).error().message(), refusal);
  EXPECT_EQ(save_document(root(), "a.txt", std::string("a\0b", 3), std::string("old\n")).error().message(), refusal);
  EXPECT_TRUE(save_document(root(), "b.txt", std::string(kMiB, 'x'), std::nullopt));
  EXPECT_EQ(read_file(root() / "a.txt"), "old\n");
}

TEST_F(Documents, SaveOfTheGateFileWaitsForTheGateRun) {
  fs::create_directories(root());
  ASSERT_TRUE(gate::begin_run("documents-test", root(), root()));
  // The .corvandel folder does not exist yet, but the message is about the run: that check comes
  // before the one for the parent folder.
  EXPECT_EQ(save_document(root(), ".corvandel/gate.json", "{}", std::nullopt).error().message(),
            "The quality gate file cannot be edited while a run is in progress");
  gate::remove_run("documents-test");
  // Saving does not create missing parents, so the folder has to be there once the run no longer
  // blocks the file.
  fs::create_directories(root() / ".corvandel");
  EXPECT_TRUE(save_document(root(), ".corvandel/gate.json", "{}", std::nullopt));
}

TEST_F(Documents, ListsFoldersFirstThenByLowerCaseName) {
  // The names mix upper and lower case so that plain byte order would give another result. Having
  // both "a" and "A" needs a file system that tells case apart.
  for (const char* name : {"cherry", "Banana", "apple", "a", "A", ".hidden", "Éclair", "zeta"}) write(name, "x");
  fs::create_directories(root() / "Zdir");
  fs::create_directories(root() / "bdir");
  fs::create_symlink("bdir", root() / "to_dir");
  write_file(dir_.path() / "outside.txt", "x");
  fs::create_symlink("../outside.txt", root() / "to_outside");

  auto listing = list_directory(root(), "", false);
  ASSERT_TRUE(listing) << listing.error().full_message();
  std::vector<std::string> names;
  for (const FileEntry& entry : listing->entries) names.push_back(entry.name);
  // A link to a folder sorts among the folders. "A" and "a" are equal in lower case and fall back
  // to byte order, and É comes after z because its UTF-8 bytes are above ASCII.
  const std::vector<std::string> expected = {"bdir",   "to_dir", "Zdir",  "A",          "a",
                                             "apple",  "Banana", "cherry", "to_outside", "zeta",
                                             "Éclair"};
  EXPECT_EQ(names, expected);
  const FileEntry& to_dir = listing->entries[1];
  EXPECT_TRUE(to_dir.is_directory && to_dir.is_symlink && to_dir.accessible);
  // A link that leads outside is still listed, so the user sees it, but it is marked as not
  // accessible and its target's type is not reported.
  const FileEntry& outside = listing->entries[8];
  EXPECT_TRUE(outside.is_symlink);
  EXPECT_FALSE(outside.is_directory || outside.accessible);

  auto hidden = list_directory(root(), "", true);
  // The one extra entry is .hidden.
  EXPECT_EQ(hidden->entries.size(), expected.size() + 1);
  EXPECT_EQ(list_directory(root(), "bdir/", false)->entries.size(), 0u);
  EXPECT_EQ(list_directory(root(), "apple", false).error().message(), "select a folder to browse");
  nlohmann::ordered_json json = *list_directory(root(), "bdir", false);
  EXPECT_EQ(json.dump(), R"({"path":"bdir","entries":[],"truncated":false})");
}

TEST_F(Documents, ListingStopsAfterTwoThousandEntries) {
  fs::create_directories(root() / "many");
  // Odd numbers get a leading dot, which gives 1250 hidden and 1250 visible files.
  for (int i = 0; i < 2500; ++i) write("many/" + std::string(i % 2 ? "." : "") + "f" + std::to_string(i), "");
  auto all = list_directory(root(), "many", true);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->entries.size(), 2000u);
  EXPECT_TRUE(all->truncated);
  auto visible = list_directory(root(), "many", false);
  EXPECT_LT(visible->entries.size(), 2000u);
  // Only 1250 files are visible, fewer than the limit, yet the list is marked as cut. The limit
  // therefore counts entries before hidden ones are left out.
  EXPECT_TRUE(visible->truncated);
  EXPECT_EQ(visible->entries.front().path, "many/f0");
}

}  // namespace
}  // namespace corvandel::workspace_files
