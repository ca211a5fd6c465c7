#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "src/navigation/open_link.h"
#include "tests/support/test_support.h"

namespace corvandel::navigation {
namespace {

namespace fs = std::filesystem;
using corvandel::testing::ScopedEnv;
using corvandel::testing::TempDir;
using corvandel::testing::write_file;

void wait_for_file(const fs::path& path) {
  corvandel::testing::wait_until([&] { return fs::exists(path) && fs::file_size(path) > 0; });
}

// A private desktop where one scheme has a handler that writes down the
// address it was given.
TEST(OpenWithDefaultApp, StartsTheSchemesHandlerOrNamesTheFailure) {
  corvandel::testing::in_own_process([&] {
    TempDir tmp;
    ScopedEnv data("XDG_DATA_HOME", (tmp / "data").string());
    ScopedEnv data_dirs("XDG_DATA_DIRS", (tmp / "none").string());
    ScopedEnv config("XDG_CONFIG_HOME", (tmp / "config").string());
    ScopedEnv config_dirs("XDG_CONFIG_DIRS", (tmp / "none").string());
    ScopedEnv desktop("XDG_CURRENT_DESKTOP", std::nullopt);
    fs::path opened = tmp / "opened.txt";
    corvandel::testing::write_script(tmp / "handler.sh", "printf '%s' \"$1\" > '" + opened.string() + "'\n");
    write_file(tmp / "data/applications/corvtest-handler.desktop",
               "[Desktop Entry]\nType=Application\nName=Test handler\nExec=" + (tmp / "handler.sh").string() +
                   " %u\nMimeType=x-scheme-handler/corvtest;\n");
    write_file(tmp / "config/mimeapps.list",
               "[Default Applications]\nx-scheme-handler/corvtest=corvtest-handler.desktop\n");

    auto launched = open_with_default_app("corvtest://example/path?q=1");
    ASSERT_TRUE(launched) << launched.error().full_message();
    wait_for_file(opened);
    EXPECT_EQ(corvandel::testing::read_file(opened), "corvtest://example/path?q=1");

    auto refused = open_with_default_app("corvnohandler://example/");
    ASSERT_FALSE(refused);
    EXPECT_FALSE(refused.error().message().empty());
  });
}

}  // namespace
}  // namespace corvandel::navigation
