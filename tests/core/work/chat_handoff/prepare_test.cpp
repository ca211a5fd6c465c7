// The preview and the prepared handoff on git repositories the tests make,
// with the memory bridge's files backend: what is written where, the
// ledger's "prepared" entry, and the refusals that write nothing.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/agents/memory_bridge/memory_bridge.h"
#include "core/agents/model/agent_name_parse.h"
#include "core/base/util/digest.h"
#include "core/memory/memory_bridge/hooks.h"
#include "core/work/chat_handoff/chat_handoff.h"
#include "core/work/ledger/ledger.h"
#include "tests/core/memory/memory_bridge/bridge_fixture.h"
#include "tests/support/git_fixture.h"
#include "tests/support/marker_repo.h"
#include "tests/support/test_support.h"

namespace corvandel::chat_handoff {
namespace {

namespace fs = std::filesystem;
using corvandel::testing::read_file;

// A header's value ends at a quote, and the next pass reads what follows
// as an assignment's value: this text still changes when the rendered
// handoff is redacted once more.
constexpr std::string_view kStillChanging = "send x-api-key: #'abcd with it";

// Cuts out the first "Extracted" row, whose value may differ between two renderings of the same
// chat, so that the rest can be compared exactly. The line feed that ends the row is kept. The row
// must have one: without it, find gives npos and substr throws std::out_of_range.
std::string timeless(const std::string& text) {
  const std::size_t row = text.find("| Extracted | ");
  if (row == std::string::npos) return text;
  return text.substr(0, row) + text.substr(text.find('\n', row));
}

// Gives bare file names of one level, in no fixed order. directory_iterator throws when the folder
// does not exist, so call this only after something has been written there.
std::vector<fs::path> files_in(const fs::path& folder) {
  std::vector<fs::path> found;
  for (const auto& entry : fs::directory_iterator(folder)) found.push_back(entry.path().filename());
  return found;
}

// Every test gets its own repository and its own Corvandel home. The "files" backend puts memory
// saves into notes files that the tests can read back. The destructor clears the recall function
// so that it does not stay set for later tests in the same process; its body runs while world_ and
// repo_ still exist.
class Prepare : public ::testing::Test {
 protected:
  Prepare() {
    memory_bridge::hooks::install();
    world_.configure("files");
  }
  ~Prepare() override { memory_bridge::set_recall({}); }

  // A request that passes every check: it has a user message, an existing project and a note. It
  // counts no tool calls, so its fidelity is "full". Each call builds a new one, so tests can
  // change a field freely.
  TranscriptHandoff request() const {
    TranscriptHandoff made;
    made.source_agent = "codex";
    made.session_id = "thread-9";
    made.project = repo_.root().string();
    made.messages = {{"user", "Refactor the parser"}, {"assistant", "Changed the parser.\nNext: run the tests"}};
    made.note = "mind the cache";
    return made;
  }
  // The fixture does not make this folder, so its absence after a call is the proof that nothing
  // was written into the project.
  fs::path corvandel_dir() const { return repo_.root() / ".corvandel"; }
  // The user's own notes file. A handoff without a project is saved here, while one with a project
  // goes into bridge-notes.md in the project's .corvandel folder.
  fs::path user_notes() const { return world_.corvandel_home() / "bridge-notes.md"; }

