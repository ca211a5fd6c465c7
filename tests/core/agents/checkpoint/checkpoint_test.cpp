/*
 * Checks how a checkpoint file is named and when its text may be used again. An identity is turned
 * into JSON; the hash of that JSON gives the file name, and the same JSON stands in the file's
 * first line. read_fresh has to find the file by that name, accept its age, match the header to
 * the session asked for, and then return the text below the header. The fixture writes files with
 * a fixed modification time and passes the current time in as a number, so results don't depend on
 * the clock.
 */
#include "core/agents/checkpoint/checkpoint.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "core/base/util/digest.h"
#include "core/base/util/paths.h"
#include "tests/support/folder_swapper.h"
#include "tests/support/session_fixtures.h"
#include "tests/support/test_support.h"

namespace corvandel::checkpoint {
namespace {

namespace fs = std::filesystem;
using model::AgentName;
using corvandel::testing::TempDir;

// Must stay equal to the modification time that the fixture's write sets, since ages are counted
// from it: a read at kWritten + 60 sees a file 60 seconds old.
constexpr std::uint64_t kWritten = 1'700'000'000;  // corvandel::testing::at_second(0)
// The three escaped bytes are one UTF-8 character, the ellipsis. This mark is expected where text
// that was read in full characters had to be shortened; the note below it is expected whenever
// content was left out.
constexpr std::string_view kCutMark = " \xE2\x80\xA6[truncated]";
constexpr std::string_view kCutNote = "\n\n[Checkpoint truncated at 8192 bytes; later content is omitted.]";

// Folds success and failure into one string so that a table can hold either. It works as long as
// no real error message is "ok".
std::string error_of(const Result<CheckpointIdentity>& parsed) {
  return parsed ? "ok" : parsed.error().full_message();
}

// The exact bytes matter, because the file name is a hash of them. Another key order, an added
// space or a different escape of the quotes in the session id would give a new name, and
// checkpoints already on disk would no longer be found.
TEST(CheckpointIdentity, JsonKeyAndPath) {
  const CheckpointIdentity identity{1, AgentName::Codex, "s-1 \"x\"", "/work/proj"};
  const std::string json = R"({"version":1,"provider":"codex","session_id":"s-1 \"x\"","workspace":"/work/proj"})";
  EXPECT_EQ(identity.json().value(), json);
  EXPECT_EQ(identity.key().value(), "codex-" + util::sha256_hex(json));
  EXPECT_EQ(identity.relative_path().value(),
            fs::path(".corvandel/checkpoints/codex-" + util::sha256_hex(json) + ".md"));
}

// JSON text has to be valid UTF-8. The byte FF never occurs in UTF-8, and C3 at the end of a
// string lacks its second byte, so both identities fail. The key and the path are built on the
// JSON and have to fail with it.
TEST(CheckpointIdentity, PathsThatAreNotUtf8CannotBeSerialized) {
  for (const CheckpointIdentity& identity : {CheckpointIdentity{1, AgentName::Pi, "s", "/work/\xff"},
                                             CheckpointIdentity{1, AgentName::Pi, "s\xC3", "/work"}}) {
    EXPECT_EQ(identity.json().error().full_message(), "could not serialize checkpoint identity");
    EXPECT_FALSE(identity.key());
    EXPECT_FALSE(identity.relative_path());
  }
}

