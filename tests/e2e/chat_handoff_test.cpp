// The chat handoff commands through the command harness, a whole process
// with a private HOME and Corvandel home, the memory bridge's files
// backend and a git repository of the test's own as the chat's project:
// preview, prepare and outcome, then the ledger as its lines and as
// corvandel-probe lists it.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/base/process_group/process_group.h"
#include "core/base/util/digest.h"
#include "core/base/util/json.h"
#include "core/base/util/process.h"
#include "core/work/chat_handoff/chat_handoff.h"
#include "core/work/ledger/ledger.h"
#include "tests/support/command_harness.h"
#include "tests/support/git_fixture.h"
#include "tests/support/test_support.h"

namespace corvandel {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using corvandel::testing::read_file;

// Drives the chat handoff commands in a separate harness process and checks both their answers and
// what they leave on disk. Each test builds a request, sends it through the harness and then reads
// the project's .corvandel folder. The main path goes from preview, which leaves no files, to
// prepare, which writes the handoff and a first ledger line, to outcome, which adds a second line
// under the ledger id that prepare returned. The remaining tests cover refusals, an interrupted
// launch and a chat without a project. The small helpers split the ledger into lines, run the
// probe and blank out the one row that varies with time.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t end = text.find('\n', start);
    // Without a further newline, end is npos and the count runs far past the text, so substr stops
    // at the end. "a\nb\n" and "a\nb" both give two lines, as a final newline adds no empty one.
    lines.push_back(text.substr(start, end - start));
    start = end == std::string::npos ? text.size() : end + 1;
  }
  return lines;
}

// A header's value ends at a quote, and the next pass reads what follows
// as an assignment's value: this text still changes when the rendered
// handoff is redacted once more.
constexpr std::string_view kStillChanging = "send x-api-key: #'abcd with it";

// What `corvandel-probe ledger list <project>` prints.
std::string probe_ledger_list(const fs::path& project) {
  util::Command command(CORVANDEL_PROBE_BINARY);
  command.args({"ledger", "list", project.string()});
  command.stdout_mode(util::Stdio::Piped).stderr_mode(util::Stdio::Piped).stdin_mode(util::Stdio::Null);
  command.process_group(0);
  auto collected = process_group::bounded::collect(util::spawn(command).value(), testing::kUnhurried, 1 << 20);
  EXPECT_TRUE(collected.has_value());
  EXPECT_EQ(util::exit_code(collected->status), 0) << collected->err;
  return collected->out;
}

// The rendered text without its creation time, which differs between two
// renderings of one request.
std::string timeless(const std::string& text) {
  const std::size_t row = text.find("| Extracted | ");
  if (row == std::string::npos) return text;
  // The newline itself is kept, so the row becomes an empty line: "a\n| Extracted | now |\nb"
  // turns into "a\n\nb".
  return text.substr(0, row) + text.substr(text.find('\n', row));
}

// GoogleTest builds a new fixture for each test, so no ledger carries over from one test to
// another. dir_ has to stay declared before harness_, whose initializer uses its path.
class ChatHandoffCommands : public ::testing::Test {
 protected:
  // A complete request that tests vary through `more`. The update replaces whole top-level values,
  // so an empty "messages" array drops both default messages. It can't remove a key; a test that
  // needs one absent erases it afterwards.
  json request(const json& more = json::object()) const {
    json made{{"sourceAgent", "codex"},
              {"sessionId", "thread-7"},
              {"project", repo_.root().string()},
              {"messages",
               {{{"role", "user"}, {"text", "Refactor the parser"}},
                {{"role", "assistant"}, {"text", "Changed the parser.\nNext: run the tests"}}}},
              {"toolCalls", 2},
              {"note", "mind the cache"}};
    made.update(more);
    return made;
  }
  fs::path ledger_file() const { return repo_.root() / ".corvandel" / "ledger.jsonl"; }

  corvandel::testing::TempDir dir_;
  corvandel::testing::GitRepo repo_;
  corvandel::testing::CommandHarness harness_{CORVANDEL_HARNESS_BINARY, dir_.path(),
                                   {.env = {{"CORVANDEL_MEMORY_BACKEND", "files"},
                                            {"CORVANDEL_MEMORY_NATIVE_CAPTURE", std::nullopt},
                                            {"CORVANDEL_MEMORY_NOTE_MODEL", std::nullopt}}}};
};

