/*
 * Checks how the tool list of a stdio server is fetched, from the helpers that work on names, JSON
 * values and lines up to a real child process. The first tests call the helpers directly, with a
 * plain file in place of the server's output. The ToolListProbe tests start a fake server from a
 * PATH folder and compare two sides of the exchange: the list or fixed sentence that comes back,
 * and the record file the server writes. The first line of that file holds facts about the
 * server's process, and cleanup checks take the process ID from it.
 */
#include "core/memory/tools_list/tools_list.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/base/util/fd.h"
#include "core/memory/tools_list/exchange.h"
#include "tests/support/memory_fixtures.h"
#include "tests/support/test_support.h"

namespace corvandel::memory::tools_list {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using corvandel::testing::TempDir;
using corvandel::testing::wait_until;

// Refusal goes by more than the exact name. Case and a trailing ".exe" don't help ("NODE.exe" is
// refused as "node" is), and a name that begins with "python" is refused whatever follows, so
// "pythonic" fails while "py" and "pytho", which stop short of it, pass.
TEST(PlainBinaryName, RefusesShellsInterpretersAndOddNames) {
  struct Case {
    const char* name;
    bool plain;
  } cases[] = {
      {"memory-server", true}, {"mem0_mcp", true},    {"server.exe", true},  {"py", true},
      {"pytho", true},      {"python3", false},
      {"", false},          {"-server", false},     {".hidden", false},    {"my server", false},
      {"a/b", false},       {"npx", false},         {"node", false},       {"uvx", false},
      {"bash", false},      {"NODE.exe", false},    {"Powershell", false}, {"python", false},
      {"Python3.12", false}, {"python3.12.exe", false}, {"pythonic", false}, {"sudo", false},
  };
  for (const auto& c : cases) EXPECT_EQ(plain_binary_name(c.name), c.plain) << c.name;
}

// The first flag of the pair is for writing, the second for reading. The match looks inside the
// name and ignores case: "thread" contains "read" and so counts as reading, and "Remember_This"
// counts as writing.
TEST(CapabilitiesFromNames, GuessesFromVerbsInsideNames) {
  using Pair = std::pair<bool, bool>;
  EXPECT_EQ(capabilities_from_names({"add_memory", "search_memory"}), (Pair{true, true}));
  EXPECT_EQ(capabilities_from_names({"thread"}), (Pair{false, true}));
  EXPECT_EQ(capabilities_from_names({"Remember_This"}), (Pair{true, false}));
  EXPECT_EQ(capabilities_from_names({"ping", "status"}), (Pair{false, false}));
  EXPECT_EQ(capabilities_from_names({}), (Pair{false, false}));
}

TEST(ToolListMessages, AreTheExactLines) {
  // nlohmann::json keeps object keys sorted, so the dumped text is alphabetical whatever order the
  // message was built in. The client version is part of the literal and has to change here
  // together with the message.
  EXPECT_EQ(detail::initialize_message().dump(),
            R"({"id":1,"jsonrpc":"2.0","method":"initialize","params":{"capabilities":{},"clientInfo":{"name":"corvandel","version":"0.10.2"},"protocolVersion":"2024-11-05"}})");
  // A JSON-RPC notification has no id, so no reply to it is to be waited for.
  EXPECT_EQ(detail::initialized_message().dump(), R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  EXPECT_EQ(detail::tools_list_message().dump(), R"({"id":2,"jsonrpc":"2.0","method":"tools/list","params":{}})");
}

TEST(ToolNames, KeepsWellFormedNamesOfTheFirst200Entries) {
  json tools = json::array();
  tools.push_back({{"name", "first"}});
  tools.push_back({{"name", 7}});
  tools.push_back("not an object");
  tools.push_back({{"name", ""}});
  // A name of 120 characters is still well formed: the count of 197 below only works out if this
  // entry is kept.
  tools.push_back({{"name", std::string(120, 'a')}});
  // With the five entries above, the first 200 end at t194, because 5 + 195 = 200. The remaining
  // t195 to t299 must not be looked at.
  for (int i = 0; i < 300; ++i) tools.push_back({{"name", "t" + std::to_string(i)}});
  auto names = detail::tool_names({{"result", {{"tools", tools}}}});
  ASSERT_TRUE(names);
  ASSERT_EQ(names->size(), 197u);  // 200 entries looked at, three of them unusable
  EXPECT_EQ(names->front(), "first");
  EXPECT_EQ(names->back(), "t194");

  // A "tools" value that is not an array, or is absent, is a failure, while an empty array is a
  // valid answer with no tools.
  EXPECT_EQ(detail::tool_names({{"result", {{"tools", json::object()}}}}).error(), kNotListed);
  EXPECT_EQ(detail::tool_names({{"result", json::object()}}).error(), kNotListed);
  EXPECT_EQ(*detail::tool_names({{"result", {{"tools", json::array()}}}}), std::vector<std::string>{});
}

// The reply wait over a file holding the server's output.
TEST(WaitFor, HoldsLinesToTheLimitAndTellsWhyItStopped) {
  // The "pad" string is left open on purpose; padded() fills it and closes it.
  const std::string reply = R"({"id":2,"jsonrpc":"2.0","result":{"tools":[]},"pad":")";
  auto padded = [&](std::size_t length) {
    // The two bytes taken off are the closing quote and brace, so the line is exactly `length`
    // bytes without its line feed. `length` must be at least reply.size() + 2, or the unsigned
    // subtraction wraps around.
    return reply + std::string(length - reply.size() - 2, 'x') + "\"}";
  };
  // Far enough away that the rows using it end for a reason other than time.
  const auto later = detail::Clock::now() + testing::kUnhurried;
  // The first two rows fix the limit as inclusive: kLineLimit bytes pass and one more does not,
  // with the line feed not counted. The last row holds a fitting reply, but its deadline has
  // already come when wait_for starts, so the deadline wins.
  struct Case {
    std::string output;
    std::optional<std::string_view> sentence;  // none: the reply arrives
    detail::Clock::time_point deadline;
  } cases[] = {
      {padded(detail::kLineLimit) + "\n", std::nullopt, later},
      {padded(detail::kLineLimit + 1) + "\n", kCouldNotRead, later},
      {R"({"id":"2","jsonrpc":"2.0","result":{}})" "\n", kCouldNotRead, later},  // skipped, then the end
      {R"({"id":2,"jsonrpc":"2.0","result":{}})", kCouldNotRead, later},          // cut off before its line feed
      {R"({"id":2,"jsonrpc":"2.0","error":{"code":1}})" "\n", kNotListed, later},
      {R"({"id":2,"jsonrpc":"2.0","result":{}})" "\n", kNotListed, detail::Clock::now()},
  };
  TempDir folder;
  for (const auto& c : cases) {
    // Each case replaces the file and opens it anew, so reading starts at its first byte. The end
    // of the file plays the part of a server closing its output.
    corvandel::testing::write_file(folder / "output", c.output);
    auto output = util::open_fd((folder / "output").c_str(), O_RDONLY);
    // Stands in for the server's standard input, which wait_for also takes.
    auto input = util::open_fd("/dev/null", O_WRONLY);
    ASSERT_TRUE(output && input);
    // The reader takes over the output descriptor. The input descriptor stays owned here and is
    // only lent to wait_for by number.
    detail::LineReader reader(std::move(*output));
    std::stop_source never;
    auto got = detail::wait_for(reader, input->get(), c.deadline, 2, never.get_token());
    if (c.sentence) {
      // Some outputs are as long as the line limit, so only their start is printed.
      ASSERT_FALSE(got) << c.output.substr(0, 60);
      EXPECT_EQ(got.error(), *c.sentence) << c.output.substr(0, 60);
    } else {
      EXPECT_TRUE(got) << c.output.substr(0, 60);
    }
  }
}

// A private home, a project, and a PATH folder outside the project that
// holds the fake server under a plain name.
class ToolListProbe : public corvandel::testing::MemoryScanTest {
 protected:
  void SetUp() override {
    MemoryScanTest::SetUp();
    fs::create_directories(bin());
    fs::copy_file(CORVANDEL_FAKE_MCP_SERVER, bin() / "memory-server");
    fs::permissions(bin() / "memory-server", fs::perms(0755));
    // The relative entry comes first, so a test that finds memory-server also shows that the
    // lookup gets past such a folder.
    input_.path_dirs = {fs::path("relative/folder"), bin()};
  }