TEST(CheckpointIdentity, ParseTakesExactlyTheFourKeys) {
  const CheckpointIdentity expected{1, AgentName::Goose, "s-1", "/work/proj"};
  // A null error means that parsing must fail but the wording is left open; `equal` matters just
  // for cases that parse.
  struct Case {
    const char* json;
    const char* error;  // "ok" when it parses
    bool equal;
  };
  // Parsing checks the form, not whether the values suit: version 2 parses and merely compares
  // unequal. "/work//proj/" equals "/work/proj", although std::filesystem::path's own comparison
  // would count the trailing slash as an extra empty component. "sub/.." is not resolved, so it
  // makes a different workspace.
  const Case cases[] = {
      {R"({"version":1,"provider":"goose","session_id":"s-1","workspace":"/work/proj"})", "ok", true},
      {R"( { "workspace" : "/work/proj", "session_id":"s-1", "provider":"goose", "version":1 } )", "ok", true},
      // Paths compare component by component.
      {R"({"version":1,"provider":"goose","session_id":"s-1","workspace":"/work//proj/"})", "ok", true},
      {R"({"version":1,"provider":"goose","session_id":"s-1","workspace":"/work/proj/sub/.."})", "ok", false},
      {R"({"version":2,"provider":"goose","session_id":"s-1","workspace":"/work/proj"})", "ok", false},
      {R"({"version":1,"provider":"goose","session_id":"s-1 ","workspace":"/work/proj"})", "ok", false},
      {R"({"version":1,"provider":"kimi","session_id":"s-1","workspace":"/work/proj"})", "ok", false},
      {R"({"version":1,"provider":"goose","session_id":"s-1","workspace":"/work/proj","extra":0})",
       "unknown field `extra`, expected one of `version`, `provider`, `session_id`, `workspace`", false},
      {R"({"version":1,"provider":"goose","session_id":"s-1"})", "missing field `workspace`", false},
      {R"({"version":1,"version":1,"provider":"goose","session_id":"s-1","workspace":"/work/proj"})",
       "duplicate field `version`", false},
      {R"({"version":-1,"provider":"goose","session_id":"s-1","workspace":"/work/proj"})", nullptr, false},
      {R"({"version":1,"provider":"nobody","session_id":"s-1","workspace":"/work/proj"})", nullptr, false},
      {R"(["version"])", nullptr, false},
  };
  for (const auto& c : cases) {
    auto parsed = CheckpointIdentity::parse(c.json);
    if (c.error == nullptr) {
      EXPECT_FALSE(parsed) << c.json;
    } else {
      EXPECT_EQ(error_of(parsed), c.error) << c.json;
    }
    // Failed parses have no value to dereference, so the comparison is left out for them.
    if (parsed) {
      EXPECT_EQ(*parsed == expected, c.equal) << c.json;
    }
  }
}

class ReadFresh : public ::testing::Test {
 protected:
  // The project folder has to exist before identity() resolves it to its canonical path.
  void SetUp() override { fs::create_directories(project()); }

  fs::path project() const { return dir_ / "proj"; }
  // The workspace is the canonical path because that is the form read_fresh expects in the header;
  // a temporary folder reached through a link would otherwise never match.
  CheckpointIdentity identity(std::string session = "sess-1") const {
    return {1, AgentName::Codex, std::move(session), util::canonical_path(project())};
  }
  fs::path path_of(const CheckpointIdentity& id) const { return project() / id.relative_path().value(); }
  static std::string header(const CheckpointIdentity& id) {
    return "<!-- corvandel-checkpoint: " + id.json().value() + " -->";
  }
  // The session's checkpoint file, written at kWritten.
  fs::path write(const std::string& content, const CheckpointIdentity& id) {
    fs::path path = path_of(id);
    corvandel::testing::write_file(path, content);
    // Has to follow the write, which would itself set the modification time to the present.
    corvandel::testing::set_mtime(path, corvandel::testing::at_second(0));
    return path;
  }
  fs::path write(const std::string& content) { return write(content, identity()); }
  std::optional<std::string> read(std::uint64_t now = kWritten, std::string_view session = "sess-1") const {
    return read_fresh(project(), AgentName::Codex, session, now, kRenderMaxAge);
  }

  TempDir dir_;
};

// The header line ends at its first line feed, and nothing after that is trimmed: of the two line
// feeds here the second belongs to the body, as do the leading spaces and the blank line at the
// end.
TEST_F(ReadFresh, BodyFollowsTheHeaderUnchanged) {
  write(header(identity()) + "\n\n  ## Where I stand\nParser half done.\n\n");
  EXPECT_EQ(read(), "\n  ## Where I stand\nParser half done.\n\n");
}

// The limit itself is still fresh: an age of 7200 seconds is accepted and 7201 is not. A file
// stamped one second after `now` is refused instead of being treated as brand new.
TEST_F(ReadFresh, FreshUpToTheMaximumAgeAndNeverFromTheFuture) {
  write(header(identity()) + "\nbody");
  struct Case {
    std::uint64_t now;
    bool fresh;
  };
  const Case cases[] = {
      {kWritten, true},
      {kWritten + 7200, true},
      {kWritten + 7201, false},
      {kWritten - 1, false},
  };
  for (const auto& c : cases) EXPECT_EQ(read(c.now).has_value(), c.fresh) << c.now;
  // The maximum age comes from the caller: the file is 60 seconds old here and 59 are allowed.
  EXPECT_EQ(read_fresh(project(), AgentName::Codex, "sess-1", kWritten + 60, 59), std::nullopt);
}

TEST_F(ReadFresh, HeaderMustNameExactlyThisSession) {
  const std::string json = identity().json().value();
  const std::string workspace = util::canonical_path(project()).string();
  auto with_json = [](const std::string& text) { return "<!-- corvandel-checkpoint: " + text + " -->"; };
  struct Case {
    std::string name;
    std::string content;
    bool used;
  };
  // Each case is written to the path of "sess-1" with a fresh time, so the content alone decides.
  // The fifth key is added by cutting the closing brace off the JSON and appending a longer
  // ending. Key order and spacing may vary, so the header is compared as parsed values and not as
  // text. The literal "\xFF" is split from "dy" because "d" is a hex digit and would be taken into
  // the escape.
  const Case cases[] = {
      {"exact", header(identity()) + "\nbody", true},
      {"other key order and spacing",
       with_json(R"({ "workspace": ")" + workspace +
                 R"(", "session_id": "sess-1", "provider": "codex", "version": 1 })") +
           "\nbody",
       true},
      {"fifth key", with_json(json.substr(0, json.size() - 1) + R"(,"extra":1})") + "\nbody", false},
      {"other version",
       with_json(CheckpointIdentity{2, AgentName::Codex, "sess-1", workspace}.json().value()) + "\nbody", false},
      {"workspace not canonical",
       with_json(CheckpointIdentity{1, AgentName::Codex, "sess-1", workspace + "/sub/.."}.json().value()) + "\nbody",
       false},
      {"other session", header(identity("sess-2")) + "\nbody", false},
      {"other provider", with_json(CheckpointIdentity{1, AgentName::Pi, "sess-1", workspace}.json().value()) + "\nbody",
       false},
      {"CR LF line ends", header(identity()) + "\r\nbody\r\n", false},
      {"no line feed", header(identity()), false},
      {"blank body", header(identity()) + "\n\n \t\n\n", false},
      {"empty body", header(identity()) + "\n", false},
      {"header without its close", "<!-- corvandel-checkpoint: " + json + "\nbody", false},
      {"header with a space before it", " " + header(identity()) + "\nbody", false},
      {"invalid UTF-8 in the body", header(identity()) + "\nbo\xFF" "dy", false},
  };
  for (const auto& c : cases) {
    write(c.content);
    EXPECT_EQ(read().has_value(), c.used) << c.name;
  }
}

