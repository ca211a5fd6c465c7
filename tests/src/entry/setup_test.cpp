// The setup hook and the exit sequence, run the way the harness runs them.
#include <sys/stat.h>

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "src/state/desktop_state.h"
#include "tests/src/entry/desktop_fixture.h"

namespace corvandel::entry {
namespace {

using nlohmann::json;
using testing::Desktop;

std::string read(const std::filesystem::path& file) { return corvandel::testing::read_file(file); }

// Gives only the nine permission bits, without the file type. If `stat` fails, the zeroed struct
// yields 0, which matches none of the expected modes.
unsigned mode_of(const std::filesystem::path& path) {
  struct stat info {};
  ::stat(path.c_str(), &info);
  return info.st_mode & 0777;
}

// The message of the log's first line, after its timestamp.
std::string first_message(const std::filesystem::path& log) {
  std::string text = read(log);
  std::string line = text.substr(0, text.find('\n'));
  // With no space in the line, `find` gives npos and adding 1 wraps to 0, so the whole line is
  // returned.
  return line.substr(line.find(' ') + 1);
}

TEST(DesktopSetup, OpensThePrivateLogRecordsTheProjectAndOpensTheMainWindow) {
  Desktop desktop;
  ASSERT_EQ(desktop.start(), std::nullopt);
  EXPECT_EQ(first_message(desktop.log_file()), "corvandel 0.10.2 started, log at " + desktop.log_file().string());
  // Log file and folder are for the owner alone: no bits for group or others.
  EXPECT_EQ(mode_of(desktop.log_file()), 0600u);
  EXPECT_EQ(mode_of(desktop.log_file().parent_path()), 0700u);

  json recent = json::parse(read(desktop.data_dir() / "recent-projects.json"));
  ASSERT_EQ(recent["projects"].size(), 1u);
  EXPECT_EQ(recent["projects"][0]["path"], desktop.project().string());

  auto state = desktop.app().state<state::DesktopState>();
  ASSERT_TRUE(state);
  ASSERT_TRUE(desktop.app().window("main"));
  auto manager = state->manager(*desktop.app().window("main"));
  ASSERT_TRUE(manager);
  // The window's manager and the preview must both start from the project that was just recorded.
  EXPECT_EQ((*manager)->cwd(), desktop.project());
  EXPECT_EQ(desktop.values().preview->root(), desktop.project());
}

TEST(DesktopSetup, AnUnparsableRecentProjectsFileIsSetAsideAndTheLogSaysWhere) {
  Desktop desktop;
  const std::string damaged = "{\"projects\": [ not json";
  const std::filesystem::path file = desktop.data_dir() / "recent-projects.json";
  // This has to come before `start()`, because the setup run there reads the file.
  corvandel::testing::write_file(file, damaged);
  ASSERT_EQ(desktop.start(), std::nullopt);
  json recent = json::parse(read(file));
  ASSERT_EQ(recent["projects"].size(), 1u);
  EXPECT_EQ(recent["projects"][0]["path"], desktop.project().string());
  std::optional<std::filesystem::path> aside;
  for (const auto& entry : std::filesystem::directory_iterator(desktop.data_dir())) {
    // Only the start of the name is fixed, so the folder is searched for it. The copy must hold
    // the damaged text unchanged, while the original name holds a new valid list with one project.
    if (entry.path().filename().string().starts_with("recent-projects.json.corrupt-")) aside = entry.path();
  }
  ASSERT_TRUE(aside);
  EXPECT_EQ(read(*aside), damaged);
  const std::string log = read(desktop.log_file());
  EXPECT_NE(log.find(file.string() + " could not be read ("), std::string::npos) << log;
  EXPECT_NE(log.find("it was set aside as " + aside->string()), std::string::npos) << log;
  // The damaged file must not stop the application: commands still work afterwards.
  EXPECT_EQ(desktop.call("preview_token")["ok"], true);
}

TEST(DesktopSetup, TheRootFolderIsNeverRecordedNorServedAndOnboardingIsDue) {
  Desktop desktop(std::filesystem::path("/"));
  // The root folder does not make the setup fail. It is left out of the recent projects, the
  // preview root stays empty, and the log gives the reason.
  ASSERT_EQ(desktop.start(/*explicit_project=*/false), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(desktop.data_dir() / "recent-projects.json"));
  EXPECT_TRUE(desktop.values().preview->root().empty());
  EXPECT_NE(read(desktop.log_file()).find("Preview root not set to /: "), std::string::npos);
  // The label is registered all the same.
  EXPECT_TRUE(desktop.app().state<state::DesktopState>()->manager(*desktop.app().window("main")));

  EXPECT_EQ(desktop.call("onboarding_state")["result"], (json{{"show", true}}));
  // Marking takes effect within the same run: `show` turns from true to false without a restart.
  EXPECT_EQ(desktop.call("mark_onboarded")["ok"], true);
  EXPECT_EQ(desktop.call("onboarding_state")["result"], (json{{"show", false}}));
}

// As a launcher starts it: no project on the command line, the first
// project a folder the start chose itself.
TEST(DesktopSetup, AFirstStartOffersTheIntroductionThoughItRecordedItsFirstProject) {
  Desktop first;
  ASSERT_EQ(first.start(/*explicit_project=*/false), std::nullopt);
  // The setup has already written its own project to the file by now, so the file's existence
  // cannot be what decides that someone has been here before.
  ASSERT_TRUE(std::filesystem::exists(first.data_dir() / "recent-projects.json"));
  EXPECT_EQ(first.call("onboarding_state")["result"], (json{{"show", true}}));

  // The second fixture points HOME and the XDG folders at its own temporary directory, so the
  // first one's record does not count here.
  Desktop returning;
  std::filesystem::create_directories(returning.path("home/shop"));
  // Recorded before `start()`, this entry stands for an earlier run, and so the introduction is
  // not offered.
  ASSERT_TRUE(recent::RecentStore(returning.data_dir() / "recent-projects.json").record(returning.path("home/shop")));
  ASSERT_EQ(returning.start(/*explicit_project=*/false), std::nullopt);
  EXPECT_EQ(returning.call("onboarding_state")["result"], (json{{"show", false}}));
}

TEST(DesktopSetup, TheHomeFolderAsFirstProjectIsNotServedByThePreview) {
  Desktop desktop;
  // The home path is known only once the fixture exists, so the project is replaced after
  // construction but before `start()` hands it to the builder.
  desktop.set_project(desktop.path("home"));
  ASSERT_EQ(desktop.start(), std::nullopt);
  EXPECT_TRUE(desktop.values().preview->root().empty());
  EXPECT_NE(read(desktop.log_file())
                .find("Preview root not set to " + desktop.path("home").string() +
                      ": Preview a project folder, not the filesystem root or home folder"),
            std::string::npos);
}

TEST(DesktopSetup, ExitShutsEveryWindowsTerminalsDown) {
  Desktop desktop;
  ASSERT_EQ(desktop.start(), std::nullopt);
  auto state = desktop.app().state<state::DesktopState>();
  // The manager is fetched before the exit so that it can still be questioned afterwards.
  auto manager = state->manager(*desktop.app().window("main"));
  ASSERT_TRUE(manager);
  // The hook must be in place before `exit`, or `on_run_event` would miss the events of the exit.
  desktop.app().set_run_event_hook(on_run_event);
  desktop.app().exit(0);
  EXPECT_TRUE(desktop.headless().exited());
  EXPECT_TRUE((*manager)->closed());
  // A closed manager stays usable as an object but answers with an error instead of taking a new
  // folder.
  EXPECT_EQ((*manager)->set_cwd("/tmp"), tl::unexpected<std::string>("This project window has closed"));
}

}  // namespace
}  // namespace corvandel::entry