  fs::path bin() const { return root_.path() / "bin"; }
  fs::path record() const { return root_.path() / "record.jsonl"; }

  // The first argument picks the fake server's behaviour, and in the modes that list given tools
  // the rest are their names. FAKE_RECORD tells it where to write its record.
  discover::SpawnSpec spec(std::vector<std::string> args, std::string program = "memory-server") const {
    return discover::SpawnSpec{std::move(program), std::move(args), {{"FAKE_RECORD", record().string()}}};
  }

  // A record that was never written gives an empty list, because the loop ends at once on a stream
  // that did not open.
  std::vector<std::string> recorded_lines() const {
    std::vector<std::string> lines;
    std::ifstream in(record());
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  // at() throws when the server recorded nothing, which fails the test instead of reading past the
  // end.
  json server_facts() const { return json::parse(recorded_lines().at(0)); }

  // Nothing of the probe's server may remain: the leader reaped (no
  // zombie left in our process table) and no live member in its group.
  void expect_nothing_left(pid_t leader) const {
    // A zombie keeps its /proc entry until its parent waits for it, so the entry vanishing proves
    // the leader was reaped.
    wait_until([&] { return !fs::exists("/proc/" + std::to_string(leader)); });
    // Signal 0 sends nothing and only asks whether the group exists. It also succeeds for a group
    // of zombies, hence the second check.
    wait_until([&] { return ::killpg(leader, 0) != 0 || no_live_member(leader); });
  }

  static bool no_live_member(pid_t group) {
    for (const auto& entry : fs::directory_iterator("/proc")) {
      std::ifstream stat(entry.path() / "stat");
      std::string text;
      // Entries that are not processes, and processes that ended during the scan, have no readable
      // stat file and are skipped.
      if (!std::getline(stat, text)) continue;
      // The command name in parentheses may itself hold spaces or parentheses, so the fields are
      // read from after the last one. "42 (a b) S 1 42" becomes "S 1 42": state, parent, group.
      std::istringstream fields(text.substr(text.rfind(')') + 2));
      char state = 0;
      pid_t parent = 0;
      pid_t member_group = 0;
      fields >> state >> parent >> member_group;
      if (member_group == group && state != 'Z') return false;
    }
    return true;
  }

};

TEST_F(ToolListProbe, ReadsTheToolsThroughServerChatterAndRefusesItsRequests) {
  auto listed = list_stdio_tools(spec({"chatty", "add_memory", "search_memory"}), input_);
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ(*listed, (std::vector<std::string>{"add_memory", "search_memory"}));

  auto lines = recorded_lines();
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[1], detail::initialize_message().dump());
  // The fake server sends a request of its own while the client still waits for the answer to
  // initialize. The refusal repeats the server's id, and -32601 is JSON-RPC's code for an unknown
  // method.
  EXPECT_EQ(lines[2],
            R"({"error":{"code":-32601,"message":"Corvandel only reads the tool list"},"id":"r-7","jsonrpc":"2.0"})");
  EXPECT_EQ(lines[3], detail::initialized_message().dump());
  EXPECT_EQ(lines[4], detail::tools_list_message().dump());

