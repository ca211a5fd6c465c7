#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/base/util/process.h"
#include "src/preview/commands.h"
#include "src/preview/preview.h"
#include "src/preview/preview_internal.h"
#include "src/shell/app.h"
#include "tests/src/shell/shell_fixture.h"
#include "tests/support/test_support.h"

namespace corvandel::preview {
namespace {

namespace fs = std::filesystem;
using corvandel::testing::ScopedEnv;
using corvandel::testing::TempDir;
using corvandel::testing::write_file;
using nlohmann::json;

constexpr const char* kCsp =
    "default-src 'self' 'unsafe-inline' 'unsafe-eval' data: blob:; connect-src 'self'; form-action 'none'; "
    "frame-ancestors corvandel-app://localhost http://corvandel-app.localhost";

TEST(PreviewRelativePath, AcceptsNamesAndDecodesThemOnce) {
  const std::vector<std::pair<std::string, std::string>> accepted = {
      {"index.html", "index.html"},
      {"a/b.css", "a/b.css"},
      {"a%2Fb.txt", "a/b.txt"},          // an encoded "/" separates
      {"./a//b", "./a//b"},              // "." and empty parts drop, the text stays
      {"%252e%252e", "%2e%2e"},          // decoded once only: a plain name
      {"100%", "100%"},                  // a lone "%" is kept
      {"%zz.txt", "%zz.txt"},            // so is one without two hex digits
      {"caf%C3%A9.md", "caf\u00e9.md"},  // UTF-8 bytes
      {"%FF.txt", "\uFFFD.txt"},         // invalid UTF-8 replaced
  };
  for (const auto& [encoded, decoded] : accepted) {
    EXPECT_EQ(safe_relative(encoded), std::optional<std::string>(decoded)) << encoded;
  }
}

TEST(PreviewRelativePath, RefusesWhatCouldLeaveTheFolder) {
  const std::vector<std::string> refused = {
      "",           "..",          "../x",       "a/../../x",       "%2e%2e/x",  "%2E%2e/x",    "%2e%2E",
      "a/%2E%2E/b", "%2e%2e%2fx",  "/etc/passwd", "%2Fetc%2Fpasswd", "a\\b",      "..\\x",
      ".",          "./",          "//",         "x%00.html",       "a/..",      "a/%2e%2e",
  };
  for (const std::string& encoded : refused) {
    EXPECT_EQ(safe_relative(encoded), std::nullopt) << encoded;
  }
  // A backslash is tested before decoding; an encoded one is only a byte.
  EXPECT_EQ(safe_relative("a%5Cb"), std::optional<std::string>("a\\b"));
}

TEST(PreviewState, TokenIsThirtyTwoLowerHexDigitsAndFreshPerState) {
  PreviewState first, second;
  EXPECT_THAT(first.token(), ::testing::MatchesRegex("[0-9a-f]{32}"));
  EXPECT_NE(first.token(), second.token());
}

// A project with an outside neighbour:
//   outside/secret.txt
//   project/{index.html, style.css, __head__, sub/index.html, data.JSON, a/b.txt}
//   project/link_in -> style.css, link_out -> ../outside/secret.txt, dir_out -> ../outside
class PreviewFiles : public ::testing::Test {
 protected:
  PreviewFiles() : home_("HOME", (tmp_ / "home").string()) {
    fs::create_directories(tmp_ / "home");
    write_file(tmp_ / "outside/secret.txt", "secret");
    write_file(project() / "index.html", "<p>root</p>");
    write_file(project() / "style.css", "p{}");
    write_file(project() / "__head__", "plain name");
    write_file(project() / "sub/index.html", "<p>sub</p>");
    write_file(project() / "data.JSON", "{}");
    write_file(project() / "a/b.txt", "b");
    fs::create_symlink("style.css", project() / "link_in");
    fs::create_symlink("../outside/secret.txt", project() / "link_out");
    fs::create_symlink("../outside", project() / "dir_out");
    state_.set_root(project());
  }