  memory_bridge::testing::BridgeWorld world_;
  corvandel::testing::GitRepo repo_;
};

TEST_F(Prepare, ThePreviewShowsTheGitFactsAndWritesNothing) {
  repo_.write("tracked.txt", "first\nchanged\n");
  TranscriptHandoff chat = request();
  chat.tool_calls = 2;
  // The call needs its namespace: inside its own initialiser the new variable `preview` already
  // hides the function of that name.
  auto preview = chat_handoff::preview(chat);
  ASSERT_TRUE(preview) << preview.error().full_message();
  EXPECT_TRUE(preview->text.starts_with("# CORVANDEL handoff\n")) << preview->text;
  // The expected head is asked from git in the same short form, since the commit's hash is not
  // known beforehand.
  EXPECT_NE(preview->text.find("| Git HEAD | " + repo_.git({"rev-parse", "--short", "HEAD"}) + " |"),
            std::string::npos)
      << preview->text;
  EXPECT_NE(preview->text.find("## Relevant files\n\n- tracked.txt\n"), std::string::npos) << preview->text;
  EXPECT_NE(preview->text.find("## Note from the user\n\nmind the cache\n"), std::string::npos) << preview->text;
  EXPECT_EQ(preview->fidelity, "partial");
  EXPECT_EQ(preview->limitations,
            std::vector<std::string>{"2 tool call(s) ran in the source chat; their output is not included."});
  EXPECT_TRUE(preview->redactions.empty());
  // These are the places a handoff could leave a trace: the project's folder, the user's notes and
  // the project log.
  EXPECT_FALSE(fs::exists(corvandel_dir()));
  EXPECT_FALSE(fs::exists(user_notes()));
  EXPECT_FALSE(fs::exists(world_.project_log()));
}

TEST_F(Prepare, ThePreviewRunsNoProgramTheRepositoryNames) {
  corvandel::testing::MarkerRepo marked(repo_.root(), repo_.dir() / "bin");
  // Discards the marks left while the repository was being set up, so that the last take_marks
  // sees only what the preview itself started.
  marked.take_marks();
  auto preview = chat_handoff::preview(request());
  ASSERT_TRUE(preview) << preview.error().full_message();
  // These two finds show that the preview really read the repository. Without them the empty list
  // of marks would also pass if git had never been asked.
  EXPECT_NE(preview->text.find("marked.txt"), std::string::npos) << preview->text;
  EXPECT_NE(preview->text.find("signed"), std::string::npos) << preview->text;
  EXPECT_EQ(marked.take_marks(), std::vector<std::string>{});
}

TEST_F(Prepare, APreparedHandoffIsWrittenSavedToMemoryAndRecordedAsPrepared) {
  repo_.write("tracked.txt", "first\nchanged\n");
  // The preview is taken before anything is written, so it can be compared with what prepare_with
  // then puts in the prompt.
  auto preview = chat_handoff::preview(request());
  ASSERT_TRUE(preview) << preview.error().full_message();
  auto prepared = prepare_with(request(), "claude", PrepareOptions{"chain-1", false});
  ASSERT_TRUE(prepared) << prepared.error().full_message();

  ASSERT_TRUE(prepared->handoff_path && prepared->ledger_id);
  const fs::path handoff = *prepared->handoff_path;
  EXPECT_EQ(handoff.parent_path(), corvandel_dir());
  EXPECT_TRUE(handoff.filename().string().starts_with("handoff-")) << handoff;
  // The prompt is the preamble plus the exact contents of the written file, so what the next agent
  // reads and what stays on disk cannot differ.
  EXPECT_EQ(prepared->prompt, prompt_for(read_file(handoff)));
  // The handoff is stored twice: under a name of its own, which stays, and as handoff.md, which
  // holds the latest one.
  EXPECT_EQ(read_file(corvandel_dir() / "handoff.md"), read_file(handoff));
  EXPECT_EQ(timeless(prepared->prompt), timeless(prompt_for(preview->text)));
  EXPECT_EQ(prepared->fidelity, "full");
  EXPECT_NE(read_file(corvandel_dir() / "bridge-notes.md").find("## handoff\n\n# CORVANDEL handoff"),
            std::string::npos);

  auto entries = ledger::list(repo_.root(), std::nullopt);
  ASSERT_TRUE(entries) << entries.error().full_message();
  // Must stop the test when it fails, as front() on an empty list is undefined.
  ASSERT_EQ(entries->size(), 1u);
  const ledger::LedgerEntry& entry = entries->front();
  EXPECT_EQ(entry.id, *prepared->ledger_id);
  EXPECT_EQ(entry.kind, "handoff");
  EXPECT_EQ(entry.status, ledger::LedgerStatus::prepared());
  EXPECT_EQ(entry.source_agent, "codex");
  EXPECT_EQ(entry.source_session, "thread-9");
  EXPECT_EQ(entry.target_agent, "claude");
  EXPECT_EQ(entry.workspace, repo_.root().string());
  EXPECT_EQ(entry.git_branch, "main");
  EXPECT_EQ(entry.git_head, repo_.git({"rev-parse", "--short", "HEAD"}));
  EXPECT_EQ(entry.handoff_path, handoff.string());
  // The digest covers the whole prompt with its preamble, not just the handoff file, so hashing
  // the file alone gives another value.
  EXPECT_EQ(entry.prompt_sha256, util::sha256_hex(prepared->prompt));
  EXPECT_EQ(entry.fidelity, "full");
  EXPECT_TRUE(entry.limitations.empty());
  EXPECT_TRUE(entry.redactions.empty());
  EXPECT_TRUE(entry.note_present);
  EXPECT_EQ(entry.chain_id, "chain-1");
  EXPECT_FALSE(entry.auto_continue);
  // Checked with ASSERT because the next line dereferences the optional.
  ASSERT_TRUE(entry.memory_fingerprint.has_value());
  EXPECT_EQ(entry.memory_fingerprint->size(), 64u);
  EXPECT_GT(entry.memory_saved_chars, 0u);
  EXPECT_EQ(entry.memory_private_dropped, 0u);

  // A second handoff of the project gets a file of its own and handoff.md.
  auto again = prepare(request(), "claude");
  ASSERT_TRUE(again) << again.error().full_message();
  // The two handoffs are made back to back, so a file name built only from a coarse clock would
  // clash here and the first handoff would be overwritten.
  EXPECT_NE(*again->handoff_path, *prepared->handoff_path);
  EXPECT_EQ(read_file(corvandel_dir() / "handoff.md"), read_file(*again->handoff_path));
  // The second preparation adds an entry to the ledger and keeps the first, unlike handoff.md,
  // which is replaced.
  EXPECT_EQ(ledger::list(repo_.root(), std::nullopt)->size(), 2u);
}

// Corvandel's own files in the project never show as changes to stage: the
// folder ignores itself, and neither the project's own .gitignore nor one
// the user put in the folder is touched.
TEST_F(Prepare, AHandoffLeavesTheRepositorysStatusAsItWas) {
  repo_.write(".gitignore", "build/\n");
  repo_.git({"add", ".gitignore"});
  repo_.git({"commit", "-q", "-m", "ignore builds"});
  // The baseline: the project's .gitignore is committed, so any status line after the handoff
  // comes from Corvandel's files.
  ASSERT_EQ(repo_.status(), "");
  ASSERT_TRUE(prepare(request(), "claude"));
  // Makes sure files were written at all; otherwise the clean status below would prove nothing.
  ASSERT_TRUE(fs::exists(corvandel_dir() / "ledger.jsonl"));
  EXPECT_EQ(repo_.status(), "");
  EXPECT_EQ(read_file(repo_.root() / ".gitignore"), "build/\n");
  // A line with only * ignores everything in the folder, the .gitignore itself included, so the
  // folder does not show up as untracked.
  EXPECT_NE(read_file(corvandel_dir() / ".gitignore").find("\n*\n"), std::string::npos);

  // The file now has the user's own first line. The second handoff must leave it byte for byte,
  // neither replacing it nor adding to it.
  repo_.write(".corvandel/.gitignore", "# mine\n*\n");
  ASSERT_TRUE(prepare(request(), "claude"));
  EXPECT_EQ(read_file(corvandel_dir() / ".gitignore"), "# mine\n*\n");
}

TEST_F(Prepare, TheBranchIsNoneForADetachedHeadAndBothGitFactsOutsideGit) {
  // A detached HEAD still points at a commit but at no branch, so the entry keeps git_head and has
  // no git_branch.
  repo_.git({"checkout", "-q", "--detach"});
  auto detached = prepare_with(request(), "claude", PrepareOptions{std::nullopt, true});
  ASSERT_TRUE(detached) << detached.error().full_message();
  auto entries = ledger::list(repo_.root(), std::nullopt).value();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].git_branch, std::nullopt);
  EXPECT_EQ(entries[0].git_head, repo_.git({"rev-parse", "--short", "HEAD"}));
  EXPECT_TRUE(entries[0].auto_continue);
  EXPECT_EQ(entries[0].chain_id, std::nullopt);

