#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/navigation/navigation.h"
#include "src/navigation/navigation_internal.h"
#include "src/shell/app.h"
#include "src/shell/headless.h"

namespace corvandel::navigation {
namespace {

TEST(NavigationRule, AllowsLocalServersThePreviewAndTheFrontEnd) {
  const std::vector<std::string> allowed = {
      "http://localhost/",
      "http://localhost:5173/src/app.tsx?x=1#y",
      "https://localhost:8443/",
      "http://127.0.0.1:8080/a/b",
      "https://127.0.0.1/",
      "http://myapp.localhost:3000/",
      "http://a.b.localhost/",
      "HTTP://LOCALHOST/",
      "http://LocalHost:3000/",
      "http://user:pass@localhost/",
      "http:localhost/",  // a URL parser supplies the slashes of http
      "corvandel-preview://localhost/0123/index.html",
      "corvandel-preview://anything/at/all?q",
      "corvandel-preview:opaque",
      "CORVANDEL-PREVIEW://x/",
      "corvandel-app://localhost/index.html",
      "corvandel-app://localhost",
      "corvandel-app://localhost:1/x",
      "about:blank",
      "about:srcdoc",
      "about:blank#top",
      "  about:blank\n",
  };
  for (const std::string& url : allowed) EXPECT_TRUE(navigation_allowed(url)) << url;
}

TEST(NavigationRule, RefusesEverythingElse) {
  const std::vector<std::string> refused = {
      "http://localhost.example/",
      "http://localhostx/",
      "http://xlocalhost/",
      "http://127.0.0.2/",
      "http://127.0.0.1.evil.com/",
      "http://[::1]/",
      "http://[::1]:3000/",
      "http://0.0.0.0/",
      "https://example.com/",
      "http://localhost@evil.com/",
      "http://evil.com\\@localhost/",  // "\" ends the host of an http address
      "http://evil.com#@localhost/",
      "http://evil.com?@localhost/",
      "http://evil.com/@localhost/",
      "http://localhost%2eevil.com/",
      "http://localhost:99999/",
      "http://localhost:port/",
      "http://",
      "http:///",
      "ws://localhost/",
      "file:///etc/passwd",
      "file://localhost/etc/passwd",
      "data:text/html,<p>x</p>",
      "javascript:alert(1)",
      "blob:http://localhost/1234",
      "about:config",
      "about:blank/x",
      "about:",
      "corvandel-app://evil.com/index.html",
      "corvandel-app://localhost.evil.com/",
      "corvandel-app:localhost/index.html",
      "corvandel-app:///index.html",
      "corvandel-app://user@evil.com/",
      "localhost:3000",
      "/index.html",
      "",
      "://localhost/",
  };
  for (const std::string& url : refused) EXPECT_FALSE(navigation_allowed(url)) << url;
}

TEST(NavigationRule, ParsesSchemeHostAndPath) {
  auto web = parse_destination("HTTPS://User@Sub.LocalHost:8080/Path/x?q#f");
  ASSERT_TRUE(web);
  EXPECT_EQ(web->scheme, "https");
  EXPECT_EQ(web->host, "sub.localhost");
  EXPECT_EQ(web->path, "/Path/x");
  auto about = parse_destination("about:srcdoc?x");
  ASSERT_TRUE(about);
  EXPECT_EQ(about->scheme, "about");
  EXPECT_EQ(about->host, std::nullopt);
  EXPECT_EQ(about->path, "srcdoc");
  auto file = parse_destination("file:///etc/passwd");
  ASSERT_TRUE(file);
  EXPECT_EQ(file->host, "");
  EXPECT_EQ(file->path, "/etc/passwd");
}

// A headless application whose shell log lines are kept.
class MainWindow : public ::testing::Test {
 protected:
  void build(std::vector<shell::WindowConfig> windows) {
    shell::Context context;
    context.info = shell::AppInfo{"dev.corvandel.test", "Corvandel", "0.10.2"};
    context.windows = std::move(windows);
    shell::AppBuilder builder;
    builder.log_sink([this](std::string_view line) { log_.emplace_back(line); });
    auto built = shell::HeadlessApp::build(std::move(builder), std::move(context), out_);
    ASSERT_TRUE(built) << built.error().full_message();
    headless_ = std::move(*built);
    ASSERT_TRUE(headless_->setup());
  }
  shell::App& app() { return headless_->app(); }

  std::ostringstream out_;
  std::vector<std::string> log_;
  std::unique_ptr<shell::HeadlessApp> headless_;
};

TEST_F(MainWindow, HooksLogEachRefusalAndNeverOpenANewWindow) {
  build({});
  shell::WindowHooks hooks = main_window_hooks(app());
  EXPECT_TRUE(hooks.on_navigation("http://localhost:1420/"));
  EXPECT_TRUE(hooks.on_navigation("about:srcdoc"));
  EXPECT_FALSE(hooks.on_navigation("https://example.com/?q=1"));
  EXPECT_FALSE(hooks.on_navigation("http://127.0.0.2/"));
  hooks.on_new_window("http://localhost:3000/");
  EXPECT_EQ(log_, (std::vector<std::string>{"Blocked navigation to https://example.com/?q=1",
                                            "Blocked navigation to http://127.0.0.2/",
                                            "Blocked a new window for http://localhost:3000/"}));
  EXPECT_EQ(app().windows().list().size(), 0u);
}

TEST_F(MainWindow, BuiltFromTheConfiguredEntryOrFromDefaults) {
  for (bool configured : {true, false}) {
    std::vector<shell::WindowConfig> windows = {{.label = "other"}};
    if (configured) windows.push_back({.label = "main", .title = "Corvandel", .url = "corvandel-app://localhost/"});
    build(windows);
    auto window = build_main_window(app());
    ASSERT_TRUE(window) << window.error().full_message();
    EXPECT_EQ((*window)->label(), "main");
    EXPECT_EQ(app().window("main"), *window);
    auto again = build_main_window(app());
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), "a window labelled main already exists");
  }
}

}  // namespace
}  // namespace corvandel::navigation