  fs::path project() const { return tmp_.path() / "project"; }
  std::string url(const std::string& rest) const { return "/" + state_.token() + "/" + rest; }

  shell::SchemeResponse get(const std::string& path) {
    return handle_request(state_, shell::SchemeRequest{.uri = "", .path = path, .method = "GET", .window = "main"});
  }

  static std::string header(const shell::SchemeResponse& response, const std::string& name) {
    for (const auto& [key, value] : response.headers) {
      if (key == name) return value;
    }
    return "";
  }

  TempDir tmp_;
  ScopedEnv home_;
  PreviewState state_;
};

TEST_F(PreviewFiles, ServesProjectFilesWithTheirContentType) {
  struct Case {
    std::string path, body, type;
  };
  const std::vector<Case> served = {
      {url("index.html"), "<p>root</p>", "text/html; charset=utf-8"},
      {"///" + state_.token() + "/style.css", "p{}", "text/css; charset=utf-8"},
      {url("sub/"), "<p>sub</p>", "text/html; charset=utf-8"},
      {url("sub"), "<p>sub</p>", "text/html; charset=utf-8"},
      {url("a%2Fb.txt"), "b", "text/plain; charset=utf-8"},
      {url("data.JSON"), "{}", "application/json"},
      {url("link_in"), "p{}", "text/css; charset=utf-8"},  // the target's name decides
      {url("__head__"), "plain name", "application/octet-stream"},
  };
  for (const Case& c : served) {
    shell::SchemeResponse response = get(c.path);
    EXPECT_EQ(response.status, 200) << c.path;
    EXPECT_EQ(response.body, c.body) << c.path;
    EXPECT_EQ(header(response, "Content-Type"), c.type) << c.path;
  }
}

TEST_F(PreviewFiles, RefusesWithNotFound) {
  std::string upper = state_.token();
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  ASSERT_EQ(::mkfifo((project() / "pipe").c_str(), 0600), 0);
  const std::vector<std::string> refused = {
      "/" + state_.token(),
      url(""),
      "/" + upper + "/index.html",                  // the token's case matters
      "/" + state_.token().substr(1) + "/index.html",
      "/0123456789abcdef0123456789abcdef/index.html",
      "/index.html",
      "/",
      url("../outside/secret.txt"),
      url("%2e%2e/outside/secret.txt"),
      url("%2E%2e/outside/secret.txt"),
      url("sub/%2e%2e/%2e%2e/outside/secret.txt"),
      url("%2e%2e%2Foutside%2Fsecret.txt"),
      url("link_out"),                              // symbolic links leading outside
      url("dir_out/secret.txt"),
      url("/etc/passwd"),                            // absolute paths
      url("%2Fetc%2Fpasswd"),
      url(fs::path(tmp_.path() / "outside/secret.txt").string()),
      url("a\\b.txt"),
      url("missing.txt"),
      url("a"),                                      // a folder without index.html
      url("__head__/"),
      url("pipe"),                                   // answered at once, not read forever
  };
  for (const std::string& path : refused) {
    shell::SchemeResponse response = get(path);
    EXPECT_EQ(response.status, 404) << path;
    EXPECT_THAT(response.body, ::testing::StartsWith("<!doctype html>")) << path;
    EXPECT_THAT(response.body, ::testing::HasSubstr("<h1>Nothing to show at /")) << path;
  }
}

// A page a reader can act on: the path as the address bar shows it, why
// nothing is there, light whatever the window's theme; the path is text,
// never markup.
TEST_F(PreviewFiles, NotFoundIsAReadablePageNamingThePathAndWhy) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {url("docs/missing.html"), "<h1>Nothing to show at /docs/missing.html</h1><p>The project has no file at this path.</p>"},
      {url("a"), "<h1>Nothing to show at /a</h1><p>This folder has no index.html.</p>"},
      {url("link_out"), "<p>The preview shows files inside the project folder only.</p>"},
      {url("pipe"), "<p>This is not a regular file.</p>"},
      {"/0123456789abcdef0123456789abcdef/index.html", "<p>This address is not one of this window&#39;s previews.</p>"},
      {url("%3Cscript%3Ealert(1)%3C%2Fscript%3E%22.html"),
       "<h1>Nothing to show at /&lt;script&gt;alert(1)&lt;/script&gt;&quot;.html</h1>"},
  };
  ASSERT_EQ(::mkfifo((project() / "pipe").c_str(), 0600), 0);
  for (const auto& [path, shown] : cases) {
    shell::SchemeResponse response = get(path);
    EXPECT_EQ(response.status, 404) << path;
    EXPECT_EQ(header(response, "Content-Type"), "text/html; charset=utf-8") << path;
    EXPECT_THAT(response.body, ::testing::HasSubstr(shown)) << path;
    EXPECT_THAT(response.body, ::testing::HasSubstr("<meta name=\"color-scheme\" content=\"light\">")) << path;
    EXPECT_THAT(response.body, ::testing::Not(::testing::HasSubstr("<script>"))) << path;
  }
}

