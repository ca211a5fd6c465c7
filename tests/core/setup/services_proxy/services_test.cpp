/*
 * Tests several small services: content types by file name, the host file lock, the location of
 * the API token and the reading of a project's service registry. The registry tests all go through
 * services_proxy::list, which takes the project folder and reads `.corvandel/services.json` below
 * it. They put a good, broken, linked or otherwise unusual file at that place and check the
 * entries or the error that comes back.
 */
#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "core/base/artifacts/artifacts.h"
#include "core/base/host/host.h"
#include "core/base/util/fd.h"
#include "core/work/v0/store.h"
#include "tests/support/test_support.h"

namespace corvandel {
namespace {

using corvandel::testing::ScopedEnv;
using corvandel::testing::TempDir;

// Only the part after the last dot of the file name counts, so `archive.tar.gz` is looked up as
// gz, and the dot in the folder `a.b` is ignored.
TEST(ContentType, ByLowerCasedExtension) {
  struct Case {
    const char* name;
    const char* type;
  } cases[] = {
      {"index.HTML", "text/html; charset=utf-8"},
      {"app.min.js", "text/javascript; charset=utf-8"},
      {"notes.markdown", "text/markdown; charset=utf-8"},
      {"data.json", "application/json"},
      {"a.b/README", "application/octet-stream"},
      {".env", "application/octet-stream"},
      {"photo.JPEG", "image/jpeg"},
      {"trailing.", "application/octet-stream"},
      {"archive.tar.gz", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(artifacts::content_type(c.name), c.type) << c.name;
  // An empty extension and no extension are different results here, though both end up as
  // application/octet-stream above.
  EXPECT_EQ(artifacts::extension("trailing."), "");
  EXPECT_EQ(artifacts::extension(".env"), std::nullopt);
}

TEST(HostLock, NoWaitReportsWouldBlockAndWaitingReturnsOnRelease) {
  TempDir dir;
  auto path = (dir / "daemon.lock").string();
  // The file is opened twice because the lock has to belong to the open file, not to the process:
  // under a per-process lock the second attempt below would succeed.
  auto first = util::open_fd(path.c_str(), O_RDWR | O_CREAT, 0600);
  auto second = util::open_fd(path.c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_TRUE(first && second);
  ASSERT_TRUE(host::lock(first->get(), true));
  auto refused = host::lock(second->get(), true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().io_error()->kind, IoKind::WouldBlock);

  // Taken before the thread starts, so its 100 ms sleep lies wholly inside the measured time and
  // the lower bound holds on a slow machine too.
  const auto start = std::chrono::steady_clock::now();
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Closing the descriptor is what releases the lock; there is no separate unlock call.
    first->reset();
  });
  // Must stay an EXPECT: a failed ASSERT would return before the join, and destroying a joinable
  // std::thread ends the program.
  EXPECT_TRUE(host::lock(second->get(), false));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
  releaser.join();
}

// CORVANDEL_HOME is used literally as the folder of the token, while the fallback adds
// `.corvandel` to HOME.
TEST(EngineStore, TokenPathDoesNotExpandTilde) {
  {
    ScopedEnv home("CORVANDEL_HOME", "~/x");
    EXPECT_EQ(v0::store::Store::token_path(), "~/x/api.token");
  }
  ScopedEnv unset("CORVANDEL_HOME", std::nullopt);
  ScopedEnv user_home("HOME", "/home/u");
  EXPECT_EQ(v0::store::Store::token_path(), "/home/u/.corvandel/api.token");
}

}  // namespace
}  // namespace corvandel

#include "core/setup/services_proxy/services_proxy.h"

namespace corvandel {
namespace {

TEST(ServiceRegistry, ReadsEntriesAndNamesTheFileOnErrors) {
  // TempDir is known here through the using-declaration further up, because unnamed namespaces in
  // one translation unit are the same namespace.
  TempDir dir;
  // A project without a registry file has no services; that is not an error.
  EXPECT_TRUE(services_proxy::list(dir.path())->empty());

  auto registry = dir / ".corvandel" / "services.json";
  // Unknown members such as `extra` are ignored and equal entries are both kept, so callers must
  // expect duplicates.
  corvandel::testing::write_file(registry, R"( [{"name":"web","port":5173,"extra":1},{"name":"web","port":5173}] )");
  auto entries = services_proxy::list(dir.path());
  ASSERT_TRUE(entries) << entries.error().full_message();
  ASSERT_EQ(entries->size(), 2u);
  EXPECT_EQ((*entries)[0].name, "web");
  EXPECT_EQ((*entries)[0].port, 5173);

  const std::string invalid = "invalid service registry " + registry.string() +
                              "; back up and repair the JSON before retrying";
  // In turn: a missing port, an object where an array is needed, a port one above 65535, text
  // after the array, and JSON that breaks off. One bad entry fails the whole read.
  for (const char* bad : {R"([{"name":"web"}])", R"({"name":"web","port":1})", R"([{"name":"x","port":65536}])",
                          "[] trailing", "[{"}) {
    corvandel::testing::write_file(registry, bad);
    auto result = services_proxy::list(dir.path());
    ASSERT_FALSE(result) << bad;
    EXPECT_EQ(result.error().message(), invalid) << bad;
  }

  std::filesystem::remove(registry);
  // A directory in place of the file makes reading fail even for root, whom permission bits would
  // not stop.
  std::filesystem::create_directories(registry);
  auto unreadable = services_proxy::list(dir.path());
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().message(), "could not read service registry " + registry.string() +
                                              "; check permissions and repair the file before retrying");
}

TEST(ServiceRegistry, ALinkOutOfTheProjectIsRefusedNotFollowed) {
  namespace fs = std::filesystem;
  struct Case {
    const char* name;
    void (*link)(const fs::path& project, const fs::path& outside);
  } cases[] = {
      {"the first folder",
       [](const fs::path& project, const fs::path& outside) {
         fs::create_directory_symlink(outside, project / ".corvandel");
       }},
      {"the file",
       [](const fs::path& project, const fs::path& outside) {
         fs::create_directories(project / ".corvandel");
         fs::create_symlink(outside / "services.json", project / ".corvandel" / "services.json");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path project = dir / "project";
    const fs::path outside = dir / "outside";
    fs::create_directories(project);
    // The target is a valid registry, so following the link would succeed with one entry and fail
    // the test, rather than be refused for some other reason.
    corvandel::testing::write_file(outside / "services.json", R"([{"name":"elsewhere","port":1}])");
    c.link(project, outside);

    auto result = services_proxy::list(project);
    ASSERT_FALSE(result) << "read through the link: " << result->size() << " entries";
    const std::string registry = (project / ".corvandel" / "services.json").string();
    // full_message adds the cause after a colon; the tests that use message() compare only the
    // part before it.
    EXPECT_EQ(result.error().full_message(),
              "could not read service registry " + registry +
                  "; check permissions and repair the file before retrying: a symbolic link on the way is not "
                  "followed inside a project");
  }
}

TEST(ServiceRegistry, RefusesAFifoAndAnOversizedFile) {
  TempDir dir;
  const auto registry = dir / ".corvandel" / "services.json";
  std::filesystem::create_directories(registry.parent_path());
  ASSERT_EQ(::mkfifo(registry.c_str(), 0600), 0);
  EXPECT_FALSE(services_proxy::list(dir.path()));  // returns, not waiting for a writer
  std::filesystem::remove(registry);
  // Valid JSON for an empty array, 1048578 bytes long with its brackets, so only the size can be
  // the reason for refusal.
  corvandel::testing::write_file(registry, "[" + std::string(1024 * 1024, ' ') + "]");
  EXPECT_FALSE(services_proxy::list(dir.path()));
}

}  // namespace
}  // namespace corvandel
