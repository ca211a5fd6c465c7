/*
 * Runs prepare_webview_folders on real temporary folders and reads the modes back from disk. The
 * first test prepares an application folder that does not exist yet, loosens two of the results
 * and prepares them again. The second puts a link or a file where a folder belongs and expects a
 * refusal.
 */
#include "src/shell/webview_data.h"

#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "tests/support/test_support.h"

namespace corvandel::shell {
namespace {

using corvandel::testing::mode_of;

namespace fs = std::filesystem;

// The umask of the test while it lives; the folders' modes must not follow it.
class Umask {
 public:
  // The umask belongs to the whole process, so the old one is kept and put back at the end of the
  // scope.
  explicit Umask(mode_t mask) : previous_(::umask(mask)) {}
  ~Umask() { ::umask(previous_); }

 private:
  mode_t previous_;
};

TEST(WebviewFolders, AreCreatedAndNarrowedToTheUserAloneWhateverTheUmask) {
  // By mkdir's usual 0777, mask 0 would leave 0777 and 022 would leave 0755; 077 gives 0700 by
  // itself.
  for (mode_t mask : {mode_t{0}, mode_t{022}, mode_t{077}}) {
    Umask umask(mask);
    corvandel::testing::TempDir temp;
    fs::path app = temp / "data" / "dev.corvandel.terminal";
    auto folders = prepare_webview_folders(app);
    ASSERT_TRUE(folders) << folders.error().full_message();
    EXPECT_EQ(folders->data, app / "webview" / "data");
    EXPECT_EQ(folders->cache, app / "webview" / "cache");
    for (const fs::path& folder : {app / "webview", folders->data, folders->cache}) {
      EXPECT_EQ(mode_of(folder), 0700u) << folder << " umask " << mask;
    }

    // Folders left open by an earlier build are narrowed on the next start.
    fs::permissions(app / "webview", fs::perms::all);
    // This makes 0741, with bits for both group and others to be taken away.
    fs::permissions(folders->data, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_exec);
    ASSERT_TRUE(prepare_webview_folders(app));
    EXPECT_EQ(mode_of(app / "webview"), 0700u);
    EXPECT_EQ(mode_of(folders->data), 0700u);
  }
}

TEST(WebviewFolders, RefuseALinkOrAFileInTheirPlace) {
  corvandel::testing::TempDir temp;
  fs::create_directories(temp / "elsewhere");
  // 0750 differs from 0700, so a narrowing that followed the link would show in the target's mode.
  fs::permissions(temp / "elsewhere", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  fs::create_directories(temp / "linked");
  fs::create_directory_symlink(temp / "elsewhere", temp / "linked" / "webview");
  auto linked = prepare_webview_folders(temp / "linked");
  ASSERT_FALSE(linked);
  EXPECT_NE(linked.error().full_message().find("is not a folder of its own"), std::string::npos)
      << linked.error().full_message();
  EXPECT_EQ(mode_of(temp / "elsewhere"), 0750u);

  fs::create_directories(temp / "filed" / "webview");
  std::ofstream(temp / "filed" / "webview" / "cache") << "x";
  EXPECT_FALSE(prepare_webview_folders(temp / "filed"));
}

}  // namespace
}  // namespace corvandel::shell