TEST_F(ChatHandoffCommands, PreviewPrepareAndOutcomeLeaveTheHandoffAndItsTwoLedgerLines) {
  // Gives the working tree a change, which the rendered text must list further down.
  repo_.write("tracked.txt", "first\nchanged\n");

  const json preview = harness_.result_of("chat_handoff_preview", {{"request", request()}});
  // Comparing vectors checks the order of the keys too. The parsed json can't show it, because its
  // objects sort their keys.
  EXPECT_EQ(harness_.last_result_keys(), (std::vector<std::string>{"text", "redactions", "fidelity", "limitations"}));
  EXPECT_EQ(preview["fidelity"], "partial");
  EXPECT_EQ(preview["limitations"],
            json::array({"2 tool call(s) ran in the source chat; their output is not included."}));
  const std::string text = preview["text"];
  EXPECT_NE(text.find("| Git HEAD | " + repo_.git({"rev-parse", "--short", "HEAD"}) + " |"), std::string::npos);
  EXPECT_NE(text.find("- tracked.txt\n"), std::string::npos) << text;
  // This holds only while nothing has been prepared, so the preview has to come first in this
  // test.
  EXPECT_FALSE(fs::exists(repo_.root() / ".corvandel")) << "a preview writes nothing";
  // The window's document names the window's controls, not a flag.
  EXPECT_EQ(text.find("--include-transcript"), std::string::npos) << text;
  EXPECT_NE(text.find("hand off again and say what in the note for the next agent"), std::string::npos) << text;

  const json prepared = harness_.result_of(
      "chat_handoff_prepare", {{"request", request()}, {"target", "claude"}, {"chainId", "chain-1"}});
  EXPECT_EQ(harness_.last_result_keys(),
            (std::vector<std::string>{"prompt", "redactions", "fidelity", "handoffPath", "ledgerId"}));
  const std::string prompt = prepared["prompt"];
  const fs::path handoff = prepared["handoffPath"].get<std::string>();
  EXPECT_EQ(handoff.parent_path(), repo_.root() / ".corvandel");
  // The returned prompt must be derivable from the file as written, so an agent given either one
  // sees the same handoff.
  EXPECT_EQ(prompt, chat_handoff::prompt_for(read_file(handoff)));
  // Preview and prepare render at different moments, so the creation row is removed from both
  // sides before they are compared.
  EXPECT_EQ(timeless(prompt), timeless(chat_handoff::prompt_for(text)));
  EXPECT_EQ(read_file(repo_.root() / ".corvandel" / "handoff.md"), read_file(handoff));
  EXPECT_NE(read_file(repo_.root() / ".corvandel" / "bridge-notes.md").find("## handoff\n\n# CORVANDEL handoff"),
            std::string::npos);

  // Sends an error along with a successful launch. The comparison of the second ledger line below
  // proves that the error text is not recorded.
  const json recorded = harness_.call("chat_handoff_outcome", {{"project", repo_.root().string()},
                                                               {"ledgerId", prepared["ledgerId"]},
                                                               {"launched", true},
                                                               {"error", "dropped when launched"}});
  ASSERT_EQ(recorded["ok"], true) << recorded.dump();
  EXPECT_EQ(recorded["result"], nullptr);

  const std::vector<std::string> lines = lines_of(read_file(ledger_file()));
  // Stops the test here on a wrong count, since both lines are indexed below. Recording the
  // outcome adds a line and leaves the prepared one in place.
  ASSERT_EQ(lines.size(), 2u);
  const ledger::LedgerEntry first = ledger::parse_line(lines[0]).value();
  // Parsing and writing back must give the same bytes, so neither a field nor its position is lost
  // on the way.
  EXPECT_EQ(ledger::to_line(first), lines[0]);
  EXPECT_EQ(first.id, prepared["ledgerId"]);
  EXPECT_EQ(first.kind, "handoff");
  EXPECT_EQ(first.status, ledger::LedgerStatus::prepared());
  EXPECT_EQ(first.source_agent, "codex");
  EXPECT_EQ(first.source_session, "thread-7");
  EXPECT_EQ(first.target_agent, "claude");
  EXPECT_EQ(first.workspace, repo_.root().string());
  EXPECT_EQ(first.git_branch, "main");
  EXPECT_EQ(first.git_head, repo_.git({"rev-parse", "--short", "HEAD"}));
  EXPECT_EQ(first.handoff_path, handoff.string());
  // The hash covers the whole prompt as returned to the caller, not the handoff file's text.
  EXPECT_EQ(first.prompt_sha256, util::sha256_hex(prompt));
  EXPECT_EQ(first.fidelity, "partial");
  EXPECT_EQ(first.limitations, preview["limitations"].get<std::vector<std::string>>());
  EXPECT_TRUE(first.note_present);
  EXPECT_EQ(first.chain_id, "chain-1");
  EXPECT_FALSE(first.auto_continue);
  EXPECT_TRUE(first.memory_fingerprint.has_value());
  EXPECT_GT(first.memory_saved_chars, 0u);

  ledger::LedgerEntry launched = first;
  launched.status = ledger::LedgerStatus::launched();
  // The time of the second line can't be predicted, so it is copied from that line. Everything
  // else must equal the first entry apart from the status.
  launched.ts = ledger::parse_line(lines[1]).value().ts;
  EXPECT_EQ(lines[1], ledger::to_line(launched));
  // Two lines with one id are listed as a single entry in its latest state, here launched.
  EXPECT_EQ(probe_ledger_list(repo_.root()), util::to_compact(json::array({ledger::to_value(launched)})) + "\n");
}