  // This folder lies beside the repository, not inside it, so git finds no facts for it. The
  // handoff is still prepared and recorded.
  const fs::path plain = world_.root() / "plain";
  fs::create_directories(plain);
  TranscriptHandoff outside = request();
  outside.project = plain.string();
  ASSERT_TRUE(prepare(outside, "claude"));
  // The ledger belongs to the project folder: this list has one entry although the repository's
  // ledger already holds another.
  entries = ledger::list(plain, std::nullopt).value();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].git_branch, std::nullopt);
  EXPECT_EQ(entries[0].git_head, std::nullopt);
}

TEST_F(Prepare, RefusalsComeInTheirOrderAndWriteNothing) {
  // Without a user message this transcript is refused by build_doc. Paired with a bad target, it
  // shows which of the two checks comes first.
  TranscriptHandoff no_user = request();
  no_user.messages = {{"assistant", "Hello"}};
  TranscriptHandoff still_changing = request();
  still_changing.messages.push_back({"user", std::string(kStillChanging)});
  struct Case {
    std::string what;
    TranscriptHandoff request;
    std::string target;
    bool auto_continue;
    std::string error;
  };
  // The order these rows pin: the target's name first, with spaces and case ignored for Freebuff,
  // then the transcript, then whether source and target are the same agent. In the third row both
  // the transcript and the target "codex" are wrong, and the transcript's sentence wins. The last
  // row passes all of these and is refused only because its auto flag is on.
  const std::vector<Case> cases = {
      {"Freebuff in any case, before the transcript", no_user, " FreeBuff ", false, std::string(kFreebuffRefusal)},
      {"an unknown target, before the transcript", no_user, "nobody", false,
       model::agent_name_from_str("nobody").error().message()},
      {"the transcript before the same agent", no_user, "codex", false, "this chat has no messages to hand off yet"},
      {"the source agent itself", request(), "CODEX", false, std::string(kSameAgent)},
      {"a text redaction still changes, with auto", still_changing, "claude", true, std::string(kStillSecret)},
  };
  for (const Case& c : cases) {
    auto prepared = prepare_with(c.request, c.target, PrepareOptions{"chain", c.auto_continue});
    ASSERT_FALSE(prepared) << c.what;
    EXPECT_EQ(prepared.error().full_message(), c.error) << c.what;
    // Checked after each row in the same repository, so a row that wrote something fails under its
    // own description.
    EXPECT_FALSE(fs::exists(corvandel_dir())) << c.what;
    EXPECT_FALSE(fs::exists(user_notes())) << c.what;
  }
  // Without auto the same text is prepared.
  auto reviewed = prepare_with(still_changing, "claude", PrepareOptions{});
  ASSERT_TRUE(reviewed) << reviewed.error().full_message();
  EXPECT_FALSE(ledger::list(repo_.root(), std::nullopt).value().front().auto_continue);
}

