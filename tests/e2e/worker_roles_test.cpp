// The window role as a whole process: it says clearly when its library is
// missing. (That the daemon role maps no window system is a daemon process
// test.)
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "core/base/util/process.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
namespace util = corvandel::util;

std::string read_all(int fd) {
  std::string text;
  char chunk[4096];
  for (ssize_t n; (n = ::read(fd, chunk, sizeof chunk)) > 0;) text.append(chunk, n);
  return text;
}

TEST(WorkerRoles, AWindowStartWithoutItsLibrarySaysWhereItLooked) {
  corvandel::testing::TempDir folder;
  fs::path lone = folder / "corvandel-desktop";
  fs::copy_file(CORVANDEL_DESKTOP_BINARY, lone);
  util::Command command(lone.string());
  command.arg("--project")
      .arg(folder.path().string())
      .env("HOME", folder.path().string())
      .env("CORVANDEL_LOGIN_PATH", "1")
      .stdin_mode(util::Stdio::Null)
      .stdout_mode(util::Stdio::Null)
      .stderr_mode(util::Stdio::Piped);
  auto child = util::spawn(command);
  ASSERT_TRUE(child) << child.error().full_message();
  std::string err = read_all(child->stderr_pipe().get());
  auto status = child->wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(util::exit_code(*status), 1);
  EXPECT_NE(err.find("corvandel-desktop: the window library is missing; looked for " +
                     (folder / "libcorvandel-window.so").string()),
            std::string::npos)
      << err;
}

}  // namespace