TEST_F(ChatHandoffCommands, RefusalsAnswerTheirSentenceAndWriteNothing) {
  struct Case {
    std::string cmd;
    json args;
    std::string error;
  };
  // Some cases differ from an accepted request in one detail. " FreeBuff " shows that spaces and
  // capitals don't get a target past its refusal, and the note that still changes under redaction
  // is refused here with `auto` set.
  const std::vector<Case> cases = {
      {"chat_handoff_preview", {{"request", json{{"messages", json::array()}}}},
       "invalid args `request` for command `chat_handoff_preview`: missing field `sourceAgent`"},
      {"chat_handoff_preview", {{"request", request({{"toolCalls", -1}})}},
       "invalid args `request` for command `chat_handoff_preview`: field `toolCalls`: invalid value: integer `-1`, "
       "expected u64"},
      {"chat_handoff_preview", {{"request", request({{"messages", json::array()}})}},
       "this chat has no messages to hand off yet"},
      {"chat_handoff_prepare", {{"request", request()}, {"target", "codex"}}, "choose a different agent for handoff"},
      {"chat_handoff_prepare", {{"request", request()}, {"target", " FreeBuff "}},
       std::string(chat_handoff::kFreebuffRefusal)},
      {"chat_handoff_prepare",
       {{"request", request({{"note", std::string(kStillChanging)}})}, {"target", "claude"}, {"auto", true}},
       std::string(chat_handoff::kStillSecret)},
      {"chat_handoff_outcome", {{"project", "relative/project"}, {"ledgerId", "x"}, {"launched", true}},
       "project folder must be absolute"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(harness_.error_of(c.cmd, c.args), c.error) << c.cmd << " " << c.args.dump();
    // Checked after each case, so the first failure names the command that wrote something. The
    // folder would remain and fail the later cases as well.
    EXPECT_FALSE(fs::exists(repo_.root() / ".corvandel")) << c.cmd << " " << c.args.dump();
  }
}

// Uses the same note as the refused case above, but leaves out `auto`, and the handoff goes
// through.
TEST_F(ChatHandoffCommands, WithoutAutoASecretLookingTextIsPreparedAndAnInterruptedLaunchIsRecorded) {
  const json prepared = harness_.result_of(
      "chat_handoff_prepare", {{"request", request({{"note", std::string(kStillChanging)}})}, {"target", "claude"}});
  ASSERT_TRUE(prepared["ledgerId"].is_string()) << prepared.dump();
  // An unknown id must be refused without leaving an entry; the count of one below would show it.
  EXPECT_EQ(harness_.error_of("chat_handoff_outcome",
                              {{"project", repo_.root().string()}, {"ledgerId", "nope"}, {"launched", false}}),
            "no ledger entry with id nope");
  EXPECT_EQ(harness_.call("chat_handoff_outcome", {{"project", repo_.root().string()},
                                                   {"ledgerId", prepared["ledgerId"]},
                                                   {"launched", false}})["ok"],
            true);
  const auto entries = ledger::list(repo_.root(), std::nullopt).value();
  ASSERT_EQ(entries.size(), 1u);
  // The outcome gave no error text, so a launch reported as false gets this default message.
  EXPECT_EQ(entries[0].status, ledger::LedgerStatus::failed("Launch interrupted"));
  EXPECT_FALSE(entries[0].auto_continue);
}

TEST_F(ChatHandoffCommands, WithoutAProjectNothingIsWrittenAndBothPathsAreNull) {
  json chat = request();
  // Overriding through request() could only change the value, so the key is erased here.
  chat.erase("project");
  const json prepared = harness_.result_of("chat_handoff_prepare", {{"request", chat}, {"target", "claude"}});
  EXPECT_EQ(prepared["handoffPath"], nullptr);
  EXPECT_EQ(prepared["ledgerId"], nullptr);
  // With no project named, no other folder may be chosen in its place: not the repository, nor
  // "project" or "HOME" under the temporary directory.
  EXPECT_FALSE(fs::exists(repo_.root() / ".corvandel"));
  EXPECT_FALSE(fs::exists(dir_.path() / "project" / ".corvandel"));
  EXPECT_FALSE(fs::exists(dir_.path() / "HOME" / ".corvandel"));
}

}  // namespace
}  // namespace corvandel