TEST_F(Prepare, WithoutAProjectOnlyTheMemorySaveHappens) {
  TranscriptHandoff chat = request();
  // An empty project counts as none, so the repository is no longer named and must stay untouched.
  // The home folder then appears in the Project row, but no handoff file is written into it.
  chat.project = "";
  auto prepared = prepare(chat, "claude");
  ASSERT_TRUE(prepared) << prepared.error().full_message();
  EXPECT_EQ(prepared->handoff_path, std::nullopt);
  EXPECT_EQ(prepared->ledger_id, std::nullopt);
  EXPECT_TRUE(prepared->prompt.starts_with(std::string(kPromptPreamble) + "\n\n# CORVANDEL handoff\n"));
  EXPECT_NE(prepared->prompt.find("| Project | " + (world_.root() / "home").string() + " |"), std::string::npos)
      << "the home folder stands in for the project";
  EXPECT_FALSE(fs::exists(corvandel_dir()));
  // The user's memory holds it; no handoff file or ledger anywhere.
  for (const fs::path& name : files_in(world_.corvandel_home())) {
    EXPECT_FALSE(name.string().starts_with("handoff") || name.string().starts_with("ledger")) << name;
  }
  EXPECT_NE(read_file(user_notes()).find("## handoff\n\n# CORVANDEL handoff"), std::string::npos);
}

TEST_F(Prepare, ALedgerThatCannotBeAppendedFailsThePreparationAndTheFilesStay) {
  // A folder in the ledger's place makes opening it for appending fail for any user, even one whom
  // file permissions would not stop.
  fs::create_directories(corvandel_dir() / "ledger.jsonl");
  auto prepared = prepare(request(), "claude");
  ASSERT_FALSE(prepared);
  // The handoff files are written before the ledger entry and are not removed when that entry
  // fails. An error from prepare therefore does not mean that nothing was written, unlike the
  // refusals above.
  EXPECT_TRUE(fs::exists(corvandel_dir() / "handoff.md"));
  EXPECT_TRUE(fs::is_directory(corvandel_dir() / "ledger.jsonl"));
}

}  // namespace
}  // namespace corvandel::chat_handoff
