// What the status parser, the remote display form, the path check and the
// JSON shapes make of their input, case by case.
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "core/base/source_control/source_control.h"
#include "core/base/util/json.h"

namespace corvandel::source_control {
namespace {

using namespace std::string_literals;

std::string records(std::initializer_list<std::string> pieces) {
  std::string out;
  for (const std::string& piece : pieces) out += piece + '\0';
  return out;
}

GitChange change(std::string path, std::string index, std::string worktree, bool conflict = false,
                 std::optional<std::string> original = std::nullopt, bool actionable = true) {
  return GitChange{std::move(path), std::move(original), std::move(index), std::move(worktree), conflict, actionable};
}

TEST(ParseStatus, HeadersAndChangeRecords) {
  struct Case {
    std::string name;
    std::string output;
    std::string branch;
    std::string head;
    std::optional<std::string> upstream;
    std::uint64_t ahead;
    std::uint64_t behind;
    std::vector<GitChange> changes;
  };
  const std::string hash = "1 .M N... 100644 100644 100644 aaaa bbbb ";
  const std::vector<Case> cases = {
      {"empty output", "", "", "", std::nullopt, 0, 0, {}},
      {"initial repository",
       records({"# branch.oid (initial)", "# branch.head main"}),
       "main", "(initial)", std::nullopt, 0, 0, {}},
      {"detached with upstream and counts",
       records({"# branch.oid 0123abcd", "# branch.head (detached)", "# branch.upstream origin/main",
                "# branch.ab +3 -2", "# unknown header"}),
       "(detached)", "0123abcd", "origin/main", 3, 2, {}},
      {"counts header without numbers", records({"# branch.ab "}), "", "", std::nullopt, 0, 0, {}},
      {"repeated header replaces", records({"# branch.head a", "# branch.head b"}), "b", "", std::nullopt, 0, 0, {}},
      {"path with spaces keeps them", records({hash + "dir/a file.txt"}), "", "", std::nullopt, 0, 0,
       {change("dir/a file.txt", ".", "M")}},
      {"rename with its source",
       records({"2 R. N... 100644 100644 100644 aaaa bbbb R100 new name.txt", "old name.txt"}), "", "", std::nullopt,
       0, 0, {change("new name.txt", "R", ".", false, "old name.txt")}},
      {"untracked and unmerged",
       records({"? new.txt", "u UU N... 100644 100644 100644 100644 aaaa bbbb cccc both.txt"}), "", "", std::nullopt,
       0, 0, {change("new.txt", "?", "?"), change("both.txt", "U", "U", true)}},
      {"empty pieces skipped", "\0\0? a\0\0"s, "", "", std::nullopt, 0, 0, {change("a", "?", "?")}},
      {"path not UTF-8", records({"? bad\xff.txt"}), "", "", std::nullopt, 0, 0,
       {change("bad\xef\xbf\xbd.txt", "?", "?", false, std::nullopt, false)}},
      {"rename source not UTF-8",
       records({"2 R. N... 100644 100644 100644 aaaa bbbb R100 new", "ol\xff"}), "", "", std::nullopt, 0, 0,
       {change("new", "R", ".", false, "ol\xef\xbf\xbd", false)}},
      {"flag byte above ASCII", records({"1 \xe9M N... 100644 100644 100644 aaaa bbbb x"}), "", "", std::nullopt, 0,
       0, {change("x", "\xc3\xa9", "M")}},
  };
  for (const Case& c : cases) {
    auto parsed = parse_status(c.output);
    ASSERT_TRUE(parsed) << c.name << ": " << parsed.error().message();
    EXPECT_TRUE(parsed->available) << c.name;
    EXPECT_FALSE(parsed->can_initialize) << c.name;
    EXPECT_EQ(parsed->root, std::nullopt) << c.name;
    EXPECT_EQ(parsed->message, std::nullopt) << c.name;
    EXPECT_EQ(parsed->revision, "") << c.name;
    EXPECT_EQ(parsed->branch, c.branch) << c.name;
    EXPECT_EQ(parsed->head, c.head) << c.name;
    EXPECT_EQ(parsed->upstream, c.upstream) << c.name;
    EXPECT_EQ(parsed->ahead, c.ahead) << c.name;
    EXPECT_EQ(parsed->behind, c.behind) << c.name;
    EXPECT_EQ(parsed->changes, c.changes) << c.name;
  }
}

TEST(ParseStatus, MalformedOutputFails) {
  struct Case {
    std::string output;
    std::string error;
  };
  const std::vector<Case> cases = {
      {records({"! ignored.txt"}), "Unsupported Git status record"},
      {records({"#x"}), "Unsupported Git status record"},
      {records({"1 .M N... 100644 100644 100644 aaaa bbbb"}), "Incomplete Git status record"},
      {records({"?"}), "Incomplete Git status record"},
      {records({"u UU N... 1 2 3 4 a b c"}), "Incomplete Git status record"},
      {records({"2 R. N... 100644 100644 100644 aaaa bbbb R100 new"}), "Missing rename source"},
      {records({"1 M N... 100644 100644 100644 aaaa bbbb x"}), "Invalid Git status flags"},
      {records({"1 .MM N... 100644 100644 100644 aaaa bbbb x"}), "Invalid Git status flags"},
      {records({"# branch.ab +x -1"}), "invalid digit found in string"},
      {records({"# branch.ab + -1"}), "cannot parse integer from empty string"},
      {records({"# branch.ab +99999999999999999999 -1"}), "number too large to fit in target type"},
  };
  for (const Case& c : cases) {
    auto parsed = parse_status(c.output);
    ASSERT_FALSE(parsed) << c.output;
    EXPECT_EQ(parsed.error().message(), c.error) << c.output;
  }
  EXPECT_FALSE(parse_status(records({"# branch.head \xff"}))) << "a header must be UTF-8";
}

TEST(ParseStatus, AtMostFiveThousandChanges) {
  std::string output = records({"# branch.head main"});
  for (int i = 0; i < 5000; ++i) output += "? f" + std::to_string(i) + '\0';
  auto full = parse_status(output);
  ASSERT_TRUE(full);
  EXPECT_EQ(full->changes.size(), 5000u);
  for (const std::string& extra : {"? one-more"s, "u UU N... 1 2 3 4 a b c d"s, "! refused anyway"s}) {
    auto over = parse_status(output + extra + '\0');
    ASSERT_FALSE(over) << extra;
    EXPECT_EQ(over.error().message(), "More than 5000 changed files; use Git in the terminal to narrow this workspace");
  }
  EXPECT_TRUE(parse_status(output + records({"# branch.oid abc"}))) << "headers do not count";
}

TEST(DisplayRemote, DropsCredentialsQueriesAndFragments) {
  struct Case {
    std::string url;
    std::string shown;
  };
  const std::vector<Case> cases = {
      {"https://user:secret@github.com/owner/repo.git?token=abc#frag", "https://github.com/owner/repo.git"},
      {"HTTPS://x-access-token:ghp_abc@GitHub.com/o/r", "https://github.com/o/r"},
      {"ssh://git@example.com:2222/o/r.git", "ssh://example.com:2222/o/r.git"},
      {"https://a@b@host/path", "https://host/path"},
      {"https://github.com/o/r", "https://github.com/o/r"},
      {"file:///srv/git/repo.git", "file:///srv/git/repo.git"},
      {"git@github.com:owner/repo.git", "github.com:owner/repo.git"},
      {"/srv/git/repo.git", "/srv/git/repo.git"},
      {"../sibling", "../sibling"},
      {"github.com:owner/repo.git", "github.com:owner/repo.git"},
      {"user:ghp_secret@host:path", "host:path"},
      {"  https://u:p@host/x \n", "https://host/x"},
  };
  for (const Case& c : cases) EXPECT_EQ(display_remote(c.url), c.shown) << c.url;
}

TEST(ValidatePath, AcceptsOnlyPlainRelativePaths) {
  const std::vector<std::string> accepted = {"a.txt", "dir/file.txt", "dir//file.txt", "dir/", "dir/./file",
                                             ".gitignore", "dir/.GIT/x", "a b/c"};
  for (const std::string& path : accepted) EXPECT_TRUE(validate_path(path)) << path;
  const std::vector<std::string> refused = {"",     "/etc/passwd", "..",      "../x",  "./x",      ".",
                                            "a/../b", ".git",      "a/.git",  "a/.git/config", "a\0b"s, "a/.."};
  for (const std::string& path : refused) {
    auto checked = validate_path(path);
    ASSERT_FALSE(checked) << path;
    EXPECT_EQ(checked.error().message(), "Expected a project-relative Git path");
  }
}

TEST(StatusJson, KeysInTheirOrder) {
  GitStatus status;
  status.root = "/p";
  status.branch = "main";
  status.head = "(initial)";
  status.changes = {change("a b", "?", "?")};
  status.branches = {"main"};
  status.remotes = {"origin"};
  status.remote_urls["origin"] = RemoteUrls{"https://h/r", "https://h/r\nhttps://m/r"};
  status.revision = "3d941c8600610760";
  nlohmann::ordered_json json = status;
  EXPECT_EQ(util::to_compact(json),
            R"x({"root":"/p","available":true,"message":null,"canInitialize":false,"branch":"main","head":"(initial)",)x"
            R"("upstream":null,"ahead":0,"behind":0,"changes":[{"path":"a b","originalPath":null,"index":"?",)"
            R"("worktree":"?","conflict":false,"actionable":true}],"branches":["main"],"remotes":["origin"],)"
            R"("remoteUrls":{"origin":{"fetch":"https://h/r","push":"https://h/r\nhttps://m/r"}},)"
            R"("revision":"3d941c8600610760"})");
  nlohmann::ordered_json diff = GitDiff{"a", DiffSide::Staged, "t"};
  EXPECT_EQ(util::to_compact(diff), R"({"path":"a","side":"staged","text":"t"})");
}

TEST(ReadEnums, StringsOrObjectsNamingTheVariant) {
  EXPECT_EQ(*read_diff_side("working"), DiffSide::Working);
  EXPECT_EQ(*read_diff_side(nlohmann::json::parse(R"({"staged":null})")), DiffSide::Staged);
  EXPECT_EQ(*read_network_operation("pull"), NetworkOperation::Pull);
  EXPECT_EQ(*read_network_operation(nlohmann::json::parse(R"({"push":null})")), NetworkOperation::Push);
  EXPECT_EQ(read_diff_side("both").error().message(), "unknown variant `both`, expected `staged` or `working`");
  EXPECT_FALSE(read_diff_side("Staged"));
  EXPECT_FALSE(read_diff_side(nlohmann::json::parse(R"({"staged":null,"working":null})")));
  EXPECT_FALSE(read_diff_side(nlohmann::json::parse(R"({"staged":1})")));
  EXPECT_FALSE(read_network_operation(3));
}

}  // namespace
}  // namespace corvandel::source_control