  const json facts = server_facts();
  EXPECT_EQ(facts["cwd"], home().string());
  EXPECT_EQ(facts["pgid"], facts["pid"]) << "the server leads a group of its own";
  // Besides the variable from the spec, only HOME and PATH reach the server, and only if the test
  // process has them.
  std::vector<std::string> expected_env{"FAKE_RECORD"};
  if (::getenv("HOME") != nullptr) expected_env.push_back("HOME");
  if (::getenv("PATH") != nullptr) expected_env.push_back("PATH");
  std::sort(expected_env.begin(), expected_env.end());
  EXPECT_EQ(facts["env"].get<std::vector<std::string>>(), expected_env);
  expect_nothing_left(facts["pid"].get<pid_t>());
}

TEST_F(ToolListProbe, ServersThatMisbehaveGiveTheirSentence) {
  struct Case {
    const char* mode;
    std::string_view sentence;
  } cases[] = {
      {"die", kCouldNotRead},      {"garbage", kCouldNotRead}, {"flood", kCouldNotRead},
      {"error", kNotListed},       {"no-tools", kNotListed},
  };
  for (const auto& c : cases) {
    // Without this, server_facts() could pick up the process ID of the previous case's server.
    fs::remove(record());
    auto listed = list_stdio_tools(spec({c.mode}), input_);
    ASSERT_FALSE(listed) << c.mode;
    EXPECT_EQ(listed.error(), c.sentence) << c.mode;
    expect_nothing_left(server_facts()["pid"].get<pid_t>());
  }
}

TEST_F(ToolListProbe, LooksAtTheFirst200ToolsAndSkipsUnfitNames) {
  auto listed = list_stdio_tools(spec({"many"}), input_);
  ASSERT_TRUE(listed) << listed.error();
  // Ending at tool_199 with 198 names means that two of the first 200 entries were dropped.
  EXPECT_EQ(listed->size(), 198u);
  EXPECT_EQ(std::count(listed->begin(), listed->end(), "tool_5"), 0);
  EXPECT_EQ(listed->back(), "tool_199");
}

TEST_F(ToolListProbe, AServerThatStallsIsKilledWithItsGroupAtTheDeadline) {
  // Built by hand because list_stdio_tools takes no deadline, and this test needs a short one.
  util::Command command((bin() / "memory-server").string());
  command.arg("stall").env("FAKE_RECORD", record().string()).current_dir(home());
  command.stdin_mode(util::Stdio::Piped).stdout_mode(util::Stdio::Piped).stderr_mode(util::Stdio::Null);
  // Zero makes the server the leader of a new group, so that a signal to the group also reaches
  // the children it starts.
  command.process_group(0);
  auto listed = detail::list_tools_from_command(command, detail::Clock::now() + std::chrono::seconds(2));
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error(), kNotListed);
  // A server that a loaded machine had not even started by then leaves
  // nothing to look at.
  const auto lines = recorded_lines();
  if (lines.empty()) return;
  expect_nothing_left(server_facts()["pid"].get<pid_t>());
  for (const auto& line : lines) {
    // Children the server started are recorded on lines of their own, and each of them must be
    // dead too.
    if (line.starts_with(R"({"child")")) corvandel::testing::wait_until_dead(json::parse(line)["child"].get<pid_t>());
  }
}