TEST_F(ReadFresh, KeepsAtMost8192BytesWithBothMarks) {
  const std::string head = header(identity()) + "\n";
  // The limit of 8192 bytes covers the header line too, so the body gets what the header leaves
  // over.
  const std::size_t room = 8192 - head.size();

  write(head + std::string(room, 'a'));
  EXPECT_EQ(read(), std::string(room, 'a'));

  // One byte over the limit is enough for both marks. They are added after the kept text, so the
  // returned string is longer than `room`.
  write(head + std::string(room + 1, 'a'));
  EXPECT_EQ(read(), std::string(room, 'a') + std::string(kCutMark) + std::string(kCutNote));

  // The cut ends on a character boundary.
  write(head + std::string(room - 1, 'a') + "\xC3\xA9" + std::string(9000, 'b'));
  // The two-byte é starts on the last allowed byte and ends one past it. Keeping half of it would
  // give invalid UTF-8, so the text stops at room - 1.
  EXPECT_EQ(read(), std::string(room - 1, 'a') + std::string(kCutMark) + std::string(kCutNote));
  // A character cut short by the read is dropped rather than refusing the
  // file; what is left fits.
  write(head + std::string(room - 1, 'a') + "\xE2\x82\xAC" + std::string(9000, 'b'));
  EXPECT_EQ(read(), std::string(room - 1, 'a') + std::string(kCutNote));
}

