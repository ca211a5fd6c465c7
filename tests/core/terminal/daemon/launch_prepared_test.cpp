/*
 * Follows a launch from the side that prepares it to the daemon that runs it. from_launch turns a
 * TerminalLaunch into a plain description, JSON carries it across, and into_launch checks it
 * against the session's spec and builds a launch on top of the daemon's own environment. The tests
 * fix the order of the refusals, the size limits, what is passed on or dropped on the way, and
 * which JSON the reader takes. into_launch consumes its object, so the helpers hand it copies.
 */
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/base/util/json.h"
#include "core/terminal/daemon/prepared_launch.h"
#include "tests/support/test_support.h"

namespace corvandel::daemon {
namespace {

namespace fs = std::filesystem;
using desktop_handoff::Origin;
using desktop_handoff::ProviderSessionBindingSnapshot;
using model::AgentName;
using terminal::TerminalLaunch;
using terminal::TerminalTarget;

// The default folder equals the one in codex_provider(), because an agent launch is refused when
// the two differ.
SessionSpec spec_for(TerminalTarget target, fs::path cwd = "/work/app") {
  return SessionSpec{target, std::move(cwd), 80, 24, true, std::nullopt};
}

// The first member is the binding token, and it has the form of a UUID because into_launch refuses
// other text. The defaults agree with spec_for(), so a test changes only the member it is about.
ProviderSessionBindingSnapshot codex_provider(fs::path cwd = "/work/app") {
  return ProviderSessionBindingSnapshot{"0f8b6c1e-4a52-4d3e-9b7a-2c1d0e9f8a7b",
                                        AgentName::Codex,
                                        "/usr/bin/codex",
                                        "/home/u/.codex",
                                        "0.9.1",
                                        std::move(cwd),
                                        std::nullopt,
                                        Origin{Origin::Untracked{""}}};
}

// The valid baseline of the refusal table: two arguments, two environment entries and a matching
// provider. Cases that count arguments or entries build on these numbers.
PreparedSessionLaunch agent_launch() {
  PreparedSessionLaunch launch;
  launch.argv = {"/usr/bin/codex", "--yolo"};
  launch.env = {{"CORVANDEL_AGENT", "codex"}, {"TERM", "xterm-256color"}};
  launch.provider = codex_provider();
  return launch;
}

// Takes the launch by value since into_launch uses it up; the caller's object stays usable. An
// empty string stands for success, which lets accepted and refused cases share one table.
std::string refusal(PreparedSessionLaunch launch, const SessionSpec& session_spec) {
  auto built = std::move(launch).into_launch(session_spec);
  return built ? std::string() : built.error().message();
}

// Measures the compact JSON, which is the quantity the half-mebibyte limit applies to, and not the
// length of the arguments alone.
std::size_t compact_size(const PreparedSessionLaunch& launch) {
  return util::to_compact(*prepared_launch_json(launch)).size();
}

TEST(PreparedLaunch, RefusalsInTheirOrder) {
  const auto agent = spec_for(TerminalTarget::agent(AgentName::Codex));
  const auto shell = spec_for(TerminalTarget::shell());
  // Builds a new baseline for each case, so changes never add up from one row to the next.
  auto changed = [](std::function<void(PreparedSessionLaunch&)> change) {
    auto launch = agent_launch();
    change(launch);
    return launch;
  };
  const std::string size = "Prepared launch exceeds its size limit";
  const std::string command = "Invalid prepared command";
  const std::string identity = "Prepared launch is missing its provider identity";
  const std::string foreign = "Prepared provider belongs to a different agent or project";
  const std::string environment = "Invalid launch environment";
  struct Case {
    const char* name;
    PreparedSessionLaunch launch;
    SessionSpec session_spec;
    std::string error;
  };
  // Some rows break two rules at once to pin which check answers first. 4097 arguments of NUL
  // bytes together with default_prog report the size, and a NUL argument together with
  // default_prog reports the argument and not the command.
  const Case cases[] = {
      {"valid agent", agent_launch(), agent, ""},
      {"4096 arguments, 256 entries", changed([](auto& l) {
         // Growing from two arguments to 4096 keeps the program name in front. The loop adds 254
         // entries to the two already there, which makes 256; both counts sit exactly on their
         // limits and must pass.
         l.argv.resize(4096, "a");
         for (int i = 0; i < 254; ++i) l.env.emplace_back("V" + std::to_string(i), "");
       }),
       agent, ""},
      {"4097 arguments", changed([](auto& l) { l.argv.resize(4097, "a"); }), agent, size},
      {"257 entries", changed([](auto& l) { l.env.resize(257, {"A", "b"}); }), agent, size},
      {"size before everything else",
       changed([](auto& l) { l.argv.resize(4097, std::string(1, '\0')); l.default_prog = true; }), agent, size},
      {"NUL in any argument", changed([](auto& l) { l.argv.push_back(std::string("a\0b", 3)); l.default_prog = true; }),
       agent, "Invalid launch argument"},
      {"default with argv", changed([](auto& l) { l.default_prog = true; }), agent, command},
      {"no argv, not default", changed([](auto& l) { l.argv.clear(); }), agent, command},
      {"empty program", changed([](auto& l) { l.argv = {"", "x"}; }), agent, command},
      {"bad provider token", changed([](auto& l) { l.provider->token = "nope"; }), agent,
       "Invalid provider binding token"},
      {"agent without provider", changed([](auto& l) { l.provider.reset(); }), agent, identity},
      {"shell with provider", changed([](auto&) {}), shell, identity},
      {"provider of another agent", changed([](auto& l) { l.provider->agent = AgentName::Claude; }), agent, foreign},
      {"provider of another folder", changed([](auto& l) { l.provider = codex_provider("/work/other"); }), agent,
       foreign},
      {"other folder with the default program", changed([](auto& l) {
         // Breaks two rules again: the provider's folder differs and an agent asks for the default
         // program. The folder has to be reported, so the provider is compared before the program
         // is judged.
         l.provider = codex_provider("/work/other");
         l.argv.clear();
         l.default_prog = true;
       }),
       agent, foreign},
      {"agent with the default program", changed([](auto& l) { l.argv.clear(); l.default_prog = true; }), agent,
       "An agent cannot launch the default shell"},
      {"name with =", changed([](auto& l) { l.env.emplace_back("A=B", "c"); }), agent, environment},
      {"empty name", changed([](auto& l) { l.env.emplace_back("", "c"); }), agent, environment},
      {"NUL in a name", changed([](auto& l) { l.env.emplace_back(std::string("A\0", 2), "c"); }), agent, environment},
      {"NUL in a value", changed([](auto& l) { l.env.emplace_back("A", std::string("c\0", 2)); }), agent, environment},
      {"empty value", changed([](auto& l) { l.env.emplace_back("A", ""); }), agent, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal(c.launch, c.session_spec), c.error) << c.name;
}

TEST(PreparedLaunch, CompactFormBelowHalfAMebibyte) {
  auto launch = agent_launch();
  // The empty argument goes in before measuring so that its quotes and comma are already counted.
  // Each 'x' then adds exactly one byte, and the length to fill is simply 524287 less the current
  // size.
  launch.argv.push_back("");
  launch.argv.back().assign(524287 - compact_size(launch), 'x');
  ASSERT_EQ(compact_size(launch), 524287u);
  EXPECT_EQ(refusal(launch, spec_for(TerminalTarget::agent(AgentName::Codex))), "");
  // One more byte makes 524288, exactly half a mebibyte, which is already refused: the size must
  // stay below that number, not merely reach it.
  launch.argv.back().push_back('x');
  EXPECT_EQ(refusal(launch, spec_for(TerminalTarget::agent(AgentName::Codex))),
            "Prepared launch exceeds its size limit");
}

TEST(PreparedLaunch, ShellLaunchCrossesToTheDaemonsOwnEnvironment) {
  // These variables are set in the test process, which plays both sides. They must not show up in
  // the prepared launch, and one of the two must not reach the shell either.
  corvandel::testing::ScopedEnv daemon_agent("CORVANDEL_AGENT", "claude");
  corvandel::testing::ScopedEnv daemon_only("CORVANDEL_TEST_DAEMON_ONLY", "kept");
  auto prepared = PreparedSessionLaunch::from_launch(TerminalLaunch::shell());
  ASSERT_TRUE(prepared);
  EXPECT_TRUE(prepared->argv.empty());
  EXPECT_TRUE(prepared->default_prog);
  EXPECT_FALSE(prepared->provider);
  // Comparing the whole list also proves that nothing inherited from the process was copied, as
  // CORVANDEL_TEST_DAEMON_ONLY would be an extra entry.
  EXPECT_EQ(prepared->env, (std::vector<std::pair<std::string, std::string>>{{"COLORTERM", "truecolor"},
                                                                             {"CORVANDEL_ACTIVE", "1"},
                                                                             {"CORVANDEL_DESKTOP", "1"},
                                                                             {"CORVANDEL_SESSION_KIND", "shell"},
                                                                             {"TERM", "xterm-256color"}}))
      << "explicit entries only, by name";
  EXPECT_EQ(util::to_compact(*prepared_launch_json(*prepared)),
            R"({"argv":[],"defaultProg":true,"env":[["COLORTERM","truecolor"],["CORVANDEL_ACTIVE","1"],)"
            R"(["CORVANDEL_DESKTOP","1"],["CORVANDEL_SESSION_KIND","shell"],["TERM","xterm-256color"]],)"
            R"("resumed":false,"provider":null,"initialPrompt":null})");

  auto launch = std::move(*prepared).into_launch(spec_for(TerminalTarget::shell()));
  ASSERT_TRUE(launch) << launch.error().full_message();
  EXPECT_TRUE(launch->command.is_default_program());
  // env() returns a null pointer for a variable that is not set. The process has "claude" under
  // this name, so into_launch has to take it out for a shell session, although other inherited
  // variables stay.
  EXPECT_EQ(launch->command.env("CORVANDEL_AGENT"), nullptr);
  // The prepared entries do not contain this variable; into_launch adds it.
  EXPECT_EQ(*launch->command.env("CORVANDEL_DAEMON"), "1");
  EXPECT_EQ(*launch->command.env("CORVANDEL_SESSION_KIND"), "shell");
  EXPECT_EQ(*launch->command.env("CORVANDEL_TEST_DAEMON_ONLY"), "kept");

  // A shell target may also run a named program. Leaving default_prog untouched works because a
  // default program combined with arguments would be refused.
  PreparedSessionLaunch program;
  program.argv = {"/bin/htop", "-d", "5"};
  launch = std::move(program).into_launch(spec_for(TerminalTarget::shell()));
  ASSERT_TRUE(launch);
  EXPECT_EQ(launch->command.argv(), (std::vector<std::string>{"/bin/htop", "-d", "5"})) << "not the default program";
}

TEST(PreparedLaunch, AgentLaunchKeepsItsBindingPromptAndFlags) {
  corvandel::testing::TempDir dir;
  fs::create_directories(dir / "work");
  // The provider will name the real folder and the session spec the link to it. The launch must
  // still be accepted, so folders are compared by where they lead and not by their text.
  fs::create_directory_symlink(dir / "work", dir / "link");
  auto source = TerminalLaunch::agent(AgentName::Codex, {"/usr/bin/codex", "resume", "s-1"}, true);
  ASSERT_TRUE(source);
  source->provider = *codex_provider(dir / "work").into_binding();
  source->initial_prompt = "hello";
  source->command.set_env("LATER", "b");
  source->command.set_env("EARLIER", "a");
  // JSON cannot carry this byte. An environment entry like this is left out, while an argument
  // like this makes the whole launch fail, as the end of the test shows.
  source->command.set_env("NOT_UTF8", "\xff");

  auto prepared = PreparedSessionLaunch::from_launch(*source);
  ASSERT_TRUE(prepared);
  EXPECT_FALSE(prepared->default_prog);
  EXPECT_TRUE(prepared->resumed);
  // Entries are ordered by name, and "COLORTERM" comes before the "CORVANDEL" names because L
  // sorts before R.
  EXPECT_EQ(prepared->env.front(), (std::pair<std::string, std::string>{"COLORTERM", "truecolor"}));
  for (const auto& [name, value] : prepared->env) EXPECT_NE(name, "NOT_UTF8") << "skipped, not refused";

  // Goes through real text and back, as the crossing to the daemon does, so anything the writer
  // and reader do not both carry would be missing below.
  auto read = read_prepared_launch(*util::parse_strict(util::to_compact(*prepared_launch_json(*prepared))));
  ASSERT_TRUE(read) << read.error().full_message();
  // The spec uses the link here, while the provider inside the prepared launch still has the real
  // folder.
  auto launch = std::move(*read).into_launch(spec_for(TerminalTarget::agent(AgentName::Codex), dir / "link"));
  ASSERT_TRUE(launch) << launch.error().full_message();
  EXPECT_EQ(launch->command.argv(), source->command.argv());
  EXPECT_EQ(*launch->command.env("EARLIER"), "a");
  EXPECT_EQ(*launch->command.env("CORVANDEL_AGENT"), "codex");
  EXPECT_EQ(*launch->command.env("CORVANDEL_DAEMON"), "1");
  EXPECT_TRUE(launch->resumed);
  EXPECT_EQ(launch->initial_prompt, "hello");
  ASSERT_TRUE(launch->provider);
  EXPECT_EQ(launch->provider->token, source->provider->token);
  EXPECT_EQ(launch->provider->install.source, "daemon");

  // Works on a copy and changes only the command, so the program name is the one thing that can be
  // refused. Dropping it silently, as is done for a variable, would leave a different command.
  auto bad_arg = *source;
  bad_arg.command = terminal::PtyCommand::program("/usr/bin/\xff");
  EXPECT_EQ(PreparedSessionLaunch::from_launch(bad_arg).error().message(),
            "Daemon launch arguments must be valid UTF-8");
}

TEST(PreparedLaunchJson, RequiredAndUnknownKeys) {
  // Has no closing brace; each case appends its own members and closes the object.
  const std::string base = R"({"argv":["a"],"defaultProg":false,"env":[["A","b"]])";
  struct Case {
    std::string text;
    bool reads;
  };
  // "resumed" is required, while provider and initialPrompt may be null or absent. Unlike a
  // session spec, this object refuses unknown keys. An environment entry must be an array of
  // exactly two strings, so one, three, or a number in second place is refused.
  const Case cases[] = {
      {base + R"(,"resumed":false})", true},
      {base + R"(,"resumed":false,"provider":null,"initialPrompt":null})", true},
      {base + "}", false},
      {base + R"(,"resumed":false,"extra":1})", false},
      {base + R"(,"resumed":false,"resumed":false})", false},
      {R"({"argv":["a"],"defaultProg":false,"env":[["A"]],"resumed":false})", false},
      {R"({"argv":["a"],"defaultProg":false,"env":[["A","b","c"]],"resumed":false})", false},
      {R"({"argv":["a"],"defaultProg":false,"env":[["A",1]],"resumed":false})", false},
      {R"({"argv":[1],"defaultProg":false,"env":[],"resumed":false})", false},
  };
  for (const auto& c : cases) {
    auto parsed = util::parse_strict(c.text);
    // A refusal by the parser and one by the reader count alike, and the short circuit keeps the
    // reader from using a failed parse.
    bool reads = parsed && read_prepared_launch(*parsed).has_value();
    EXPECT_EQ(reads, c.reads) << c.text;
  }
  auto minimal = read_prepared_launch(*util::parse_strict(base + R"(,"resumed":true})"));
  ASSERT_TRUE(minimal);
  EXPECT_FALSE(minimal->provider);
  EXPECT_FALSE(minimal->initial_prompt);
  EXPECT_TRUE(minimal->resumed);
}

}  // namespace
}  // namespace corvandel::daemon