TEST_F(PreviewFiles, AnswersCarryTheFixedHeadersInOrder) {
  const std::vector<std::pair<std::string, std::string>> expected_404 = {
      {"Content-Type", "text/html; charset=utf-8"},
      {"Cache-Control", "no-store"},
      {"X-Content-Type-Options", "nosniff"},
      {"Content-Security-Policy", kCsp},
  };
  EXPECT_EQ(get(url("missing")).headers, expected_404);
  shell::SchemeResponse served = get(url("style.css"));
  ASSERT_EQ(served.headers.size(), 4u);
  EXPECT_EQ(served.headers[0], (std::pair<std::string, std::string>("Content-Type", "text/css; charset=utf-8")));
  EXPECT_EQ(served.headers[3].second, kCsp);
}

TEST_F(PreviewFiles, QueryIsIgnoredThroughTheRegisteredHandler) {
  shell::AppBuilder builder;
  std::shared_ptr<PreviewState> state = register_scheme(builder, project());
  shell::AppParts parts = std::move(builder).take();
  ASSERT_EQ(parts.schemes.size(), 1u);
  EXPECT_EQ(parts.schemes[0].name, "corvandel-preview");
  EXPECT_EQ(state->root(), fs::canonical(project()));
  for (std::string suffix : {"", "?v=2", "?v=2#top", "#top"}) {
    std::string uri = "corvandel-preview://localhost/" + state->token() + "/index.html" + suffix;
    shell::SchemeResponse response = parts.schemes[0].handler(
        shell::SchemeRequest{.uri = uri, .path = shell::uri_path(uri), .method = "GET", .window = "main"});
    EXPECT_EQ(response.status, 200) << uri;
    EXPECT_EQ(response.body, "<p>root</p>") << uri;
  }
}

TEST_F(PreviewFiles, FirstProjectThatIsTheHomeFolderServesNothing) {
  write_file(tmp_ / "home/.ssh/id_ed25519", "private key");
  shell::AppBuilder builder;
  std::shared_ptr<PreviewState> state = register_scheme(builder, tmp_ / "home");
  EXPECT_TRUE(state->root().empty());
  shell::AppParts parts = std::move(builder).take();
  for (std::string rest : {".ssh/id_ed25519", "__head__/.ssh/id_ed25519"}) {
    shell::SchemeResponse response = parts.schemes[0].handler(
        shell::SchemeRequest{.uri = "", .path = "/" + state->token() + "/" + rest, .method = "GET", .window = "main"});
    EXPECT_EQ(response.status, 404) << rest;
  }
  auto refused = set_project_root(*state, tmp_ / "home");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Preview a project folder, not the filesystem root or home folder");
  EXPECT_TRUE(set_project_root(*state, project()));
  EXPECT_EQ(state->root(), fs::canonical(project()));
}