TEST_F(ToolListProbe, StartsNothingButANativeExecutableOnPathOutsideTheProject) {
  corvandel::testing::write_script(bin() / "script-server", "exec sleep 100\n");
  fs::create_symlink("/bin/sh", bin() / "linked-server");
  fs::create_directories(project() / "bin");
  fs::copy_file(CORVANDEL_FAKE_MCP_SERVER, project() / "bin" / "project-server");
  fs::permissions(project() / "bin" / "project-server", fs::perms(0755));
  // The project's folder is put on PATH so that project-server can be found there and is refused
  // for its location.
  input_.path_dirs.push_back(project() / "bin");
  fs::create_symlink(bin() / "memory-server", bin() / "tool-link");

  struct Case {
    std::string program;
    std::string_view sentence;
  } cases[] = {
      {"npx", kLeftAlone},           {"bash", kLeftAlone},          {"python3.11", kLeftAlone},
      {"script-server", kLeftAlone},  // "#!" is no native executable
      {"linked-server", kLeftAlone},  // resolves to "sh"
      {"project-server", kLeftAlone},  // inside the project
      {"missing-server", kLeftAlone},
  };
  for (const auto& c : cases) {
    auto listed = list_stdio_tools(spec({"tools", "x"}, c.program), input_);
    ASSERT_FALSE(listed) << c.program;
    EXPECT_EQ(listed.error(), c.sentence) << c.program;
  }
  // The arguments are ones the fake server answers normally, so any start would have left a
  // record.
  EXPECT_FALSE(fs::exists(record())) << "nothing was started";

  // A link with a plain name to a native executable outside the project is started.
  auto linked = list_stdio_tools(spec({"tools", "x"}, "tool-link"), input_);
  ASSERT_TRUE(linked) << linked.error();
  EXPECT_EQ(*linked, std::vector<std::string>{"x"});
}

TEST_F(ToolListProbe, AProjectThatDoesNotResolveLeavesTheServerAlone) {
  // This folder is never created. Without a resolved project, no program can be shown to lie
  // outside it, so nothing is started.
  input_.project = root_.path() / "gone";
  auto listed = list_stdio_tools(spec({"tools", "x"}), input_);
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error(), kLeftAlone);
}

TEST_F(ToolListProbe, AServerThatCannotStartSaysSo) {
  // With no execute bit the file is still picked from PATH and the failure comes from starting it,
  // which is why the sentence is not kLeftAlone.
  fs::permissions(bin() / "memory-server", fs::perms(0644));
  auto listed = list_stdio_tools(spec({"tools", "x"}), input_);
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error(), kCouldNotStart);
}

}  // namespace
}  // namespace corvandel::memory::tools_list