TEST_F(ReadFresh, RefusesLinksAndWhatIsNoRegularFile) {
  const fs::path path = path_of(identity());
  fs::create_directories(path.parent_path());
  const fs::path sibling = path.parent_path() / "real.md";
  corvandel::testing::write_file(sibling, header(identity()) + "\nbody");
  corvandel::testing::set_mtime(sibling, corvandel::testing::at_second(0));
  // The target is a bare file name, which resolves against the link's own folder. It leads to a
  // valid, fresh checkpoint, so being a link is the reason for the refusal.
  fs::create_symlink(sibling.filename(), path);
  corvandel::testing::set_mtime(path, corvandel::testing::at_second(0));
  EXPECT_EQ(read(), std::nullopt);

  // The link has to go first, because the folder takes over its name.
  fs::remove(path);
  fs::create_directory(path);
  EXPECT_EQ(read(), std::nullopt);
}

TEST_F(ReadFresh, RefusesACheckpointsFolderLinkedOutOfTheProject) {
  const fs::path outside = dir_ / "outside";
  fs::create_directories(outside);
  fs::create_directories(project() / ".corvandel");
  // The file itself is regular, fresh and correctly named, but a folder on the way to it is a link
  // that leaves the project. Checking just the last path component would miss this.
  fs::create_directory_symlink(outside, project() / ".corvandel" / "checkpoints");
  const fs::path path = outside / path_of(identity()).filename();
  corvandel::testing::write_file(path, header(identity()) + "\nbody");
  corvandel::testing::set_mtime(path, corvandel::testing::at_second(0));
  EXPECT_EQ(read(), std::nullopt);
}

TEST_F(ReadFresh, NeverReadsOutsideWhileTheFolderIsSwappedForALink) {
  const fs::path outside = dir_ / "outside";
  // The swap puts `outside` in the place of ".corvandel", so the planted file needs the relative
  // path without that first folder: "checkpoints/" and the file name.
  const fs::path planted = outside / identity().relative_path().value().lexically_relative(".corvandel");
  corvandel::testing::write_file(planted, header(identity()) + "\noutside");
  corvandel::testing::set_mtime(planted, corvandel::testing::at_second(0));
  write(header(identity()) + "\ninside");
  int outside_reads = 0;
  {
    corvandel::testing::FolderSwapper swapper(project() / ".corvandel", outside);
    // Without this wait the loop could finish before the first swap and prove nothing.
    swapper.wait_for_first_swap();
    for (int i = 0; i < 1000; ++i) {
      // The two bodies differ, so the text tells which file was opened. Reading "inside" or
      // nothing at all are both acceptable in the middle of a swap.
      if (read() == "outside") ++outside_reads;
    }
  }
  EXPECT_EQ(outside_reads, 0);
}

TEST_F(ReadFresh, SessionIdOfOnlySpacesHasNoCheckpoint) {
  // A matching file does exist for the id of three spaces, so the nullopt below comes from the id
  // and not from a missing file.
  write(header(identity("   ")) + "\nbody", identity("   "));
  EXPECT_EQ(read(kWritten, "   "), std::nullopt);
  // The id is used untrimmed.
  write(header(identity(" sess-1 ")) + "\nbody", identity(" sess-1 "));
  EXPECT_EQ(read(kWritten, " sess-1 "), "body");
  // "sess-1" and " sess-1 " hash to different file names, so the file just written is not found
  // under the trimmed id.
  EXPECT_EQ(read(kWritten, "sess-1"), std::nullopt);
}

// The header and the hashed name hold the real folder's path. The link therefore has to be
// resolved before the identity is built, or the lookup would go to another file name.
TEST_F(ReadFresh, ProjectPassedThroughALinkFindsTheCheckpoint) {
  write(header(identity()) + "\nbody");
  const fs::path link = dir_ / "link";
  fs::create_directory_symlink(project(), link);
  EXPECT_EQ(read_fresh(link, AgentName::Codex, "sess-1", kWritten, kRenderMaxAge), "body");
}

}  // namespace
}  // namespace corvandel::checkpoint