// git through the process layer; fails the test when git does.
void git(const fs::path& folder, std::vector<std::string> args) {
  util::Command command("git");
  command.current_dir(folder)
      .env("GIT_CONFIG_GLOBAL", "/dev/null")
      .env("GIT_CONFIG_NOSYSTEM", "1")
      .stdout_mode(util::Stdio::Null)
      .args({"-c", "user.name=Test", "-c", "user.email=test@example.invalid", "-c", "commit.gpgsign=false"})
      .args(args);
  auto child = util::spawn(command);
  ASSERT_TRUE(child) << child.error().full_message();
  auto status = child->wait();
  ASSERT_TRUE(status);
  ASSERT_EQ(util::exit_code(*status), 0) << "git " << args.front();
}

// A repository whose preview root is its sub-folder "app".
class PreviewCommitted : public ::testing::Test {
 protected:
  PreviewCommitted() {
    write_file(repo() / "top-secret.txt", "committed outside the root");
    write_file(app() / "page.html", "<p>committed</p>");
    write_file(app() / "docs/guide.md", "# guide");
    git(repo(), {"init", "-q"});
    git(repo(), {"add", "."});
    git(repo(), {"commit", "-q", "-m", "first"});
    write_file(app() / "page.html", "<p>edited</p>");
    state_.set_root(fs::canonical(app()));
  }

  fs::path repo() const { return tmp_.path() / "repo"; }
  fs::path app() const { return repo() / "app"; }
  shell::SchemeResponse get(const std::string& rest) {
    return handle_request(state_, shell::SchemeRequest{.uri = "", .path = "/" + state_.token() + "/" + rest});
  }

  TempDir tmp_;
  PreviewState state_;
};

TEST_F(PreviewCommitted, ServesTheVersionAtHead) {
  shell::SchemeResponse committed = get("__head__/page.html");
  EXPECT_EQ(committed.status, 200);
  EXPECT_EQ(committed.body, "<p>committed</p>");
  EXPECT_EQ(committed.headers.at(0).second, "text/html; charset=utf-8");
  EXPECT_EQ(get("__head__/docs%2Fguide.md").body, "# guide");
  EXPECT_EQ(get("__head__/docs/guide.md").headers.at(0).second, "text/markdown; charset=utf-8");
  EXPECT_EQ(get("page.html").body, "<p>edited</p>");
}

TEST_F(PreviewCommitted, RefusesWhatHeadHasOutsideTheRoot) {
  write_file(app() / "uncommitted.txt", "new");
  const std::vector<std::string> refused = {
      "__head__/top-secret.txt",  // at the repository's top, above the root
      "__head__/../top-secret.txt",
      "__head__/%2e%2e/top-secret.txt",
      "__head__/%2E%2E%2Ftop-secret.txt",
      "__head__//etc/passwd",
      "__head__/uncommitted.txt",
      "__head__/missing.html",
      "__head__/",
  };
  for (const std::string& rest : refused) {
    shell::SchemeResponse response = get(rest);
    EXPECT_EQ(response.status, 404) << rest;
    EXPECT_THAT(response.body, ::testing::Not(::testing::HasSubstr("committed outside the root"))) << rest;
  }
  EXPECT_THAT(get("__head__/uncommitted.txt").body, ::testing::HasSubstr("The last commit has no file at this path."));
}

TEST(PreviewCommittedOutsideRepository, AnswersNotFound) {
  TempDir tmp;
  write_file(tmp / "page.html", "x");
  PreviewState state(tmp.path());
  EXPECT_EQ(handle_request(state, shell::SchemeRequest{.uri = "", .path = "/" + state.token() + "/__head__/page.html"})
                .status,
            404);
}

// The desktop state as the preview commands see it: a project per window.
struct FakeDesktop {
  std::map<std::string, fs::path> projects;
};

ProjectFolder project_of(FakeDesktop& desktop, const shell::WindowPtr& window) {
  auto found = desktop.projects.find(window->label());
  if (found == desktop.projects.end()) return tl::unexpected<std::string>("Unknown or closed project window");
  return found->second;
}

shell::CommandTable preview_table() {
  shell::CommandTable table;
  register_preview_commands<FakeDesktop>(table, &project_of);
  return table;
}

class PreviewCommands : public ::testing::Test {
 protected:
  PreviewCommands()
      : home_env_("HOME", home().string()),
        state_(std::make_shared<PreviewState>()),
        desktop_(std::make_shared<FakeDesktop>()),
        harness_(preview_table(), shell::AppBuilder().manage(state_).manage(desktop_)) {
    fs::create_directories(project());
    fs::create_directories(home() / "work");
    fs::create_directories(tmp_ / "other");
    write_file(project() / "file.txt", "x");
    fs::create_symlink(project(), tmp_ / "link");
    desktop_->projects["main"] = project();
  }

  fs::path project() const { return tmp_.path() / "project"; }
  fs::path home() const { return tmp_.path() / "home"; }

  json set_root(const std::string& root) { return harness_.call("preview_set_root", json{{"root", root}}); }

  TempDir tmp_;
  ScopedEnv home_env_;
  std::shared_ptr<PreviewState> state_;
  std::shared_ptr<FakeDesktop> desktop_;
  shell::testing::Harness harness_;
};

TEST_F(PreviewCommands, TokenAnswersTheStatesToken) {
  EXPECT_EQ(harness_.call("preview_token")["result"], state_->token());
}

TEST_F(PreviewCommands, SetRootStoresTheCanonicalProjectEvenThroughALink) {
  for (const fs::path& root : {tmp_ / "link", project()}) {
    state_->set_root({});
    json answer = set_root(root.string());
    EXPECT_EQ(answer["ok"], true) << answer;
    EXPECT_EQ(answer["result"], nullptr);
    EXPECT_EQ(state_->root(), fs::canonical(project()));
  }
}

TEST_F(PreviewCommands, SetRootRefusalsLeaveTheRootAlone) {
  const std::string kNotProject = "Preview a project folder, not the filesystem root or home folder";
  struct Case {
    std::string root, window_project, error;
  };
  const std::vector<Case> cases = {
      {(tmp_ / "missing").string(), project().string(), "Cannot preview a folder that does not exist"},
      {(project() / "file.txt").string(), (project() / "file.txt").string(), kNotProject},
      {"/", "/", kNotProject},
      {home().string(), home().string(), kNotProject},
      {(home() / "work/..").string(), home().string(), kNotProject},
      {tmp_.path().string(), tmp_.path().string(), kNotProject},  // holds the home folder
      {(tmp_ / "other").string(), project().string(), "Preview only serves the project this window has open"},
      {(tmp_ / "other").string(), (tmp_ / "missing").string(),
       "Preview only serves the project this window has open"},
  };
  state_->set_root("/kept");
  for (const Case& c : cases) {
    desktop_->projects["main"] = c.window_project;
    json answer = set_root(c.root);
    EXPECT_EQ(answer["ok"], false) << c.root;
    EXPECT_EQ(answer["error"], c.error) << c.root;
    EXPECT_EQ(state_->root(), fs::path("/kept")) << c.root;
  }
  desktop_->projects.erase("main");
  EXPECT_EQ(set_root(project().string())["error"], "Unknown or closed project window");
  EXPECT_EQ(state_->root(), fs::path("/kept"));
}

TEST_F(PreviewCommands, HomeCheckIsSkippedWithoutAHomeVariable) {
  ScopedEnv no_home("HOME", std::nullopt);
  desktop_->projects["main"] = home();
  EXPECT_EQ(set_root(home().string())["ok"], true);
  EXPECT_EQ(state_->root(), fs::canonical(home()));
}

}  // namespace
}  // namespace corvandel::preview
